/*
 * Gives audio tests a common format and a sine generator that fills whichever sample type the
 * buffer exposes.
 */
#pragma once
// Helpers shared by this folder's tests.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "app/audio/pcm_converter.h"
#include "app/settings/captured_log.h"

namespace ondrel::audio_test {

using ondrel::CapturedLog;

// 16 kHz mono floats, the format the recording tests write.
inline const AudioFormat kMono16 = AudioFormat::float32Mono(16000);

inline PCMBufferPtr sine(const AudioFormat& format, double seconds, double hz = 440, double offsetSeconds = 0) {
  const auto frames = static_cast<uint32_t>(std::llround(seconds * format.sampleRate()));
  auto buffer = PCMBuffer::make(format, frames);
  for (uint32_t c = 0; c < format.channelCount(); ++c)
    for (uint32_t i = 0; i < frames; ++i) {
      // The offset lets separate buffers join without a phase jump: after a 0.1 s buffer, pass 0.1
      // for the next.
      const double t = offsetSeconds + i / format.sampleRate();
      const float v = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * t));
      // Stepping by the stride covers interleaved layouts too: with a stride of 2, frame 3 is at
      // index 6.
      const size_t at = static_cast<size_t>(i) * buffer->stride();
      if (auto* f = buffer->floatChannelData(c)) f[at] = v;
      if (auto* s = buffer->int16ChannelData(c)) s[at] = static_cast<int16_t>(v * 32767);
    }
  buffer->setFrameLength(frames);
  return buffer;
}

}  // namespace ondrel::audio_test
