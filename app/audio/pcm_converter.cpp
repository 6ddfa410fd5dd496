/*
 * Converts buffers to a wanted format through one cached converter, which finish() drains at the
 * end of a stream. A buffer already in that format is returned itself, not copied.
 */
#include "app/audio/pcm_converter.h"

namespace ondrel {

PCMBufferPtr PCMConverter::convert(const PCMBufferPtr& buffer, const AudioFormat& format) {
  if (!buffer) return nullptr;
  if (buffer->format() == format) return buffer;
  // The converter is kept while both formats stay the same, so consecutive buffers pass through
  // the same one.
  if (!converter_ || !(converter_->inputFormat() == buffer->format()) || !(converter_->outputFormat() == format))
    converter_ = platform::audio::AudioConverter::create(buffer->format(), format);
  if (!converter_) return nullptr;
  // 64 frames of headroom so that resampler output is never held back.
  const auto capacity =
      static_cast<uint32_t>(buffer->frameLength() * format.sampleRate() / buffer->format().sampleRate()) + 64;
  auto output = PCMBuffer::make(format, capacity);
  if (!output) return nullptr;
  if (converter_->convert(*buffer, *output) == platform::audio::AudioConverter::Status::error) return nullptr;
  return output->frameLength() >= 1 ? output : nullptr;
}

PCMBufferPtr PCMConverter::finish() {
  if (!converter_) return nullptr;
  const uint32_t waiting = converter_->endStream();
  if (waiting == 0) return nullptr;
  auto output = PCMBuffer::make(converter_->outputFormat(), waiting);
  // An input without frames makes the converter hand over only what is waiting.
  auto none = PCMBuffer::make(converter_->inputFormat(), 1);
  if (!output || !none || converter_->convert(*none, *output) == platform::audio::AudioConverter::Status::error)
    return nullptr;
  return output;
}

}  // namespace ondrel
