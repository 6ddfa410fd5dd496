#pragma once

#include <cmath>
#include <span>

namespace ondrel {

// Tells once per utterance that speech has ended: after at least 0.2 s of speech, `silence` seconds of
// blocks below the speech level. The noise floor follows the level down at once and up by at most 1 %
// per block, so steady noise does not count as speech for long.
struct SpeechEndDetector {
    double silence = 0.4;
    float minRMS = 0.004f;
    float floorFactor = 1.5f;
    double speech = 0;
    double quiet = 0;
    bool armed = false;
    float floor = 0.004f;

    bool push(std::span<const float> samples, double duration) {
        float sum = 0;
        for (float s : samples) sum += s * s;
        float level = samples.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(samples.size()));
        floor = level < floor ? level : std::min(level, floor * 1.01f);
        if (level >= std::max(minRMS, floor * floorFactor)) {
            speech += duration;
            quiet = 0;
            if (speech >= 0.2) armed = true;
            return false;
        }
        quiet += duration;
        if (quiet >= silence) {
            speech = 0;
            if (armed) {
                armed = false;
                return true;
            }
        }
        return false;
    }
};

}  // namespace ondrel
