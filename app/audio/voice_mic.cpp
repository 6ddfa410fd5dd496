/*
 * Captures the microphone through one shared voice-processing audio unit and hands the sound, as
 * 16 kHz mono, to named consumers. prepare() has a unit built on a serial queue for an input and
 * the current default output. attach() then adds a consumer and starts the unit for the first one,
 * render() passes each buffer on, and detach() stops it after the last. The unit, its device pair,
 * the consumers and the waiting callbacks are guarded by lock_, which is not held while callbacks
 * run. EchoCancelledRoomMic is one such consumer, with muting and a failure callback.
 */
#include "app/audio/voice_mic.h"

#include <chrono>
#include <cstdio>

#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"

namespace ondrel {

namespace pa = platform::audio;

namespace {
// Gives nothing both when the read fails and when the system reports object 0, which stands for no
// device.
std::optional<uint32_t> defaultOutput() {
  UInt32 id = 0;
  if (pa::readUInt32(pa::AudioSystem::shared(), pa::kAudioObjectSystemObject,
                     pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice), id) != 0 || id == 0)
    return std::nullopt;
  return id;
}

AudioStreamBasicDescription monoFloat16k() {
  AudioStreamBasicDescription f{};
  f.mSampleRate = 16000;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | pa::kAudioFormatFlagIsNonInterleaved;
  // One packet is one frame of one 32-bit float, hence 4 bytes for both. format() and the rate
  // used in render() describe the same layout and must change along with this.
  f.mBytesPerPacket = f.mBytesPerFrame = 4;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = 1;
  f.mBitsPerChannel = 32;
  return f;
}
}  // namespace

VoiceMic::VoiceMic() : queue_(std::make_unique<platform::runtime::SerialQueue>("app.ondrel.desktop.voicemic")) {}

VoiceMic::~VoiceMic() {
  // The queue goes first because a build writes unit_ and uses this object.
  queue_.reset();  // finishes a build under way
  std::unique_ptr<pa::AudioUnitInstance> unit;
  {
    std::lock_guard guard(lock_);
    unit = std::move(unit_);
  }
  // Called without the lock: render() takes the same lock, so a stop that waits for a running
  // callback would otherwise hang.
  if (unit) unit->stop();
}

const AudioFormat& VoiceMic::format() {
  static const AudioFormat f = AudioFormat::float32Mono(16000);
  return f;
}

std::optional<VoiceMic::Pair> VoiceMic::builtFor() const {
  std::lock_guard guard(lock_);
  return builtFor_;
}

bool VoiceMic::inUse() const {
  std::lock_guard guard(lock_);
  return !consumers_.empty();
}

// The callback may run before prepare() returns, with false if there is no output device or true
// if the pair is already built. Otherwise it runs later on the queue, once a build for its pair
// has ended.
void VoiceMic::prepare(uint32_t input, std::function<void(bool)> then) {
  auto output = defaultOutput();
  if (!output) {
    if (then) then(false);
    return;
  }
  const Pair pair{input, *output};
  std::unique_lock guard(lock_);
  if (builtFor_ == pair) {
    // The callback may call attach(), which takes this lock, so it must be released first.
    guard.unlock();
    if (then) then(true);
    return;
  }
  // Queued before the building_ check, so that a build under way also finds this waiter. It is
  // answered if the pairs match; otherwise another build follows.
  waiting_.emplace_back(pair, std::move(then));
  if (building_) return;
  building_ = true;
  guard.unlock();
  queue_->async([this, pair] { build(pair); });
}

