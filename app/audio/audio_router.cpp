/*
 * Takes the buffers of one source on a serial queue, where each is measured, tested for voice,
 * converted for the attached stream, recorded and kept in a ring for replay. The state is touched
 * on that queue alone, so it needs no lock, and callers that want a value wait for their turn on
 * it. `fed_` counts the seconds given to the current stream and is the clock for pauses and voice
 * samples; `attach` restarts it. Before the first `attach` there is no format, and buffers are
 * measured but neither kept nor recorded.
 */
#include "app/audio/audio_router.h"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {
float rmsOf(std::span<const float> s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return static_cast<float>(std::sqrt(sum / s.size()));
}
// At 16 kHz these are 90 s and 91 s. The gap lets samples pile up for about a second, so the erase
// at the front, which moves all the others, doesn't run for each buffer.
constexpr size_t kVoiceKeep = 1'440'000;
constexpr size_t kVoiceTrimAt = 1'456'000;
}  // namespace

// Adaptive: twice a low level of the recent seconds, so speech must stand out from the room's
// noise. The entry a fifth of the way up the sorted list is used, so one odd dropout doesn't set
// it: of 30 entries it is the seventh lowest, and 0.003 there gives 0.006. Until three seconds are
// known, 0.004 applies.
float VoiceGate::threshold() const {
  if (!adaptive) return 0.01f;
  if (quietest.size() < 3) return 0.004f;
  auto sorted = quietest;
  std::sort(sorted.begin(), sorted.end());
  return std::clamp(2 * sorted[sorted.size() / 5], 0.0015f, 0.01f);
}

bool VoiceGate::voiced(float rms, double seconds) {
  if (!adaptive) return rms >= 0.01f;
  const bool result = rms >= threshold();
  second = std::min(second, rms);
  elapsed += seconds;
  // Slightly below 1, since ten buffers of 0.1 s add up to a little less than 1 in floating point.
  if (elapsed >= 0.999999999) {
    quietest.push_back(second);
    if (quietest.size() > 30) quietest.erase(quietest.begin());
    second = std::numeric_limits<float>::infinity();
    elapsed = 0;
  }
  return result;
}

bool VoiceActivity::feed(std::span<const float> samples, double rate, double clock, bool pauses) {
  if (samples.empty() || !(rate > 0)) return false;
  // The fixed gate looks at 10 ms at a time, 160 samples at 16 kHz; the adaptive gate judges the
  // buffer as a whole.
  const size_t window = gate.adaptive ? samples.size() : std::max<size_t>(1, static_cast<size_t>(rate / 100));
  bool any = false;
  for (size_t start = 0; start < samples.size(); start += window) {
    const size_t length = std::min(window, samples.size() - start);
    const float rms = rmsOf(samples.subspan(start, length));
    const double secs = length / rate;
    const float holdThreshold = gate.adaptive ? gate.threshold() : 0.01f * tuning.hold;
    bool voiced = gate.voiced(rms, secs);
    // Once speech runs, a lower level keeps it going: 0.005 instead of 0.01 with the fixed gate.
    // The adaptive gate holds at its own threshold, so this changes nothing there.
    if (!voiced && speaking && rms >= holdThreshold) voiced = true;
    if (!voiced) {
      speaking = false;
      // A burst too short to count as speech goes back into the silence, so a click doesn't split
      // a pause.
      silenceRun += pending + secs;
      pending = 0;
    } else if (speaking) {
      voicedTotal += secs;
      any = true;
    } else {
      pending += secs;
      if (pending >= tuning.onset - 1e-12) {
        // `pending` leads back to where the onset began: at clock 5, an onset of 0.03 s ending at
        // sample 800 of a 16 kHz buffer puts the end of the pause at 5.05 - 0.03 = 5.02.
        if (silenceRun >= 0.12 && pauses) pause = {clock + (start + length) / rate - pending, silenceRun};
        // The end of the loop adds `secs` again, so `sinceGap` comes out as the onset's length.
        if (silenceRun >= gap) sinceGap = pending - secs;
        voicedTotal += pending;
        speaking = true;
        silenceRun = 0;
        pending = 0;
        any = true;
      }
    }
    sinceGap += secs;
  }
  return any;
}

