#include "platform/audio/audio_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "platform/runtime/lazy_library.h"

// libsoxr, opened with the first converter that resamples (platform/runtime/lazy_library.h): it brings
// OpenMP's runtime with it.
#define ONDREL_SOXR_FUNCTIONS(X) \
  X(soxr_clear) X(soxr_create) X(soxr_delete) X(soxr_io_spec) X(soxr_process) X(soxr_quality_spec) X(soxr_runtime_spec)

namespace ondrel::platform::audio {

namespace detail {

struct SoxrLibrary {
  ONDREL_SOXR_FUNCTIONS(ONDREL_LAZY_MEMBER)
  // Without the library no resampler is made, as when soxr_create fails: a null one, no error text.
  template <class R>
  static R failure() {
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

const SoxrLibrary* soxrLibrary() {
  ONDREL_LAZY_TABLE(SoxrLibrary, ONDREL_SOXR_FUNCTIONS, "libsoxr.so.0");
}

}  // namespace detail

#define ONDREL_SOXR_CALL(name) ONDREL_LAZY_CALL(detail::SoxrLibrary, detail::soxrLibrary, name)
ONDREL_SOXR_FUNCTIONS(ONDREL_SOXR_CALL)
#undef ONDREL_SOXR_CALL

namespace {

// A channel's samples are `step` apart from its first; the sample type is switched on once a channel, not
// once a sample (the live paths convert every 10 ms block this way).
template <class T>
const T* firstSample(const PCMBuffer& buffer, uint32_t channel) {
  const bool interleaved = buffer.format().isInterleaved();
  return reinterpret_cast<const T*>(buffer.plane(interleaved ? 0 : channel)) + (interleaved ? channel : 0);
}
template <class T>
T* firstSample(PCMBuffer& buffer, uint32_t channel) {
  const bool interleaved = buffer.format().isInterleaved();
  return reinterpret_cast<T*>(buffer.plane(interleaved ? 0 : channel)) + (interleaved ? channel : 0);
}

// Frames [0, frames) of a channel as floats, each given to `take(frame, value)`.
template <class Take>
void readChannel(const PCMBuffer& buffer, uint32_t channel, uint32_t frames, Take take) {
  const size_t step = buffer.stride();
  auto each = [&](const auto* p, auto toFloat) {
    for (uint32_t i = 0; i < frames; ++i) take(i, toFloat(p[i * step]));
  };
  switch (buffer.format().commonFormat()) {
    case CommonFormat::float32: return each(firstSample<float>(buffer, channel), [](float v) { return v; });
    case CommonFormat::float64:
      return each(firstSample<double>(buffer, channel), [](double v) { return static_cast<float>(v); });
    case CommonFormat::int16: return each(firstSample<int16_t>(buffer, channel), [](int16_t v) { return v / 32768.0f; });
    case CommonFormat::int32:
      return each(firstSample<int32_t>(buffer, channel),
                  [](int32_t v) { return static_cast<float>(v / 2147483648.0); });
  }
  for (uint32_t i = 0; i < frames; ++i) take(i, 0.f);
}

// `frames` values, `from[i * fromStep]`, into a channel from frame `start` on.
void writeChannel(PCMBuffer& buffer, uint32_t channel, uint32_t start, uint32_t frames, const float* from,
                  size_t fromStep) {
  const size_t step = buffer.stride();
  auto each = [&](auto* p, auto fromFloat) {
    p += static_cast<size_t>(start) * step;
    for (uint32_t i = 0; i < frames; ++i) p[i * step] = fromFloat(from[i * fromStep]);
  };
  switch (buffer.format().commonFormat()) {
    case CommonFormat::float32: return each(firstSample<float>(buffer, channel), [](float v) { return v; });
    case CommonFormat::float64: return each(firstSample<double>(buffer, channel), [](float v) { return double(v); });
    case CommonFormat::int16:
      return each(firstSample<int16_t>(buffer, channel), [](float v) {
        const float scaled = std::nearbyint(v * 32768.0f);
        return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
      });
    case CommonFormat::int32:
      return each(firstSample<int32_t>(buffer, channel), [](float v) {
        const double scaled = std::nearbyint(static_cast<double>(v) * 2147483648.0);
        return static_cast<int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
      });
  }
}

}  // namespace

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}

AudioConverter::~AudioConverter() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& from, const AudioFormat& to) {
  if (!from.isValid() || !to.isValid()) return nullptr;
  // Channel mapping: equal counts pass through, mono spreads to every channel, anything else mixes
  // down to mono first (the average) and then spreads.
  std::unique_ptr<AudioConverter> converter(new AudioConverter(from, to));
  if (from.sampleRate() != to.sampleRate()) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // Small DFT blocks: live audio arrives in 10 ms chunks and each chunk should yield output promptly.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = 6;
    runtime.log2_large_dft_size = 10;
    soxr_t soxr = soxr_create(from.sampleRate(), to.sampleRate(), to.channelCount(), &error, &io, &quality,
                              &runtime);
    if (error || !soxr) return nullptr;
    converter->soxr_ = soxr;
  }
  return converter;
}

