#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/audio/pcm_converter.h"

namespace ondrel {

// Turns capture buffers of any format into mono float samples at one rate. Used by one queue at a time.
class PCMResampler {
public:
  explicit PCMResampler(double rate);

  // Channel 0 at the target rate; empty on any failure.
  std::vector<float> convert(const PCMBufferPtr& buffer);

  const AudioFormat& target() const { return target_; }

private:
  AudioFormat target_;
  std::unique_ptr<platform::audio::AudioConverter> converter_;
  std::optional<AudioFormat> from_;
};

}  // namespace ondrel
