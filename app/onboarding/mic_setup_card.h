#pragma once

#include <optional>
#include <string>

#include "app/audio/virtual_mic_installer.h"
#include "platform/ui/view.h"

namespace ondrel {

// Gets the virtual microphone working from one card: install, let the sound server recognise it, test it.
// It keeps nothing: every redraw derives the checklist (or the ready line) from the installer's published
// state and test, the driver's installed form and the device name the host found (none without a device).
struct MicSetupCard {
    VirtualMicInstaller& installer;
    std::optional<std::string> deviceName;

    platform::ui::View body() const;

    platform::ui::View ready() const;
    platform::ui::View checklist() const;
    std::string statusTag() const;
    std::string buttonTitle() const;
    platform::ui::View step(int number, const std::string& title, const std::string& detail, bool done, bool active,
                            const std::string& activeText) const;

    // The ready line shows once a device is found and its test passed, except while a new test runs.
    bool showsReady() const;
};

}  // namespace ondrel
