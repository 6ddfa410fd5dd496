#pragma once

#include <functional>
#include <string>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;

// Records the user reading a paragraph, plays it back, speaks a sample in the voice cloned from it and
// stores it as the voice reference. Owns one recorder while it is shown. Main thread.
struct VoiceCloneSheet {
    AppModel* model = nullptr;
    AppSettings* settings = nullptr;
    std::string language;
    std::function<void(bool saved)> onDone;

    VoiceCloneSheet(AppModel& model, AppSettings& settings, std::string language, std::function<void(bool)> onDone);
    platform::ui::View body() const;
};

// The recorder's input level as a row of waving bars.
struct LevelBars {
    float level = 0;
    platform::ui::View body() const;
};

}  // namespace ondrel
