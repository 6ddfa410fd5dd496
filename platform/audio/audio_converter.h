#pragma once

#include <memory>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

namespace ondrel::platform::audio {

// Converts PCM between two fixed formats (sample type, rate, channels, layout). The resampler keeps its
// state across calls, so a stream fed in chunks comes out continuous; `endStream` hands out what the
// resampler still holds at the end of a stream.
class AudioConverter {
public:
  enum class Status { haveData, inputRanDry, error };

  // nullptr when the formats cannot be converted.
  static std::unique_ptr<AudioConverter> create(const AudioFormat& from, const AudioFormat& to);
  ~AudioConverter();

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Feeds the input's frames and appends as many converted frames to `output` as it has room for;
  // frames that do not fit wait for the next call (an input of no frames hands out only those). `output`
  // must be in the output format.
  Status convert(const PCMBuffer& input, PCMBuffer& output);

  // The stream ended: the resampler's delay (its last ~14 ms) joins the frames waiting, which the next
  // conversions hand out first, and the converter starts afresh for another stream. Returns the frames
  // now waiting.
  uint32_t endStream();

  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

private:
  AudioConverter(const AudioFormat& from, const AudioFormat& to);
  AudioFormat from_;
  AudioFormat to_;
  void* soxr_ = nullptr;           // soxr_t, only when the rates differ
  std::vector<float> mixed_;       // interleaved float in the output channel count
  std::vector<float> sum_;         // a mixdown's sums, per frame
  std::vector<float> resampled_;
  std::vector<float> pending_;     // converted frames that did not fit last time (interleaved)
};

}  // namespace ondrel::platform::audio
