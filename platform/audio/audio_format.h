#pragma once

#include <cstdint>

namespace ondrel::platform::audio {

enum class CommonFormat { float32, float64, int16, int32 };

// A linear PCM format: sample type, rate, channel count and layout.
class AudioFormat {
public:
  AudioFormat(CommonFormat common, double sampleRate, uint32_t channels, bool interleaved = false);

  CommonFormat commonFormat() const { return common_; }
  double sampleRate() const { return sampleRate_; }
  uint32_t channelCount() const { return channels_; }
  // One channel counts as non-interleaved, so mono formats compare equal whatever the flag said.
  bool isInterleaved() const { return interleaved_; }
  uint32_t bytesPerSample() const;
  bool isValid() const { return sampleRate_ > 0 && channels_ > 0; }

  bool operator==(const AudioFormat&) const = default;

  static AudioFormat float32Mono(double rate) { return {CommonFormat::float32, rate, 1, false}; }
  static AudioFormat int16Mono(double rate) { return {CommonFormat::int16, rate, 1, true}; }

private:
  CommonFormat common_;
  double sampleRate_;
  uint32_t channels_;
  bool interleaved_;
};

}  // namespace ondrel::platform::audio
