/*
 * Builds a capture chain for system sound: a process tap, a private aggregate device joining the
 * default output with that tap, and a HAL output unit reading the aggregate. start() makes them in
 * this order, and a failing step goes through fail(), which tears down what exists. Once the unit
 * runs, its IO thread calls render(), which pulls two channels, mixes them to mono and passes a
 * fresh buffer to onAudio. A listener on the main queue reports a changed output rate through
 * onRateChange. The permission functions at the end stand apart from the chain.
 */
#include "app/audio/system_audio_tap.h"

#include <nlohmann/json.hpp>

#include <random>
#include <vector>

#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace pa = platform::audio;

namespace {

// Replaces the first %d alone; a text without one comes back unchanged, which suits the steps that
// fail with a code of their own.
std::string withCode(std::string text, int32_t code) {
  const auto at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(code));
  return text;
}

std::string newUUID() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    int v = digit(random);
    // Digit 12 carries the UUID version, 4 for a random one. Digit 16 carries the variant and is
    // forced into 8 to B: a drawn 13 gives 8 | 1 = 9.
    if (i == 12) v = 4;
    if (i == 16) v = 8 | (v & 3);
    out += hex[v];
  }
  return out;
}

// A successful read that yields id 0 also counts as having no default output.
std::optional<AudioObjectID> defaultOutputID(pa::AudioSystem& sys) {
  UInt32 id = 0;
  if (pa::readUInt32(sys, pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice), id) != 0 ||
      id == 0)
    return std::nullopt;
  return id;
}

}  // namespace

SystemAudioTap::SystemAudioTap() : self_(std::make_shared<SystemAudioTap*>(this)) {}

// A rate notification may already be queued on the main queue when the listener is removed. It
// holds a weak reference to self_, so it finds the pointer gone or null and returns.
SystemAudioTap::~SystemAudioTap() {
  stop();
  *self_ = nullptr;
}

// The text is localized with its %d still in place, because the inserted code would alter the
// lookup key.
AudioError SystemAudioTap::fail(int32_t code, const std::string& message) {
  stop();
  return {code, withCode(platform::text::localized(message), code)};
}

