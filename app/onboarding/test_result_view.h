#pragma once

#include "app/audio/loopback_recorder.h"
#include "platform/ui/view.h"

namespace ondrel {

// One result of the virtual microphone's sound test: what the other side hears and the recorded loudness,
// or why nothing came back.
struct TestResultView {
    TestResult result;
    platform::ui::View body() const;

    // A bar's height for a peak level: 2.5 times the level of 24 points, at least a 3-point stub.
    static double barHeight(float level);
};

}  // namespace ondrel
