/*
 * Captures what a device delivers as input and judges whether a played phrase came through it.
 * start() registers an IO proc whose callback runs on the recorder's queue and appends the first
 * channel of each buffer to the samples, under the same lock that stop() takes to copy them out.
 * stop() ends the IO proc before it builds the buffer. The self-test run() strings these together:
 * start, a short lead, playback, a tail, stop, and then a peak check on the bars from levels().
 */
#include "app/audio/loopback_recorder.h"

#include <algorithm>
#include <cmath>

#include "app/audio/steady_sleep.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/text/number_text.h"

namespace ondrel {

namespace pa = platform::audio;
using platform::runtime::Task;

using platform::text::decimalText;

LoopbackRecorder::LoopbackRecorder() : queue_(std::make_unique<platform::runtime::SerialQueue>("app.ondrel.desktop.loopback")) {}

// The constructor is private, so every recorder is owned by a shared_ptr, which weak_from_this()
// in start() depends on.
std::shared_ptr<LoopbackRecorder> LoopbackRecorder::make() { return std::shared_ptr<LoopbackRecorder>(new LoopbackRecorder()); }

LoopbackRecorder::~LoopbackRecorder() = default;

bool LoopbackRecorder::start(uint32_t deviceID) {
  auto& sys = pa::AudioSystem::shared();
  device_ = deviceID;
  Float64 rate = 0;
  // The rate is settled before the IO proc exists, because the callback divides by it. If the read
  // fails or gives 0, the 48000 default stays.
  if (pa::readFloat64(sys, deviceID, pa::propertyAddress(kAudioDevicePropertyNominalSampleRate), rate) == 0 && rate > 0)
    sampleRate_ = rate;
  // The callback holds only a weak reference, so a registered proc does not keep the recorder
  // alive; a callback that finds it gone returns at once.
  std::weak_ptr<LoopbackRecorder> weak = weak_from_this();
  pa::IOProcID proc = 0;
  const auto created = sys.createIOProc(
      deviceID, pa::Dispatch{queue_.get()},
      [weak](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
             const AudioTimeStamp*) {
        auto self = weak.lock();
        if (!self || !input || input->mNumberBuffers == 0 || !input->mBuffers[0].mData) return;
        const UInt32 channels = std::max<UInt32>(1, input->mBuffers[0].mNumberChannels);
        // Each sample is a 4-byte float, so 4096 bytes with 2 channels make 512 frames.
        const UInt32 frames = input->mBuffers[0].mDataByteSize / 4 / channels;
        const auto* data = static_cast<const float*>(input->mBuffers[0].mData);
        std::lock_guard guard(self->lock);
        // The first sample arrived one buffer before its callback: a server's start-up is no part of the
        // recording.
        if (!self->firstAt)
          self->firstAt = platform::runtime::RunLoop::main().date() -
                          std::chrono::microseconds(std::llround(frames / self->sampleRate_ * 1e6));
        // Samples of one frame lie side by side, so stepping by the channel count keeps channel 0
        // alone and the recording is mono.
        for (UInt32 i = 0; i < frames; ++i) self->samples_.push_back(data[static_cast<size_t>(i) * channels]);
      },
      &proc);
  if (created == 0 && proc != 0) {
    proc_ = proc;
    // Only the input is recorded: nothing is played into a loopback pair's output for it.
    (void)pa::setIOProcStreamUsage(sys, deviceID, proc, kAudioObjectPropertyScopeOutput, false);
    const auto status = sys.deviceStart(deviceID, proc);
    debugLog("loopback: recording device " + std::to_string(deviceID) + " at " + decimalText(sampleRate_) +
             " Hz, start=" + std::to_string(status));
    // On a failed device start proc_ is already set, so stop() is still needed to destroy the
    // proc; run() calls it on that path.
    return status == 0;
  }
  debugLog("loopback: io proc failed " + std::to_string(created));
  return false;
}

std::vector<PCMBufferPtr> LoopbackRecorder::stop() {
  if (proc_) {
    auto& sys = pa::AudioSystem::shared();
    sys.deviceStop(device_, *proc_);
    sys.destroyIOProc(device_, *proc_);
    proc_.reset();
  }
  std::vector<float> copy;
  {
    std::lock_guard guard(lock);
    // The samples are copied and not cleared, so another stop() returns the same recording again.
    copy = samples_;
  }
  if (copy.empty()) return {};
  auto buffer = PCMBuffer::fromFloats(sampleRate_, copy);
  if (!buffer) return {};
  return {buffer};
}

// Joins the buffers, skipping null ones and those without float data, and gives the peak of each
// equal chunk, capped at 1.
std::vector<float> LoopbackRecorder::levels(const std::vector<PCMBufferPtr>& buffers, int bars) {
  std::vector<float> all;
  for (const auto& b : buffers) {
    const float* f = b ? b->floatChannelData(0) : nullptr;
    if (!f) continue;
    all.insert(all.end(), f, f + b->frameLength());
  }
  if (all.empty() || bars <= 0) return {};
  // Rounding down can leave a remainder that no bar covers: 100 samples in 12 bars give chunks of
  // 8, and the last 4 are ignored. With fewer samples than bars the chunk is 1, so 5 samples give
  // 5 bars.
  const size_t chunk = std::max<size_t>(1, all.size() / static_cast<size_t>(bars));
  std::vector<float> out;
  for (size_t start = 0; start < all.size() && out.size() < static_cast<size_t>(bars); start += chunk) {
    float peak = 0;
    for (size_t i = start; i < std::min(all.size(), start + chunk); ++i) peak = std::max(peak, std::fabs(all[i]));
    out.push_back(std::min(peak, 1.0f));
  }
  return out;
}

namespace LoopbackTest {
Task<TestResult> run(OutputDevice device, std::string, std::function<Task<void>()> play) {
  using namespace std::chrono_literals;
  using platform::text::localized;
  auto recorder = LoopbackRecorder::make();
  if (!recorder->start(device.id)) {
    recorder->stop();
    co_return TestResult{false, "", {}, localized("打不开虚拟麦克风，点“让系统认出它”后再试")};
  }
  // The pauses hold also in a cancelled task: the recording must cover the whole phrase.
  auto lead = sleepThrough(150ms);
  co_await std::move(lead);
  if (play) {
    auto playing = play();
    co_await std::move(playing);
  }
  auto tail = sleepThrough(400ms);
  co_await std::move(tail);
  auto buffers = recorder->stop();
  debugLog("loopback: " + std::to_string(buffers.empty() ? 0 : buffers[0]->frameLength()) + " frames");
  auto levels = LoopbackRecorder::levels(buffers, 12);
  const float peak = levels.empty() ? 0.f : *std::max_element(levels.begin(), levels.end());
  // A recording that exists but stays at or below the threshold returns its levels with no problem
  // text; the message below is for a recording with no samples at all.
  if (peak > 0.02f) co_return TestResult{true, "", levels, std::nullopt};
  co_return TestResult{false, "", levels,
                       buffers.empty() ? std::optional<std::string>(localized("虚拟麦克风未收到声音，请再试一次")) : std::nullopt};
}
}  // namespace LoopbackTest

}  // namespace ondrel
