#pragma once

#include <span>

namespace ondrel {

// Tells once per utterance that speech has ended: after at least 0.2 s of speech, `silence` seconds of
// blocks below the speech level. The noise floor follows the level down at once and up by at most 1 %
// per block, so a steady sound is taken for background after a while.
struct SpeechEndDetector {
    double silence = 0.4;
    float minRMS = 0.004f;
    float floorFactor = 1.5f;
    double speech = 0;
    double quiet = 0;
    bool armed = false;
    float floor = 0.004f;

    // One block of mono samples lasting `duration` seconds; true exactly when it ends a stretch of speech.
    bool push(std::span<const float> samples, double duration);
};

}  // namespace ondrel