// Stops first, so calling it on a running tap replaces the chain instead of adding a second one.
// Returns none on success; after an error nothing of the chain is left.
std::optional<AudioError> SystemAudioTap::start() {
  stop();
  auto& sys = pa::AudioSystem::shared();

  AudioObjectID ownProcess = 0;
  const int32_t pid = sys.processID();
  UInt32 size = sizeof ownProcess;
  // If the process cannot be translated to an audio object the tap is still made, but it excludes
  // nothing and so also captures this process.
  if (sys.getPropertyData(pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyTranslatePIDToProcessObject),
                          sizeof pid, &pid, &size, &ownProcess) != 0)
    ownProcess = 0;

  pa::TapDescription tap;
  if (ownProcess != 0) tap.excludedProcesses.push_back(ownProcess);
  tap.name = "Ondrel";
  tap.isPrivate = true;
  tap.muteBehavior = mutesOthers ? 2 : 0;
  tap.uuid = newUUID();
  if (auto status = sys.createProcessTap(tap, &tapID_); status != 0) {
    // Cleared so that stop() does not destroy a tap that was not made; the aggregate id below is
    // treated the same way.
    tapID_ = 0;
    return fail(status, "无法创建系统音频 Tap（%d）");
  }

  auto output = defaultOutputID(sys);
  auto outputUID = output ? pa::readString(sys, *output, kAudioDevicePropertyDeviceUID) : std::nullopt;
  if (!outputUID) return fail(-1, "找不到默认输出设备");

  const std::string uid = "app.ondrel.desktop." + newUUID();
  // The tap entry refers to the tap through its UUID, while the aggregate has a fresh UID of its
  // own. The default output is both the one subdevice and the master, and the tap is
  // drift-corrected against it.
  const nlohmann::json description = {
      {"name", "Ondrel Tap"},
      {"uid", uid},
      {"master", *outputUID},
      {"private", true},
      {"stacked", false},
      {"tapautostart", true},
      {"subdevices", nlohmann::json::array({{{"uid", *outputUID}}})},
      {"taps", nlohmann::json::array({{{"uid", tap.uuid}, {"drift", true}}})},
  };
  if (auto status = sys.createAggregateDevice(description, &aggregateID_); status != 0) {
    aggregateID_ = 0;
    return fail(status, "无法创建音频聚合设备（%d）");
  }

  if (!sys.hasComponent(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_HALOutput, pa::kAudioUnitManufacturer_Apple))
    return fail(-2, "找不到 HAL 音频组件");
  std::unique_ptr<pa::AudioUnitInstance> unit;
  const auto made = sys.newAudioUnit(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_HALOutput, pa::kAudioUnitManufacturer_Apple, &unit);
  if (made != 0 || !unit) return fail(made, "无法创建音频单元（%d）");
  unit_ = std::move(unit);

  const UInt32 off = 0, on = 1;
  // On a HAL output unit element 0 is the output side and element 1 the input side. The unit is to
  // record only, so output is switched off and input on, before it is initialized.
  unit_->setProperty(pa::kAudioOutputUnitProperty_EnableIO, pa::kAudioUnitScope_Output, 0, &off, 4);
  unit_->setProperty(pa::kAudioOutputUnitProperty_EnableIO, pa::kAudioUnitScope_Input, 1, &on, 4);
  const UInt32 aggregate = aggregateID_;
  if (auto status = unit_->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &aggregate, 4);
      status != 0)
    return fail(status, "无法连接音频聚合设备（%d）");

  // Two rates are kept: unitRate is what the unit is asked to deliver in, and sampleRate is what
  // the mono buffers are labelled with. If the unit's format cannot be read while the aggregate
  // reports 44100, they are 48000 and 44100.
  Float64 unitRate = 48000;
  AudioStreamBasicDescription deviceFormat{};
  UInt32 formatSize = sizeof deviceFormat;
  if (unit_->getProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Input, 1, &deviceFormat, &formatSize) == 0 &&
      deviceFormat.mSampleRate > 0)
    unitRate = deviceFormat.mSampleRate;
  Float64 sampleRate = 0;
  if (pa::readFloat64(sys, aggregateID_, pa::propertyAddress(kAudioDevicePropertyNominalSampleRate), sampleRate) != 0 ||
      !(sampleRate > 0))
    sampleRate = unitRate;
  debugLog("audio tap: unit at " + std::to_string(static_cast<int64_t>(unitRate)) + " Hz, samples at " +
           std::to_string(static_cast<int64_t>(sampleRate)) + " Hz");

  AudioStreamBasicDescription client{};
  client.mSampleRate = unitRate;
  client.mFormatID = kAudioFormatLinearPCM;
  client.mFormatFlags = 41;
  // The sizes count one channel, 4 bytes for a 32-bit sample, although there are two channels:
  // they travel in separate buffers, as the list in render() is laid out.
  client.mBytesPerPacket = 4;
  client.mFramesPerPacket = 1;
  client.mBytesPerFrame = 4;
  client.mChannelsPerFrame = 2;
  client.mBitsPerChannel = 32;
  clientFormat_ = AudioFormat(platform::audio::CommonFormat::float32, unitRate, 2, false);
  if (!clientFormat_->isValid()) return fail(-3, "无法创建音频格式");
  monoFormat_ = AudioFormat::float32Mono(sampleRate);
  renderBuffer_ = PCMBuffer::make(*clientFormat_, 4096);
  // Output scope of element 1 is where captured sound leaves the unit, so this sets the format
  // render() receives. It has to agree with clientFormat_, which shapes the render buffer.
  if (auto status = unit_->setProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, &client, sizeof client);
      status != 0)
    return fail(status, "无法设置音频格式（%d）");

  // Counts the output device's own input channels, because they come before the tap's in the
  // aggregate. If the count cannot be read it stays 0 and no map is set.
  if (auto current = defaultOutputID(sys)) {
    UInt32 channels = 0;
    std::vector<uint8_t> bytes(1024);
    UInt32 bytesSize = static_cast<UInt32>(bytes.size());
    if (sys.getPropertyData(*current, pa::propertyAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput), 0,
                            nullptr, &bytesSize, bytes.data()) == 0 &&
        bytesSize >= 4) {
      auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
      for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
    }
    if (channels >= 1) {
      // Channel numbers start at 0, so a headset with 2 inputs occupies 0 and 1 and the map
      // becomes {2, 3}. With no inputs the tap already comes first.
      const SInt32 map[2] = {static_cast<SInt32>(channels), static_cast<SInt32>(channels + 1)};
      const auto status = unit_->setProperty(pa::kAudioOutputUnitProperty_ChannelMap, pa::kAudioUnitScope_Output, 1, map, sizeof map);
      debugLog("audio tap: output device has " + std::to_string(channels) + " input channels, reading the tap from channel " +
               std::to_string(channels) + " (" + std::to_string(status) + ")");
    }
  }

  // The callback gets a bare pointer to this object, which holds because stop() drops the unit
  // before the object is gone.
  const pa::AURenderCallbackStruct callback{&SystemAudioTap::render, this};
  if (auto status = unit_->setProperty(pa::kAudioOutputUnitProperty_SetInputCallback, pa::kAudioUnitScope_Global, 0, &callback,
                                       sizeof callback);
      status != 0)
    return fail(status, "无法设置音频回调（%d）");
  if (auto status = unit_->initialize(); status != 0) return fail(status, "无法初始化音频单元（%d）");
  // render() may run on the IO thread from here on, so the formats and the buffer are set up
  // beforehand.
  if (auto status = unit_->start(); status != 0) return fail(status, "无法启动音频采集（%d）");

  if (auto device = defaultOutputID(sys)) {
    Float64 initial = 0;
    // An unreadable rate is kept as 0, which makes the first positive rate count as a change.
    if (pa::readFloat64(sys, *device, pa::propertyAddress(kAudioDevicePropertyNominalSampleRate), initial) != 0 || initial < 0) initial = 0;
    std::weak_ptr<SystemAudioTap*> weak = self_;
    const AudioObjectID id = *device;
    pa::ListenerID listener = 0;
    // Called back on the main queue, the thread that also runs stop() and the destructor, so the
    // object cannot vanish between the check and its use. The comparison is with the rate at
    // start: 48000 to 44100 is reported, a return to 48000 is not. Restarting is left to
    // onRateChange.
    const auto status = sys.addPropertyListener(
        id, pa::propertyAddress(kAudioDevicePropertyNominalSampleRate), pa::Dispatch::main(),
        [weak, id, initial](const auto&) {
          auto self = weak.lock();
          if (!self || !*self) return;
          Float64 rate = 0;
          if (pa::readFloat64(pa::AudioSystem::shared(), id, pa::propertyAddress(kAudioDevicePropertyNominalSampleRate), rate) != 0 ||
              !(rate > 0) || rate == initial)
            return;
          debugLog("audio tap: output rate " + std::to_string(static_cast<int64_t>(initial)) + " \u2192 " +
                   std::to_string(static_cast<int64_t>(rate)) + " Hz, starting again");
          if ((*self)->onRateChange) (*self)->onRateChange();
        },
        &listener);
    // A failed registration does not fail the start; capture then runs without rate reports.
    if (status == 0) rateListener_ = RateListener{id, listener};
  }
  return std::nullopt;
}

