#pragma once

#include "platform/ui/view.h"

namespace ondrel {

class RecordingPlayer;

// Play and pause, the time reached, a position slider, the length and the speed of the shown record.
struct RecordingPlayerBar {
    RecordingPlayer& player;
    // "1×", "1.5×", else "2×".
    static std::string rateText(float rate);
    platform::ui::View body() const;
};

}  // namespace ondrel
