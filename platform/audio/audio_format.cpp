/*
 * Builds a PCM format description and derives the byte width of one channel's sample from its
 * type.
 */
#include "platform/audio/audio_format.h"

namespace ondrel::platform::audio {

AudioFormat::AudioFormat(CommonFormat common, double sampleRate, uint32_t channels, bool interleaved)
    : common_(common), sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved && channels > 1) {}

uint32_t AudioFormat::bytesPerSample() const {
  switch (common_) {
    case CommonFormat::float32: return 4;
    case CommonFormat::float64: return 8;
    case CommonFormat::int16: return 2;
    case CommonFormat::int32: return 4;
  }
  // Reached only by a value cast from outside the enumerators.
  return 4;
}

}  // namespace ondrel::platform::audio