AudioRouter::AudioRouter(std::shared_ptr<const platform::runtime::Clock> clock)
    : clock_(std::move(clock)), queue_(std::make_unique<platform::runtime::SerialQueue>("app.ondrel.desktop.audio")) {}

AudioRouter::~AudioRouter() { queue_.reset(); }

void AudioRouter::push(PCMBufferPtr buffer) {
  queue_->async([this, buffer = std::move(buffer)] { process(buffer); });
}

void AudioRouter::process(const PCMBufferPtr& buffer) {
  if (!buffer || buffer->frameLength() == 0) return;
  if (!buffer->floatChannelData(0)) return;
  const auto channel = buffer->channelSamples(0);
  const float rms = rmsOf(channel);
  peak_ = std::max(peak_, rms);
  if (onLoud_ && rms >= activity_.gate.threshold()) onLoud_();
  const bool voiced = activity_.feed(channel, buffer->format().sampleRate(), fed_, sink_ != nullptr);
  if (!format_) return;
  auto converted = converter_.convert(buffer, *format_);
  if (!converted) return;
  const double seconds = buffer->frameLength() / buffer->format().sampleRate();
  if (sink_) sink_->append(converted);
  // Must run before `fed_` moves on, because an empty `voice_` takes `fed_` as the time of its
  // first sample.
  captureVoice(buffer);
  if (sink_) fed_ += seconds;
  if (recorder_) recorder_->write(converted);
  ring_.push_back({converted, seconds, voiced});
  ringSeconds_ += seconds;
  trimRing();
}

void AudioRouter::trimRing() {
  while (ringSeconds_ > ringLimit_ && !ring_.empty()) {
    ringSeconds_ -= ring_.front().seconds;
    ring_.erase(ring_.begin());
  }
}

void AudioRouter::captureVoice(const PCMBufferPtr& buffer) {
  if (!voiceCapture_ || !sink_) return;
  auto converted = voiceConverter_.convert(buffer, voiceFormat_);
  if (!converted) return;
  if (voice_.empty()) voiceStart_ = fed_;
  const float* s = converted->floatChannelData(0);
  voice_.insert(voice_.end(), s, s + converted->frameLength());
  if (voice_.size() > kVoiceTrimAt) {
    const size_t drop = voice_.size() - kVoiceKeep;
    voice_.erase(voice_.begin(), voice_.begin() + static_cast<std::ptrdiff_t>(drop));
    // The start moves with the dropped samples, so times still find the right ones: 16,000 dropped
    // move it by 1 s.
    voiceStart_ += drop / 16000.0;
  }
}

void AudioRouter::holdAudio(double seconds) {
  // Only the limit changes here; the ring is cut when the next buffer is stored.
  queue_->async([this, seconds] { ringLimit_ = seconds; });
}
void AudioRouter::setVoiceCapture(bool on) {
  queue_->async([this, on] {
    voiceCapture_ = on;
    if (!on) {
      voice_.clear();
      voiceStart_ = 0;
    }
  });
}
void AudioRouter::setRoomGate(bool on) {
  queue_->async([this, on] {
    VoiceGate gate;
    gate.adaptive = on;
    activity_.gate = gate;
  });
}
void AudioRouter::setOnLoud(std::function<void()> callback) {
  queue_->async([this, callback = std::move(callback)] { onLoud_ = callback; });
}

void AudioRouter::attach(std::shared_ptr<RecognitionStream> stream, double replaySeconds) {
  queue_->sync([&] {
    fed_ = 0;
    activity_.pause = {};
    auto oldVoice = std::move(voice_);
    voice_.clear();
    voiceStart_ = 0;
    const auto streamFormat = stream->format();
    // The ring holds buffers already converted to the old format, which can't be replayed into a
    // stream that wants another.
    if (!format_ || streamFormat != *format_) {
      ring_.clear();
      ringSeconds_ = 0;
    } else if (replaySeconds > 0) {
      double collected = 0;
      size_t first = ring_.size();
      // Whole buffers are replayed, so it can be a little more than asked: 0.25 s from buffers of
      // 0.1 s takes three, and `fed_` starts at 0.3.
      while (first > 0 && collected < replaySeconds) {
        --first;
        collected += ring_[first].seconds;
      }
      for (size_t i = first; i < ring_.size(); ++i) stream->append(ring_[i].buffer);
      fed_ = collected;
      // The kept samples end where the replay ends: 4000 of them with 0.3 s replayed start at
      // 0.05.
      const size_t keep = std::min(oldVoice.size(), static_cast<size_t>(16000 * collected));
      voice_.assign(oldVoice.end() - static_cast<std::ptrdiff_t>(keep), oldVoice.end());
      voiceStart_ = std::max(0.0, collected - voice_.size() / 16000.0);
    }
    format_ = streamFormat;
    sink_ = std::move(stream);
  });
}

