#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/audio/mic_users.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;

// How to pick the virtual microphone in one meeting application, with the microphone it uses now
// (following the coordinator's one-second poll).
struct MicGuideView {
    AppModel& model;
    std::string bundleID;
    std::string name;
    std::function<void()> close;

    platform::ui::View body() const;

    // The microphone the application records from now (idle when it reads none).
    MicUser::State state() const;
    // The numbered instructions, with the device name inserted.
    std::vector<std::string> steps() const;
    // The virtual microphone's name; "Ondrel Microphone" while none is installed.
    std::string deviceName() const;

private:
    platform::ui::View status() const;
    platform::ui::View buttons() const;
};

}  // namespace ondrel
