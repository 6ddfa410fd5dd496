#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/ondrel_settings.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class Interpreter;
class RelayClient;
class SessionStore;
class VirtualMicInstaller;

// The menu-bar panel: no state of its own; every control is a call on the objects it observes.
// So far: the header's status line, the language bar, the engine picker and the detail of the own-voice row.
struct OndrelPanelView {
    using View = platform::ui::View;

    AppModel& model;
    AppSettings& settings;
    OndrelSettings& ondrel;
    RelayClient& relay;
    Interpreter& interpreter;
    VirtualMicInstaller& installer;
    SessionStore& store;

    // The status under the title while a meeting runs.
    std::optional<std::string> statusLine() const;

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
};

}  // namespace ondrel
