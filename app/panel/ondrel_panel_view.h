#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/interpreting/interpreter.h"
#include "app/settings/ondrel_settings.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class RelayClient;
class SessionStore;
class VirtualMicInstaller;

// The menu-bar panel: no state of its own; every control is a call on the objects it observes.
struct OndrelPanelView {
    using View = platform::ui::View;
    using Date = platform::ui::Date;

    // One notice row of the idle page; a blocking one keeps Start disabled.
    struct Notice {
        std::string text;
        std::optional<std::string> button;
        bool blocks = false;
        std::function<void()> action;
    };
    // Two texts of one side: what was said and its translation.
    using LinePair = Interpreter::LiveText;

    AppModel& model;
    AppSettings& settings;
    OndrelSettings& ondrel;
    RelayClient& relay;
    Interpreter& interpreter;
    VirtualMicInstaller& installer;
    SessionStore& store;

    View body() const;

    // ---- Header ----
    View header() const;
    // The status under the title while a meeting runs.
    std::optional<std::string> statusLine() const;
    View accountMenu() const;

    // ---- Idle page ----
    View idle() const;
    View voiceCard() const;
    View routeRow() const;
    View theirVoiceRow() const;
    bool canStart() const;
    std::vector<Notice> noticeList() const;
    View notices() const;

    View languageBar() const;
    // One side of the bar: a menu of the languages (`options` absent: all of them), the recent ones first.
    View languageSide(const std::string& caption, const std::string& code, const std::optional<std::vector<std::string>>& options,
                      const std::vector<std::string>& recent, bool trailing, std::function<void(std::string)> onPick) const;
    // The menu items of a side, as `languageSide` offers them.
    static std::vector<platform::ui::MenuItem> languageItems(const std::string& code,
                                                             const std::optional<std::vector<std::string>>& options,
                                                             const std::vector<std::string>& recent,
                                                             const std::function<void(std::string)>& onPick);

    View tiers() const;
    View tier(OndrelSettings::Engine engine, const std::string& icon, const std::string& title, const std::string& detail) const;

    std::string myVoiceDetail() const;

    // ---- Live page and footer ----
    View live() const;
    bool liveOK() const;
    // The meeting's running time at `date`: "%02d:%02d", from an hour on "%d:%02d:%02d".
    std::string elapsed(Date date) const;
    LinePair latestThem() const;
    LinePair latestMe() const;
    LinePair latest(const LinePair& live, const std::string& speaker) const;
    // The live record's last line of that speaker (its source when it has no translation).
    LinePair lastLine(const std::string& speaker) const;
    View caption(const std::string& who, float level, const std::string& src, const std::string& dst, bool mine) const;
    View quick(const std::string& icon, const std::string& title, bool on, std::function<void()> action) const;
    View footer() const;
    View footerButton(const std::string& title, const std::string& icon, std::function<void()> action) const;
};

// The popover's root: the panel over the coordinator's long-lived objects.
struct PanelRoot {
    AppModel& model;
    OndrelSettings& ondrel;
    platform::ui::View body() const;
};

}  // namespace ondrel
