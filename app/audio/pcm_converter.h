#pragma once

#include <memory>

#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

namespace ondrel {

using AudioFormat = platform::audio::AudioFormat;
using PCMBuffer = platform::audio::PCMBuffer;
using PCMBufferPtr = platform::audio::PCMBuffer::Ptr;

// Converts buffers into one wanted format, keeping its converter between buffers so that resampling runs
// continuously. Used by one queue at a time.
class PCMConverter {
public:
  // The buffer itself when it is already in `format`; nullptr when no converter can be made, the
  // conversion fails or no frame came out (the converter then keeps its state for the next buffer).
  PCMBufferPtr convert(const PCMBufferPtr& buffer, const AudioFormat& format);

  // The stream ended: what the converter still holds (its resampler's delay), or nullptr when nothing does.
  PCMBufferPtr finish();

  const platform::audio::AudioConverter* converter() const { return converter_.get(); }

private:
  std::unique_ptr<platform::audio::AudioConverter> converter_;
};

}  // namespace ondrel
