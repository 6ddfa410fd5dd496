#pragma once

#include <functional>

#include "platform/ui/view.h"

namespace ondrel {

struct BreathingMark {
    double size = 22;
    platform::ui::View body() const;
};

struct BreathingDot {
    double size = 6;
    platform::ui::View body() const;
};

// Scrolling bars of the captured audio's recent loudness, sampled every 0.08 s while a meeting runs.
struct LevelMeter {
    // What the meter reads of the coordinator: whether a meeting runs, and the listening engine's
    // router peak since the last take (which resets it).
    struct Source {
        std::function<bool()> running;
        std::function<float()> takeLevel;
    };
    Source model;
    int bars = 8;
    double height = 15;
    platform::ui::Color color;
    platform::ui::View body() const;

    // Peak RMS to 0…1: −40 dBFS and below give 0, 0 dBFS gives 1.
    static double map(double peak);
};

}  // namespace ondrel
