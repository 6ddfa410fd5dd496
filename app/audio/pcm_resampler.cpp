/*
 * Turns buffers into mono float samples at one rate. Buffers already in that form are copied; the
 * rest go through a converter that is kept while the input format stays the same, so its state
 * carries over between buffers.
 */
#include "app/audio/pcm_resampler.h"

namespace ondrel {

PCMResampler::PCMResampler(double rate) : target_(AudioFormat::float32Mono(rate)) {}

std::vector<float> PCMResampler::convert(const PCMBufferPtr& buffer) {
  if (!buffer) return {};
  const AudioFormat& format = buffer->format();
  if (format.sampleRate() == target_.sampleRate() && format.channelCount() == 1 &&
      format.commonFormat() == platform::audio::CommonFormat::float32) {
    const float* samples = buffer->floatChannelData(0);
    return std::vector<float>(samples, samples + buffer->frameLength());
  }
  if (!converter_ || !from_ || !(*from_ == format)) {
    converter_ = platform::audio::AudioConverter::create(format, target_);
    from_ = format;
  }
  if (!converter_) return {};
  // 4800 frames at 48 kHz become 1600 at 16 kHz, plus 32 spare for the truncated fraction and
  // samples held back earlier.
  const auto capacity =
      static_cast<uint32_t>(buffer->frameLength() * target_.sampleRate() / format.sampleRate()) + 32;
  auto output = PCMBuffer::make(target_, capacity);
  if (!output) return {};
  if (converter_->convert(*buffer, *output) == platform::audio::AudioConverter::Status::error) return {};
  const float* samples = output->floatChannelData(0);
  return std::vector<float>(samples, samples + output->frameLength());
}

}  // namespace ondrel
