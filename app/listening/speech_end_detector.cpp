/*
 * Classifies each audio block as speech or quiet against a moving noise floor, and reports the end
 * of an utterance from the summed durations.
 */
#include "app/listening/speech_end_detector.h"

#include <algorithm>

#include "app/audio/feed_level.h"

namespace ondrel {

bool SpeechEndDetector::push(std::span<const float> samples, double duration) {
    float level = feedRms(samples);
    floor = level < floor ? level : std::min(floor * 1.01f, level);
    float threshold = std::max(minRMS, floor * floorFactor);
    if (level >= threshold) {
        speech += duration;
        quiet = 0;
        // The small margins absorb the rounding of summed 0.1 s blocks.
        if (speech >= 0.199999999) armed = true;
        return false;
    }
    quiet += duration;
    if (quiet >= silence - 0.000000001) {
        // A long enough pause forgets speech even when unarmed, so short sounds far apart never
        // add up to an utterance.
        speech = 0;
        if (armed) {
            armed = false;
            return true;
        }
    }
    return false;
}

}  // namespace ondrel
