#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/audio/audio_format.h"

namespace ondrel {

// How much a short piece of 16 kHz mono audio sounds like speech and like music: the highest confidences
// any one-second window (every half second) reached. No threshold of its own; callers decide.
struct SoundKind {
  struct Verdict {
    double speech = 0;
    double music = 0;
    bool operator==(const Verdict&) const = default;
  };

  // Samples in -1…1. None for no samples, or when the classifier cannot run or produced no window.
  // A piece shorter than a second is padded with silence to one second.
  static std::optional<Verdict> judge(std::span<const float> samples);
  // 16-bit samples, each mapped as value / 32768.
  static std::optional<Verdict> judge(std::span<const int16_t> samples);

  static const platform::audio::AudioFormat& format();
};

}  // namespace ondrel