// Returns a ready but stopped unit, or null if a required step fails. Gain control and ducking are
// optional: a failure there is only logged.
std::unique_ptr<pa::AudioUnitInstance> VoiceMic::makeUnit(Pair pair) {
  auto& sys = pa::AudioSystem::shared();
  std::unique_ptr<pa::AudioUnitInstance> unit;
  if (!sys.hasComponent(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_VoiceProcessingIO, pa::kAudioUnitManufacturer_Apple)) return nullptr;
  if (sys.newAudioUnit(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_VoiceProcessingIO, pa::kAudioUnitManufacturer_Apple, &unit) != 0 ||
      !unit)
    return nullptr;
  auto set = [&](UInt32 id, UInt32 scope, UInt32 element, const void* data, UInt32 size) {
    const auto status = unit->setProperty(id, scope, element, data, size);
    if (status != 0) debugLog("voice mic: property " + std::to_string(id) + " failed " + std::to_string(status));
    return status == 0;
  };
  const UInt32 input = pair.first, output = pair.second, off = 0;
  const pa::AUVoiceIOOtherAudioDuckingConfiguration ducking{false, 10};
  const auto format = monoFloat16k();
  const pa::AURenderCallbackStruct callback{&VoiceMic::render, this};
  // Element 1 is the input side and element 0 the output side; echo cancellation needs both
  // devices.
  if (!set(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 1, &input, 4) ||
      !set(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &output, 4))
    return nullptr;
  set(pa::kAUVoiceIOProperty_VoiceProcessingEnableAGC, pa::kAudioUnitScope_Global, 0, &off, 4);
  set(pa::kAUVoiceIOProperty_OtherAudioDuckingConfiguration, pa::kAudioUnitScope_Global, 0, &ducking, sizeof ducking);
  // The output scope of element 1 is the format render() reads, and the input scope of element 0
  // is the format of sound to be played. Both are set before initialize().
  if (!set(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, &format, sizeof format) ||
      !set(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Input, 0, &format, sizeof format) ||
      !set(pa::kAudioOutputUnitProperty_SetInputCallback, pa::kAudioUnitScope_Global, 0, &callback, sizeof callback))
    return nullptr;
  if (unit->initialize() != 0) return nullptr;
  return unit;
}

