#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/audio/mic_users.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;

// The views of other subsystems that the pages host, each made when its page is drawn. The settings pane
// takes the real ones (realHosts); a test may put its own in their place.
struct SettingsHosts {
    using View = platform::ui::View;
    std::function<View()> ai;
    std::function<View()> diagnostics;
    std::function<View()> voiceSection;
    std::function<View()> appRows;
    // The virtual-microphone set-up card, with the device's name when one is present.
    std::function<View(const std::optional<std::string>& deviceName)> micSetupCard;
    std::function<View(const MicUser& user, std::function<void()> close)> micGuide;
    std::function<View(std::function<void()> close)> speakTest;
};

SettingsHosts realHosts(AppModel& model);

}  // namespace ondrel
