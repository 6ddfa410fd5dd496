/*
 * Keeps PCM frames in one zero-filled byte vector, sized from capacity, channels and sample width,
 * and hands out typed pointers into it. Planar and interleaved layouts take the same number of
 * bytes; only a channel's start and the step between its samples differ. A new buffer has length
 * 0, so channelSamples returns nothing until setFrameLength is called.
 */
#include "platform/audio/pcm_buffer.h"

#include <algorithm>
#include <cstring>

namespace ondrel::platform::audio {

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity),
      data_(static_cast<size_t>(frameCapacity) * format.channelCount() * format.bytesPerSample(), 0) {}

PCMBuffer::Ptr PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (!format.isValid()) return nullptr;
  return std::make_shared<PCMBuffer>(format, frameCapacity);
}

PCMBuffer::Ptr PCMBuffer::fromFloats(double sampleRate, std::span<const float> samples) {
  auto buffer = make(AudioFormat::float32Mono(sampleRate), static_cast<uint32_t>(samples.size()));
  if (!buffer) return nullptr;
  if (!samples.empty()) std::memcpy(buffer->plane(0), samples.data(), samples.size_bytes());
  // make leaves the length at 0, so without this the copied samples would not count as frames.
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  return buffer;
}

// Null for a channel out of range, which the typed accessors pass on. Interleaved channels start
// one sample apart: channel 1 of int16 stereo begins at byte 2.
uint8_t* PCMBuffer::channelStart(uint32_t channel) {
  if (channel >= format_.channelCount()) return nullptr;
  if (format_.isInterleaved()) return data_.data() + static_cast<size_t>(channel) * format_.bytesPerSample();
  return plane(channel);
}

float* PCMBuffer::floatChannelData(uint32_t channel) {
  if (format_.commonFormat() != CommonFormat::float32) return nullptr;
  return reinterpret_cast<float*>(channelStart(channel));
}

const float* PCMBuffer::floatChannelData(uint32_t channel) const {
  return const_cast<PCMBuffer*>(this)->floatChannelData(channel);
}

int16_t* PCMBuffer::int16ChannelData(uint32_t channel) {
  if (format_.commonFormat() != CommonFormat::int16) return nullptr;
  return reinterpret_cast<int16_t*>(channelStart(channel));
}

const int16_t* PCMBuffer::int16ChannelData(uint32_t channel) const {
  return const_cast<PCMBuffer*>(this)->int16ChannelData(channel);
}

std::vector<float> PCMBuffer::channelSamples(uint32_t channel) const {
  std::vector<float> out;
  if (channel >= format_.channelCount()) return out;
  out.resize(length_);
  const uint32_t step = stride();
  const uint8_t* base = const_cast<PCMBuffer*>(this)->channelStart(channel);
  for (uint32_t i = 0; i < length_; ++i) {
    // Counted in samples, not bytes, as base is cast before indexing: frame 3 of interleaved
    // stereo is at 6.
    const size_t at = static_cast<size_t>(i) * step;
    switch (format_.commonFormat()) {
      case CommonFormat::float32: out[i] = reinterpret_cast<const float*>(base)[at]; break;
      case CommonFormat::float64: out[i] = static_cast<float>(reinterpret_cast<const double*>(base)[at]); break;
      // Full scale maps to [-1, 1): -32768 gives -1.0 and 16384 gives 0.5.
      case CommonFormat::int16: out[i] = reinterpret_cast<const int16_t*>(base)[at] / 32768.0f; break;
      case CommonFormat::int32:
        out[i] = static_cast<float>(reinterpret_cast<const int32_t*>(base)[at] / 2147483648.0);
        break;
    }
  }
  return out;
}

// Clears the whole capacity, and leaves the frame length as it was.
void PCMBuffer::zero() { std::fill(data_.begin(), data_.end(), 0); }

}  // namespace ondrel::platform::audio