void AudioRouter::detach() {
  queue_->sync([&] { sink_.reset(); });
}

void AudioRouter::reset() {
  queue_->sync([&] {
    sink_.reset();
    ring_.clear();
    ringSeconds_ = 0;
    voice_.clear();
    voiceStart_ = 0;
    VoiceActivity fresh;
    // The gate is carried over, so the room levels it has learned outlive the reset.
    fresh.gate = activity_.gate;
    activity_ = fresh;
  });
}

void AudioRouter::setRecording(std::optional<std::filesystem::path> url) {
  queue_->sync([&] {
    // The file ends with the converter's delay, which only the end of the stream lets out.
    if (recorder_)
      if (auto tail = converter_.finish()) recorder_->write(tail);
    if (url)
      recorder_ = std::make_unique<MeetingRecorder>(*url, clock_);
    else
      recorder_.reset();
  });
}

AudioRouter::Stats AudioRouter::stats(double window) {
  return queue_->sync([&] {
    Stats s{activity_.voicedTotal, activity_.silenceRun, activity_.sinceGap, 0};
    double walked = 0;
    // Counts whole buffers from the newest back, so the result can exceed the window slightly.
    for (size_t i = ring_.size(); i > 0 && walked < window; --i) {
      walked += ring_[i - 1].seconds;
      if (ring_[i - 1].voiced) s.recentVoiced += ring_[i - 1].seconds;
    }
    return s;
  });
}

std::vector<PCMBufferPtr> AudioRouter::snapshot(double seconds) {
  return queue_->sync([&] {
    double walked = 0;
    size_t first = ring_.size();
    while (first > 0 && walked < seconds) walked += ring_[--first].seconds;
    std::vector<PCMBufferPtr> out;
    for (size_t i = first; i < ring_.size(); ++i) out.push_back(ring_[i].buffer);
    return out;
  });
}

std::optional<std::vector<float>> AudioRouter::voiceSamples(double from, double to) {
  return queue_->sync([&]() -> std::optional<std::vector<float>> {
    const auto start = static_cast<long long>(std::llround((from - voiceStart_) * 16000));
    const auto end = static_cast<long long>(std::llround((to - voiceStart_) * 16000));
    const auto kept = static_cast<long long>(voice_.size());
    // Refuses a range that is empty, starts before the kept samples or ends over 0.1 s past them.
    // A smaller overshoot is cut to what is there, and the result to 20 s at most.
    if (start < 0 || start >= end || end > kept + 1600) return std::nullopt;
    const auto stop = std::min({end, kept, start + 320000LL});
    // The start can lie within that overshoot, where nothing is kept yet: an empty result, not a
    // refusal.
    if (start >= stop) return std::vector<float>{};
    return std::vector<float>(voice_.begin() + start, voice_.begin() + stop);
  });
}

float AudioRouter::gateThreshold() {
  return queue_->sync([&] { return activity_.gate.threshold(); });
}
float AudioRouter::takeLevel() {
  // The highest buffer RMS since the last call; taking it starts the next measurement from 0.
  return queue_->sync([&] { return std::exchange(peak_, 0.f); });
}
double AudioRouter::fedSeconds() {
  return queue_->sync([&] { return fed_; });
}
AudioRouter::Clock AudioRouter::clock() {
  return queue_->sync([&] { return Clock{fed_, activity_.silenceRun, activity_.pause}; });
}
void AudioRouter::drain() { queue_->drain(); }

}  // namespace ondrel