void VoiceMic::build(Pair pair) {
  const auto started = platform::runtime::RunLoop::main().now();
  // Made without the lock, so render() and the other methods aren't held up while it is built.
  auto unit = makeUnit(pair);
  bool ready = false;
  std::unique_ptr<pa::AudioUnitInstance> discarded;
  std::vector<std::function<void(bool)>> answered;
  std::optional<Pair> nextPair;
  {
    std::lock_guard guard(lock_);
    if (!unit_) {
      ready = unit != nullptr;
      unit_ = std::move(unit);
      if (ready) builtFor_ = pair;
    } else if (running_) {
      // A unit in use is not swapped under its consumers. The new one is dropped, and those
      // waiting for it get false.
      discarded = std::move(unit);
    } else {
      discarded = std::move(unit_);
      // Cleared before the new unit is looked at, so a failed build can't leave the old pair
      // recorded with no unit behind it.
      builtFor_.reset();
      ready = unit != nullptr;
      unit_ = std::move(unit);
      if (ready) builtFor_ = pair;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->first == pair) {
        answered.push_back(std::move(it->second));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    // Waiters for another pair get a build of their own.
    if (!waiting_.empty()) nextPair = waiting_.front().first;
    // Stays true if another build follows, so that prepare() doesn't queue a second one.
    building_ = nextPair.has_value();
  }
  discarded.reset();
  const double seconds = std::chrono::duration<double>(platform::runtime::RunLoop::main().now() - started).count();
  debugLog(platform::text::cFormat("voice mic: %s in %.1f s (input %u, output %u)", ready ? "ready" : "failed",
                                   seconds, pair.first, pair.second));
  if (onUnitChanged) onUnitChanged();
  for (auto& fn : answered)
    if (fn) fn(ready);
  if (nextPair) queue_->async([this, p = *nextPair] { build(p); });
}

// Succeeds only if the unit was built for this input and the output that is the default now. After
// a change of output the caller has to prepare() again. A name already present has its consumer
// replaced.
bool VoiceMic::attach(const std::string& name, uint32_t input, Consumer onAudio) {
  auto output = defaultOutput();
  if (!output) return false;
  pa::AudioUnitInstance* unit = nullptr;
  {
    std::lock_guard guard(lock_);
    if (!unit_ || builtFor_ != Pair{input, *output}) return false;
    consumers_[name] = std::move(onAudio);
    if (running_) return true;
    // Set before start(), because build() and release() leave the unit alone while it is true; the
    // raw pointer stays valid for the call below.
    running_ = true;
    unit = unit_.get();
  }
  const auto status = unit->start();
  if (status == 0) {
    debugLog("voice mic: started for " + name);
    return true;
  }
  debugLog("voice mic: start failed " + std::to_string(status));
  std::lock_guard guard(lock_);
  running_ = false;
  consumers_.clear();
  // Forgetting the pair makes the next prepare() build anew instead of answering true for a unit
  // that would not start.
  builtFor_.reset();
  return false;
}

void VoiceMic::detach(const std::string& name) {
  pa::AudioUnitInstance* unit = nullptr;
  {
    std::lock_guard guard(lock_);
    // Goes on only when the last consumer has just left a running unit. The unit is then stopped
    // but kept, so a later attach() can start it without a build.
    if (!consumers_.erase(name) || !consumers_.empty() || !running_ || !unit_) return;
    running_ = false;
    unit = unit_.get();
  }
  unit->stop();
  debugLog("voice mic: stopped (" + name + " was the last)");
}

void VoiceMic::release() {
  std::unique_ptr<pa::AudioUnitInstance> unit;
  {
    std::lock_guard guard(lock_);
    // Does nothing while the unit is used or a build is pending, so callers need not check first.
    if (running_ || !consumers_.empty() || building_ || !unit_) return;
    unit = std::move(unit_);
    builtFor_.reset();
  }
  unit.reset();
  debugLog("voice mic: released");
  if (onUnitChanged) onUnitChanged();
}

OSStatus VoiceMic::render(void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*) {
  auto* self = static_cast<VoiceMic*>(refCon);
  pa::AudioUnitInstance* unit;
  {
    std::lock_guard guard(self->lock_);
    unit = self->unit_.get();
  }
  // A request for more frames than the scratch buffer holds is skipped without an error.
  if (!unit || frames == 0 || frames > self->scratch_.size()) return 0;
  AudioBufferList list{1, {{1, frames * 4, self->scratch_.data()}}};
  const auto status = unit->render(flags, ts, bus == 0 ? 1 : bus, frames, &list);
  std::vector<Consumer> consumers;
  {
    std::lock_guard guard(self->lock_);
    // Consumers are copied so they can run without the lock and may call detach() themselves. One
    // detached just after the copy still gets this buffer.
    for (auto& [name, fn] : self->consumers_) consumers.push_back(fn);
  }
  if (status != 0) return status;
  if (consumers.empty()) return 0;
  auto buffer = PCMBuffer::fromFloats(16000, std::span<const float>(self->scratch_.data(), frames));
  for (auto& fn : consumers) fn(buffer);
  return 0;
}

EchoCancelledRoomMic::EchoCancelledRoomMic(std::shared_ptr<VoiceMic> mic, OutputDevice device)
    : mic_(std::move(mic)), device_(std::move(device)) {}
// A consumer left behind would keep the shared unit running for nobody.
EchoCancelledRoomMic::~EchoCancelledRoomMic() { stop(); }

void EchoCancelledRoomMic::setMuted(bool muted) {
  std::lock_guard guard(shared_->lock);
  shared_->muted = muted;
}
bool EchoCancelledRoomMic::muted() const {
  std::lock_guard guard(shared_->lock);
  return shared_->muted;
}

// Returns no error in any case; a failure arrives through onFailed, possibly before start()
// returns.
std::optional<AudioError> EchoCancelledRoomMic::start() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopped = false;
  }
  std::weak_ptr<Shared> weak = shared_;
  // May run much later, after a build. It gives up without attaching if the shared state is gone
  // or stop() was called meanwhile.
  mic_->prepare(device_.id, [this, weak](bool ok) {
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard guard(shared->lock);
      if (shared->stopped) return;
    }
    const bool attached = ok && mic_->attach("room", device_.id, [this, weak](PCMBufferPtr buffer) {
      auto s = weak.lock();
      if (!s) return;
      // Read for each buffer, so a change of muting takes effect from the next one.
      bool muted;
      {
        std::lock_guard guard(s->lock);
        muted = s->muted;
      }
      if (muted) {
        // The buffer is shared with the other consumers: silence a copy.
        auto silent = PCMBuffer::make(buffer->format(), buffer->frameLength());
        silent->setFrameLength(buffer->frameLength());
        silent->zero();
        buffer = silent;
      }
      if (onAudio) onAudio(buffer);
    });
    if (attached) {
      debugLog("room mic started with echo cancellation: " + device_.name);
      return;
    }
    debugLog("room mic: echo cancellation unavailable, plain mic instead");
    if (onFailed) onFailed();
  });
  return std::nullopt;
}

void EchoCancelledRoomMic::stop() {
  {
    std::lock_guard guard(shared_->lock);
    // Set before detach(), so that a prepare() still pending finds it and does not attach
    // afterwards.
    shared_->stopped = true;
  }
  mic_->detach("room");
}

}  // namespace ondrel
