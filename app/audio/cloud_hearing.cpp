/*
 * Builds a whole WAV file in memory, appending header fields and samples low byte first by
 * shifting, so the result does not depend on the host's byte order.
 */
#include "app/audio/cloud_hearing.h"

#include <cstring>

namespace ondrel {
namespace {
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Four characters are copied; the literal's terminating zero would shift every later field.
void put(std::vector<uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }
}  // namespace

std::vector<uint8_t> CloudHearing::wav(std::span<const int16_t> samples) {
  const auto dataSize = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + static_cast<size_t>(dataSize));
  put(out, "RIFF");
  // Counts what follows the first 8 bytes: 16000 samples give 36 + 32000 = 32036.
  put32(out, 36 + dataSize);
  put(out, "WAVE");
  put(out, "fmt ");
  put32(out, 16);
  put16(out, 1);      // PCM
  put16(out, 1);      // mono
  put32(out, 16000);  // rate
  put32(out, 32000);  // bytes per second
  put16(out, 2);      // block align
  put16(out, 16);     // bits per sample
  put(out, "data");
  put32(out, dataSize);
  for (int16_t s : samples) put16(out, static_cast<uint16_t>(s));
  return out;
}

}  // namespace ondrel
