// What every backend of the audio system answers alike: values copied out as the raw property calls want
// them, the properties of a device and of a process object from their plain facts, and the input side of an
// output unit (its properties, and rendering the cycle it was given through its channel map).
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_system.h"

namespace ondrel::platform::audio::answers {

// Runs `fn` on the dispatch target: the main loop, or a serial queue.
void post(const Dispatch& dispatch, std::function<void()> fn);
CFStringRef makeString(const std::string& text);

// A selector, scope or element that matches any.
constexpr UInt32 kWildcard = 0xFFFFFFFFu;

// A property listener as a backend keeps it; a notification holds `fn` only weakly, so one removed meanwhile is
// not called.
struct Listener {
  ListenerID id = 0;
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  Dispatch dispatch;
  std::shared_ptr<PropertyListener> fn;
};

template <class T>
OSStatus copyOut(const T& value, UInt32* ioSize, void* data) {
  if (ioSize == nullptr || data == nullptr || *ioSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(data, &value, sizeof(T));
  *ioSize = sizeof(T);
  return 0;
}
// As many ids as fit.
OSStatus copyIDs(const std::vector<AudioObjectID>& ids, UInt32* ioSize, void* data);

// A property's size, from a read of it (strings are one retained reference, released again).
OSStatus sizeByReading(AudioSystem& system, AudioObjectID object, const AudioObjectPropertyAddress& address,
                       UInt32 qualifierSize, const void* qualifier, UInt32* outSize);

struct SystemFacts {
  const std::vector<AudioObjectID>& devices;
  AudioObjectID defaultInput, defaultOutput;
  const std::vector<std::pair<AudioObjectID, int32_t>>& processes;  // object, pid
};
// The device list, the defaults, the process list and pid-to-process translation.
OSStatus systemProperty(const SystemFacts& system, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                        const void* qualifier, UInt32* ioSize, void* data);

struct DeviceFacts {
  const std::string& name;
  const std::string& uid;
  UInt32 transport;
  Float64 rate;
  UInt32 inChannels, outChannels;
  AudioObjectID inStream, outStream;  // 0: none
};
// Name, UID, transport type, nominal rate, alive, streams and stream configuration.
OSStatus deviceProperty(const DeviceFacts& device, const AudioObjectPropertyAddress& address, UInt32* ioSize, void* data);

struct ProcessFacts {
  int32_t pid;
  const std::string& bundleID;
  bool runningInput;
  std::optional<bool> runningOutput;  // nullopt: not known to the backend
  const std::vector<AudioObjectID>& inputDevices;
};
OSStatus processProperty(const ProcessFacts& process, const AudioObjectPropertyAddress& address, UInt32* ioSize,
                         void* data);

// The input side of an output unit (HAL or voice processing): current devices, client format, channel map and
// input callback; render() copies the cycle handed to deliver() through the channel map.
class InputUnit : public AudioUnitInstance {
 public:
  explicit InputUnit(UInt32 subtype) : subtype_(subtype) {}

  UInt32 subtype() const { return subtype_; }
  AudioObjectID device() const { return device_; }
  AudioObjectID inputDevice() const { return inputDevice_; }
  const std::vector<SInt32>& channelMap() const { return channelMap_; }
  // The device whose input this unit reads.
  AudioObjectID source() const { return subtype_ == kAudioUnitSubType_VoiceProcessingIO ? inputDevice_ : device_; }
  Float64 clientRate() const { return client_.mSampleRate > 0 ? client_.mSampleRate : 48000; }
  bool hasInputCallback() const { return callback_.inputProc != nullptr; }

  OSStatus setProperty(UInt32 id, UInt32 scope, UInt32 element, const void* data, UInt32 size) override;
  OSStatus getProperty(UInt32 id, UInt32 scope, UInt32 element, void* data, UInt32* ioSize) override;
  OSStatus render(UInt32* actionFlags, const AudioTimeStamp* timeStamp, UInt32 bus, UInt32 frames,
                  AudioBufferList* data) override;

 protected:
  // A status the backend answers instead (an injected fault), else nullopt.
  virtual std::optional<OSStatus> propertyFault(UInt32 id, UInt32 scope, UInt32 element) {
    (void)id, (void)scope, (void)element;
    return std::nullopt;
  }
  virtual bool hasDevice(AudioObjectID device) = 0;
  // The source device's rate and input channels (0, 0 when it is gone).
  virtual std::pair<Float64, UInt32> sourceFormat() = 0;
  // Hands one cycle (per channel, at the client rate) to the input callback, which renders it.
  void handOver(std::vector<std::vector<float>> cycle, uint64_t sampleTime);

 private:
  UInt32 subtype_;
  AudioObjectID device_ = 0, inputDevice_ = 0;
  AudioStreamBasicDescription client_{};
  std::vector<SInt32> channelMap_;
  AURenderCallbackStruct callback_{};
  std::vector<std::vector<float>> cycle_;
};

}  // namespace ondrel::platform::audio::answers
