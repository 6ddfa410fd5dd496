#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio/audio_format.h"

namespace ondrel::platform::audio {

// A block of PCM frames in one format. Shared by pointer so that "the same buffer" is observable.
// Non-interleaved formats keep one plane per channel; interleaved ones keep a single plane.
class PCMBuffer {
public:
  using Ptr = std::shared_ptr<PCMBuffer>;

  // nullptr for an invalid format.
  static Ptr make(const AudioFormat& format, uint32_t frameCapacity);
  // A float32 mono buffer holding exactly the samples.
  static Ptr fromFloats(double sampleRate, std::span<const float> samples);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return capacity_; }
  uint32_t frameLength() const { return length_; }
  void setFrameLength(uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }
  double duration() const { return format_.sampleRate() > 0 ? length_ / format_.sampleRate() : 0; }

  // Number of planes (channels, or 1 when interleaved) and the distance between a channel's samples.
  uint32_t planeCount() const { return format_.isInterleaved() ? 1 : format_.channelCount(); }
  uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }
  uint8_t* plane(uint32_t index) { return data_.data() + static_cast<size_t>(index) * planeBytes(); }
  const uint8_t* plane(uint32_t index) const { return data_.data() + static_cast<size_t>(index) * planeBytes(); }
  size_t planeBytes() const { return static_cast<size_t>(capacity_) * stride() * format_.bytesPerSample(); }

  // First sample of a channel (step by stride()); nullptr when the sample type differs.
  float* floatChannelData(uint32_t channel);
  const float* floatChannelData(uint32_t channel) const;
  int16_t* int16ChannelData(uint32_t channel);
  const int16_t* int16ChannelData(uint32_t channel) const;

  // Channel 0 as floats whatever the sample type (copy).
  std::vector<float> channelSamples(uint32_t channel = 0) const;
  void zero();

  PCMBuffer(const AudioFormat& format, uint32_t frameCapacity);

private:
  uint8_t* channelStart(uint32_t channel);
  AudioFormat format_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace ondrel::platform::audio
