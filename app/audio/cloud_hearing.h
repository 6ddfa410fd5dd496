#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ondrel {

struct CloudHearing {
  // WAV data (44-byte RIFF header, PCM, 16 kHz, 16-bit, mono) of the samples; the caller guarantees the rate.
  static std::vector<uint8_t> wav(std::span<const int16_t> samples);
};

}  // namespace ondrel