AudioConverter::Status AudioConverter::convert(const PCMBuffer& input, PCMBuffer& output) {
  if (!(input.format() == from_) || !(output.format() == to_)) return Status::error;
  const uint32_t inChannels = from_.channelCount();
  const uint32_t outChannels = to_.channelCount();
  const uint32_t frames = input.frameLength();

  mixed_.resize(static_cast<size_t>(frames) * outChannels);
  if (inChannels == outChannels) {
    for (uint32_t c = 0; c < outChannels; ++c)
      readChannel(input, c, frames, [&](uint32_t i, float v) { mixed_[static_cast<size_t>(i) * outChannels + c] = v; });
  } else {
    // Summed channel by channel in channel order, as a frame's own loop would.
    sum_.assign(frames, 0.f);
    for (uint32_t c = 0; c < inChannels; ++c) readChannel(input, c, frames, [&](uint32_t i, float v) { sum_[i] += v; });
    for (uint32_t i = 0; i < frames; ++i) {
      const float mono = sum_[i] / static_cast<float>(inChannels);
      for (uint32_t c = 0; c < outChannels; ++c) mixed_[static_cast<size_t>(i) * outChannels + c] = mono;
    }
  }

  const std::vector<float>* produced = &mixed_;
  size_t producedFrames = frames;
  // No input frames: only what waited is handed out (an empty input must not reach soxr, which would take a
  // null input as the end of the stream).
  if (soxr_ && frames > 0) {
    const double ratio = to_.sampleRate() / from_.sampleRate();
    resampled_.resize((static_cast<size_t>(std::ceil(frames * ratio)) + 256) * outChannels);
    size_t used = 0;
    size_t done = 0;
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), mixed_.data(), frames, &used,
                                      resampled_.data(), resampled_.size() / outChannels, &done);
    if (error) return Status::error;
    // soxr buffers what it cannot emit yet; anything it did not take (never expected) is fed again.
    while (used < frames) {
      size_t moreUsed = 0;
      size_t moreDone = 0;
      resampled_.resize(resampled_.size() + (frames - used + 256) * outChannels);
      error = soxr_process(static_cast<soxr_t>(soxr_), mixed_.data() + used * outChannels, frames - used,
                           &moreUsed, resampled_.data() + done * outChannels,
                           resampled_.size() / outChannels - done, &moreDone);
      if (error) return Status::error;
      if (moreUsed == 0 && moreDone == 0) break;
      used += moreUsed;
      done += moreDone;
    }
    produced = &resampled_;
    producedFrames = done;
  } else if (soxr_) {
    producedFrames = 0;
  }

  pending_.insert(pending_.end(), produced->begin(),
                  produced->begin() + static_cast<std::ptrdiff_t>(producedFrames * outChannels));
  const uint32_t start = output.frameLength();
  const size_t available = pending_.size() / outChannels;
  const uint32_t room = output.frameCapacity() - start;
  const uint32_t take = static_cast<uint32_t>(std::min<size_t>(available, room));
  for (uint32_t c = 0; c < outChannels; ++c) writeChannel(output, c, start, take, pending_.data() + c, outChannels);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take) * outChannels);
  output.setFrameLength(start + take);
  return take > 0 ? Status::haveData : Status::inputRanDry;
}

uint32_t AudioConverter::endStream() {
  const uint32_t outChannels = to_.channelCount();
  if (soxr_) {
    auto* soxr = static_cast<soxr_t>(soxr_);
    // A null input tells soxr the stream ended; it then emits its delay over as many calls as it needs.
    std::vector<float> tail(1024 * outChannels);
    while (true) {
      size_t done = 0;
      if (soxr_process(soxr, nullptr, 0, nullptr, tail.data(), tail.size() / outChannels, &done) || done == 0) break;
      pending_.insert(pending_.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(done * outChannels));
    }
    soxr_clear(soxr);
  }
  return static_cast<uint32_t>(pending_.size() / outChannels);
}

}  // namespace ondrel::platform::audio
