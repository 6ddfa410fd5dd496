#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Cloud hearing: what travels to the service. The prompt and the reading of replies live with the
// listening code (app/listening/cloud_hearing_reply.h).
namespace ondrel::CloudHearing {

// WAV data (44-byte RIFF header, PCM, 16 kHz, 16-bit, mono) of the samples; the caller guarantees the rate.
std::vector<uint8_t> wav(std::span<const int16_t> samples);

}  // namespace ondrel::CloudHearing
