#include "platform/audio/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

#include "platform/runtime/lazy_library.h"

namespace ondrel::platform::audio {

namespace {
webrtc::AudioProcessing* apmOf(void* p) { return static_cast<webrtc::AudioProcessing*>(p); }

// webrtc's audio processing, opened with the first canceller (platform/runtime/lazy_library.h). Only its
// factory is looked up; the rest of its interface is virtual. Without it there is no canceller, as when the
// factory fails.
webrtc::AudioProcessing* createProcessing() {
  using Create = webrtc::AudioProcessing* (*)();
  static const Create create = []() -> Create {
    runtime::SharedLibraries library({"libwebrtc_audio_processing.so.1"});
    Create found = nullptr;
    if (library.opened() && library.resolve(found, "_ZN6webrtc15AudioProcessing6CreateEv")) return found;
    library.drop();
    return nullptr;
  }();
  return create ? create() : nullptr;
}

webrtc::AudioProcessing* newCanceller() {
  auto* apm = createProcessing();
  if (!apm) return nullptr;
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->Enable(true);
  return apm;
}

// A sample that is not a number would stay in the canceller's filter for good.
void keepFinite(std::span<float> frame) {
  for (auto& v : frame)
    if (!std::isfinite(v)) v = 0.f;
}
bool allFinite(std::span<const float> frame) {
  return std::all_of(frame.begin(), frame.end(), [](float v) { return std::isfinite(v); });
}
}  // namespace

EchoCanceller::EchoCanceller(int sampleRate)
    : apm_(newCanceller()), rate_(sampleRate), frame_(static_cast<size_t>(sampleRate / 100)) {}

EchoCanceller::~EchoCanceller() { delete apmOf(apm_); }

std::vector<float> EchoCanceller::process(std::span<const float> near, std::span<const float> far) {
  nearPending_.insert(nearPending_.end(), near.begin(), near.end());
  farPending_.insert(farPending_.end(), far.begin(), far.end());
  farPending_.resize(std::max(farPending_.size(), nearPending_.size()), 0.f);
  std::vector<float> out;
  if (!apm_) {
    out.swap(nearPending_);
    farPending_.clear();
    return out;
  }
  const webrtc::StreamConfig config(rate_, 1, false);
  size_t used = 0;
  std::vector<float> farFrame(frame_), nearFrame(frame_);
  while (nearPending_.size() - used >= frame_) {
    std::copy_n(farPending_.begin() + static_cast<std::ptrdiff_t>(used), frame_, farFrame.begin());
    std::copy_n(nearPending_.begin() + static_cast<std::ptrdiff_t>(used), frame_, nearFrame.begin());
    keepFinite(farFrame);
    keepFinite(nearFrame);
    const float* farIn[] = {farFrame.data()};
    float* farOut[] = {farFrame.data()};
    apmOf(apm_)->ProcessReverseStream(farIn, config, config, farOut);
    apmOf(apm_)->set_stream_delay_ms(0);
    const std::vector<float> heard = nearFrame;
    const float* nearIn[] = {nearFrame.data()};
    float* nearOut[] = {nearFrame.data()};
    apmOf(apm_)->ProcessStream(nearIn, config, config, nearOut);
    if (!allFinite(nearFrame)) {
      // The canceller's state went bad and would stay so: this frame passes as heard, a fresh one goes on.
      nearFrame = heard;
      delete apmOf(apm_);
      apm_ = newCanceller();
      if (!apm_) {
        out.insert(out.end(), nearFrame.begin(), nearFrame.end());
        used += frame_;
        break;
      }
    }
    out.insert(out.end(), nearFrame.begin(), nearFrame.end());
    used += frame_;
  }
  nearPending_.erase(nearPending_.begin(), nearPending_.begin() + static_cast<std::ptrdiff_t>(used));
  farPending_.erase(farPending_.begin(), farPending_.begin() + static_cast<std::ptrdiff_t>(std::min(used, farPending_.size())));
  return out;
}

}  // namespace ondrel::platform::audio
