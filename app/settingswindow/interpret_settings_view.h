#pragma once

#include <string>

#include "app/settingswindow/settings_hosts.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class OndrelSettings;
class VirtualMicInstaller;

// The interpreting page: both languages, the engine, the user's own voice and its microphone, the
// virtual microphone and the other side's voice. No state of its own. Main thread only.
struct InterpretSettingsView {
    AppModel& model;
    OndrelSettings& ondrel;
    AppSettings& settings;
    VirtualMicInstaller& installer;
    SettingsHosts hosts;

    platform::ui::View body() const;
    platform::ui::View section(const std::string& title, bool first, platform::ui::View content) const;
};

// The meeting applications reading a microphone, and which one each reads.
struct MeetingMicRows {
    AppModel& model;
    std::string micName;

    platform::ui::View body() const;
};

}  // namespace ondrel
