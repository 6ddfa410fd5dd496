#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/output_device.h"
#include "app/live/settings_kit.h"
#include "app/settingswindow/settings_hosts.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class VirtualMicInstaller;

// The subtitle display choices (id, title), titles localised on first use.
const std::vector<Option>& subtitleOptions();

// The settings pane: the page of the section the model holds, under its title, in a centred column. It
// keeps no state; the subtitle bar, speaking and records pages are its own members. Main thread only.
struct SettingsView {
    using View = platform::ui::View;

    AppModel& model;
    AppSettings& settings;
    VirtualMicInstaller& installer;
    SettingsHosts hosts;

    SettingsView(AppModel& model, AppSettings& settings, VirtualMicInstaller& installer);
    SettingsView(AppModel& model, AppSettings& settings, VirtualMicInstaller& installer, SettingsHosts hosts);

    View body() const;
    // The titled page without a scroll container.
    View page() const;
    View sectionPage() const;

    // ---- subtitle bar page ----
    View overlay() const;
    View barDetails() const;

    // ---- records page ----
    View records() const;

    // ---- speaking page ----
    struct SpeakProblem {
        std::string id;
        std::string text;
        std::string button;
        std::function<void()> action;
    };
    View speak() const;
    View speakHealth() const;
    View micSettings() const;
    View group(const std::string& title, View content) const;
    std::optional<OutputDevice> virtualMic() const;
    std::vector<SpeakProblem> speakProblems() const;
    std::vector<std::string> speakOK() const;
    std::string latencyLine() const;
    std::string outputName() const;
    // The speak-to menu (shared with the language page).
    static std::string speakToValue(AppModel& model, const std::string& speakTo);
    static std::vector<Option> speakToOptions();
};

using View = platform::ui::View;

View overlayAutoSegments(AppModel& model, bool fill, platform::ui::Color track);
View hideAfterSegments(AppSettings& settings, bool fill, platform::ui::Color track);
// The pill menu of the real microphone that records the user (speaking and interpreting pages).
View micMenu(AppModel& model, AppSettings& settings);
// `page` presenting the model's microphone guide while it names an application.
View micGuideSheet(View page, AppModel& model, const SettingsHosts& hosts);
// The value of `seconds` in the hide-after control: its whole seconds, or nothing when it has none.
std::optional<std::string> wholeNumber(double value);

}  // namespace ondrel
