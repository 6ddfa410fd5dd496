/*
 * Records from an input unit, mixes each buffer to mono and hands it to onAudio. start()
 * configures a unit and sets it going; from then on render() pulls samples on the unit's IO thread
 * and passes them to tapBuffer(). Configuration changes, a new default input and long silence lead
 * to restart(), which replaces the unit. Callbacks posted to the main thread hold a weak reference
 * to the shared block and check its owner, so they do nothing once the microphone is gone.
 */
#include "app/audio/room_mic.h"

#include <cmath>

#include "app/audio/audio_devices.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace pa = platform::audio;
using namespace std::chrono_literals;

std::atomic<bool> RoomMic::simulateSilence{false};

namespace {
// Seconds on the loop's date clock, the time base shared with the echo gate; the silence watch
// uses the loop's now() instead.
double absoluteNow() {
  return std::chrono::duration<double>(platform::runtime::RunLoop::main().date().time_since_epoch()).count();
}
}  // namespace

RoomMic::RoomMic(std::optional<OutputDevice> device) : device(std::move(device)) { shared_->owner = this; }

RoomMic::~RoomMic() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->owner = nullptr;
  }
  teardown();
  if (defaultInputListener_)
    pa::AudioSystem::shared().removePropertyListener(pa::kAudioObjectSystemObject,
                                                     pa::propertyAddress(pa::kAudioHardwarePropertyDefaultInputDevice), *defaultInputListener_);
}

void RoomMic::setMuted(bool muted) { shared_->muted = muted; }
bool RoomMic::muted() const { return shared_->muted; }

std::optional<AudioError> RoomMic::start() {
  auto& sys = pa::AudioSystem::shared();
  stopped_ = false;
  // Recorded before anything can fail, so restart() also holds off for a second after a failed
  // attempt.
  startedAt_ = platform::runtime::RunLoop::main().now();
  teardown();  // the old unit's IO has ended: the watch is the new unit's alone
  silentSince_ = -1;
  silenceChecked_ = false;
  std::unique_ptr<pa::AudioUnitInstance> unit;
  if (sys.newAudioUnit(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_HALOutput, pa::kAudioUnitManufacturer_Apple, &unit) != 0 || !unit)
    return AudioError{-1, platform::text::localized("没有可用的麦克风")};
  // The engine's input records from the system default input unless pinned.
  if (auto d = AudioDevices::defaultInput()) {
    const UInt32 id = d->id;
    unit->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &id, 4);
  }
  AudioDevices::pinInput(unit.get(), device);
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  if (unit->getProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Input, 1, &f, &size) != 0 || !(f.mSampleRate > 0) ||
      f.mChannelsPerFrame < 1)
    return AudioError{-1, platform::text::localized("没有可用的麦克风")};
  format_ = AudioFormat(platform::audio::CommonFormat::float32, f.mSampleRate, f.mChannelsPerFrame, false);
  unit->setProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, &f, sizeof f);
  const pa::AURenderCallbackStruct callback{&RoomMic::render, this};
  unit->setProperty(pa::kAudioOutputUnitProperty_SetInputCallback, pa::kAudioUnitScope_Global, 0, &callback, sizeof callback);
  if (auto status = unit->initialize(); status != 0) return AudioError{status, "engine start failed (" + std::to_string(status) + ")"};
  // Set before the unit starts, because render() may be called at once and gives up while this is
  // null.
  rendering_ = unit.get();
  if (auto status = unit->start(); status != 0) {
    // The local unit is destroyed on return, so the pointer must not outlive it.
    rendering_ = nullptr;
    return AudioError{status, "engine start failed (" + std::to_string(status) + ")"};
  }
  unit_ = std::move(unit);
  std::weak_ptr<Shared> weak = shared_;
  // The observer belongs to this unit: a restart makes a new unit and watches that one.
  unit_->setConfigurationChangeHandler(pa::Dispatch::main(), [weak] {
    auto s = weak.lock();
    if (s && s->owner) s->owner->restart("audio configuration changed");
  });
  // Added once and kept across restarts and stop(). After a failed restart, a later change of the
  // default input therefore tries again.
  if (!defaultInputListener_) {
    pa::ListenerID id = 0;
    if (sys.addPropertyListener(pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDefaultInputDevice),
                                pa::Dispatch::main(),
                                [weak](const auto&) {
                                  auto s = weak.lock();
                                  if (s && s->owner) s->owner->restart("system input changed");
                                },
                                &id) == 0)
      defaultInputListener_ = id;
  }
  return std::nullopt;
}

void RoomMic::teardown() {
  if (unit_) {
    // IO ends first; only then is the pointer that render() reads cleared and the unit released.
    unit_->stop();
    rendering_ = nullptr;
    unit_->uninitialize();
    unit_.reset();
  }
}