// Takes the chain down from its reading end: the unit reads the aggregate, and the aggregate
// refers to the tap. Each step checks that its part exists, so this works on a half-built chain
// and when called twice.
void SystemAudioTap::stop() {
  auto& sys = pa::AudioSystem::shared();
  if (rateListener_) {
    sys.removePropertyListener(rateListener_->device, pa::propertyAddress(kAudioDevicePropertyNominalSampleRate), rateListener_->id);
    rateListener_.reset();
  }
  if (unit_) {
    unit_->stop();
    unit_->uninitialize();
    unit_.reset();
  }
  if (aggregateID_ != 0) {
    sys.destroyAggregateDevice(aggregateID_);
    aggregateID_ = 0;
  }
  if (tapID_ != 0) {
    sys.destroyProcessTap(tapID_);
    tapID_ = 0;
  }
  // Released after the unit, since render() uses them while it runs.
  clientFormat_.reset();
  monoFormat_.reset();
  renderBuffer_.reset();
}

OSStatus SystemAudioTap::render(void* refCon, UInt32*, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*) {
  auto* self = static_cast<SystemAudioTap*>(refCon);
  if (!self->unit_ || !self->clientFormat_) return 0;
  // A cycle longer than the buffer, such as 9600 frames against the initial 4096, gets a larger
  // one that is then kept.
  if (!self->renderBuffer_ || self->renderBuffer_->frameCapacity() < frames) {
    self->renderBuffer_ = PCMBuffer::make(*self->clientFormat_, frames);
    if (!self->renderBuffer_) return 0;
  }
  auto& buffer = *self->renderBuffer_;
  buffer.setFrameLength(frames);
  // AudioBufferList is declared with a single buffer, so this struct supplies the same layout with
  // room for two.
  struct TwoBuffers {
    UInt32 count;
    AudioBuffer buffers[2];
  } list{2, {{1, frames * 4, buffer.floatChannelData(0)}, {1, frames * 4, buffer.floatChannelData(1)}}};
  UInt32 flags = 0;
  if (auto status = self->unit_->render(&flags, ts, bus, frames, reinterpret_cast<AudioBufferList*>(&list)); status != 0) return status;
  if (!self->monoFormat_) return 0;
  // A new buffer per cycle lets the receiver keep it, while the stereo buffer is overwritten by
  // the next cycle.
  auto mono = PCMBuffer::make(*self->monoFormat_, frames);
  const float* left = buffer.floatChannelData(0);
  const float* right = buffer.floatChannelData(1);
  if (!mono || !left || !right) return 0;
  mono->setFrameLength(frames);
  float* out = mono->floatChannelData(0);
  for (UInt32 i = 0; i < frames; ++i) out[i] = (left[i] + right[i]) * 0.5f;
  if (self->onAudio) self->onAudio(mono);
  return 0;
}

namespace SystemAudioPermission {
Status fromPreflight(int result) {
  if (result == 0) return Status::granted;
  if (result == 1) return Status::denied;
  return Status::unknown;
}

namespace {
std::function<std::optional<Status>()>& simulated() {
  static std::function<std::optional<Status>()> store;
  return store;
}
}  // namespace

std::optional<Status> status() {
  // The first call fetches the stored function and the second runs it. Its answer is passed on as
  // it is, including none.
  if (simulated()) return simulated()();
  return Status::granted;
}

void simulate(std::function<std::optional<Status>()> store) { simulated() = std::move(store); }
}  // namespace SystemAudioPermission

}  // namespace ondrel