void RoomMic::stop() {
  stopped_ = true;
  teardown();
}

void RoomMic::restart(const std::string& reason) {
  // Changes reported within a second of a start are ignored, so a start that itself sets off a
  // notification does not loop. After stop(), nothing reopens the microphone until start() is
  // called.
  if (stopped_ || platform::runtime::RunLoop::main().now() - startedAt_ <= 1s) return;
  debugLog("room mic: " + reason + ", restarting");
  teardown();
  if (auto error = start()) debugLog("room mic restart failed: " + error->message);
}

OSStatus RoomMic::render(void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*) {
  auto* self = static_cast<RoomMic*>(refCon);
  auto* unit = self->rendering_.load();
  if (!unit || !self->format_) return 0;
  auto buffer = PCMBuffer::make(*self->format_, frames);
  buffer->setFrameLength(frames);
  // AudioBufferList is a variable-length struct that already contains one AudioBuffer, so this
  // leaves room for one entry more than the channels need.
  std::vector<uint8_t> listBytes(sizeof(AudioBufferList) + sizeof(AudioBuffer) * self->format_->channelCount());
  auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
  list->mNumberBuffers = self->format_->channelCount();
  // Each channel gets its own entry of 4-byte floats pointing straight into the buffer, so the
  // unit writes the samples there without another copy.
  for (UInt32 c = 0; c < list->mNumberBuffers; ++c) list->mBuffers[c] = {1, frames * 4, buffer->floatChannelData(c)};
  if (auto status = unit->render(flags, ts, bus, frames, list); status != 0) return status;
  self->tapBuffer(buffer);
  return 0;
}

void RoomMic::tapBuffer(const PCMBufferPtr& input) {
  const uint32_t frames = input->frameLength();
  const uint32_t channels = input->format().channelCount();
  auto mono = PCMBuffer::make(AudioFormat::float32Mono(input->format().sampleRate()), frames);
  mono->setFrameLength(frames);
  const float* first = input->floatChannelData(0);
  bool sound = false;
  double sum = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    const float v = simulateSilence ? 0.f : first[i];
    sound |= v != 0.f;
    sum += static_cast<double>(v) * v;
  }
  const float rms = frames ? static_cast<float>(std::sqrt(sum / frames)) : 0.f;
  const double now = absoluteNow();
  // The gate gets the level of the first channel before muting or gating is applied, so it can
  // follow the room while zeros go out.
  if (echoGate) echoGate->roomLevel(rms, input->duration(), now);
  if (!silenceChecked_) {
    const int64_t t = platform::runtime::RunLoop::main().now().time_since_epoch().count();
    // One nonzero sample ends the watch for this unit; later silence is not looked at until
    // start() resets it. Muting has no effect here, since the raw input is tested.
    if (sound) {
      silenceChecked_ = true;
    } else {
      if (silentSince_ < 0) silentSince_ = t;
      // If the first silent buffer comes at 2.0 s, the first one at or after 7.0 s gets here.
      if (platform::runtime::Duration(t - silentSince_) >= 5s) {
        // Set before posting, so one unit posts at most once.
        silenceChecked_ = true;
        std::weak_ptr<Shared> weak = shared_;
        platform::runtime::RunLoop::main().post([weak] {
          auto s = weak.lock();
          if (!s || !s->owner) return;
          auto* self = s->owner;
          // The first silent unit is replaced, and start() gives the new one its own 5 s. The
          // count is not reset by start(), so the next silent unit is reported through onSilent.
          if (self->silentRestarts_ == 0) {
            self->silentRestarts_ = 1;
            // Clears the last start time so that the one-second guard in restart() does not refuse
            // this restart.
            self->startedAt_ = platform::runtime::MonoTime{};
            self->restart("silent since it started");
          } else {
            debugLog("room mic: still silent after opening it again");
            if (self->onSilent) self->onSilent();
          }
        });
      }
    }
  }
  bool silent = shared_->muted;
  if (echoGate && echoGate->until() > now) silent = true;
  float* out = mono->floatChannelData(0);
  // The mix is the mean of the channels: 0.4 and 0.2 give 0.3. Muted or gated buffers keep their
  // full length as zeros, so the receiver's stream has no gaps.
  for (uint32_t i = 0; i < frames; ++i) {
    float v = 0;
    if (!silent && !simulateSilence)
      for (uint32_t c = 0; c < channels; ++c) v += input->floatChannelData(c)[i];
    out[i] = silent || simulateSilence ? 0.f : v / channels;
  }
  if (onAudio) onAudio(mono);
}

}  // namespace ondrel
