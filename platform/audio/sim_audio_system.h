// The in-process audio system: devices, processes, taps, aggregates, IO procs and units, driven by pump()
// (one IO cycle per call) or by a timer on a run loop's clock. It hosts audio server plug-ins found in its
// plug-in folder, so an installed driver's devices appear beside the simulated ones and run the driver's
// own IO code. Tests inject faults per selector and object, and per call.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/audio/audio_system.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/timer.h"

namespace ondrel::platform::audio {

class SimAudioSystem : public AudioSystem, public std::enable_shared_from_this<SimAudioSystem> {
 public:
  struct DeviceSpec {
    std::string uid;
    std::string name;
    UInt32 inputChannels = 0;
    UInt32 outputChannels = 0;
    Float64 sampleRate = 48000;
    UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
  };
  struct ProcessSpec {
    int32_t pid = 0;
    std::string bundleID;
    bool runningInput = false;
    std::vector<AudioObjectID> inputDevices;
  };
  enum class Op { get, set, size, any };
  enum class Call { createTap, createAggregate, createIOProc, deviceStart, newUnit, unitInitialize, unitStart, unitRender };
  // Generates the input of a device: sample `frame` of `channel`.
  using Signal = std::function<float(uint64_t frame, UInt32 channel)>;
  // Fills `frames` mono samples at `rate` of what a source plays.
  using Source = std::function<void(float* out, UInt32 frames, Float64 rate)>;

  // `root` stands for the file-system root: plug-ins load from <root>/Library/Audio/Plug-Ins/HAL.
  explicit SimAudioSystem(std::filesystem::path root = {});
  ~SimAudioSystem() override;

  std::filesystem::path plugInFolder() const;
  // Loads (again) every bundle in the plug-in folder, as a restart of the audio server does.
  void restartServer();
  bool hostsDriver() const;

  AudioObjectID addDevice(const DeviceSpec& desc);
  void removeDevice(AudioObjectID device);
  void setDefaultInput(AudioObjectID device);
  void setDefaultOutput(AudioObjectID device);
  void setNominalRate(AudioObjectID device, Float64 rate);
  void setInputSignal(AudioObjectID device, Signal signal);
  // What an engine reports when a device's configuration changes under it: the configuration handlers
  // of the units on `device` (0: every unit) are posted to their dispatch targets.
  void raiseConfigurationChange(AudioObjectID device = 0);
  AudioObjectID deviceWithUID(const std::string& uid) const;

  AudioObjectID addProcess(const ProcessSpec& desc);
  void removeProcess(AudioObjectID process);
  // This process's own process object (made at creation), 0 once removed.
  AudioObjectID ownProcessObject() const;

  // Something a process plays on a device (0: the default output at each cycle).
  uint64_t addSource(int32_t pid, AudioObjectID device, Source source);
  void removeSource(uint64_t id);
  // Fills left and right: a process tap carries the two sides apart, a device plays their mean.
  using StereoSource = std::function<void(float* left, float* right, UInt32 frames, Float64 rate)>;
  uint64_t addStereoSource(int32_t pid, AudioObjectID device, StereoSource source);
  // Plays samples once (mono at the device's rate) from process `pid`.
  uint64_t play(int32_t pid, AudioObjectID device, std::vector<float> samples);
  // What reached a device's output (mono mix), since the last clear.
  std::vector<float> played(AudioObjectID device) const;
  void clearPlayed();

  void failProperty(AudioObjectID object, UInt32 selector, OSStatus status, Op op = Op::any);
  void failCall(Call call, OSStatus status);
  void failUnitProperty(UInt32 id, UInt32 scope, UInt32 element, OSStatus status);
  // Also brings removed components back.
  void clearFaults();
  void removeComponent(UInt32 subtype);

  // One IO cycle of `frames` frames at 48 kHz (scaled to each device's rate). Running IO procs of a device
  // with output are called first with only an output buffer (on the pumping thread), then, when the device
  // has input, with only the input.
  void pump(UInt32 frames);
  // Pumps every `period` on the loop's clock.
  runtime::Timer runOnClock(runtime::Duration period, runtime::RunLoop& loop);

  size_t tapCount() const;
  size_t aggregateCount() const;
  size_t unitCount() const;
  size_t ioProcCount() const;
  std::vector<TapDescription> taps() const;
  std::vector<nlohmann::json> aggregateDescriptions() const;
  // The last stream format set on a unit's output scope of element 1, and its channel map.
  struct UnitRecord {
    UInt32 subtype = 0;
    AudioObjectID device = 0;        // current device (element 0)
    AudioObjectID inputDevice = 0;   // element 1 (voice processing)
    std::vector<SInt32> channelMap;
    bool running = false;
  };
  std::vector<UnitRecord> units() const;
  size_t listenerCount() const;

  // AudioSystem
  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                               const void* qualifier, UInt32* outSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                           const void* qualifier, UInt32* ioSize, void* data) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                           const void* qualifier, UInt32 size, const void* data) override;
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, Dispatch dispatch,
                               PropertyListener listener, ListenerID* outID) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  ListenerID id) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID* outDevice) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus createIOProc(AudioObjectID device, Dispatch dispatch, IOBlock block, IOProcID* outProc) override;
  OSStatus destroyIOProc(AudioObjectID device, IOProcID proc) override;
  OSStatus deviceStart(AudioObjectID device, IOProcID proc) override;
  OSStatus deviceStop(AudioObjectID device, IOProcID proc) override;
  bool hasComponent(UInt32 type, UInt32 subtype, UInt32 manufacturer) override;
  OSStatus newAudioUnit(UInt32 type, UInt32 subtype, UInt32 manufacturer,
                        std::unique_ptr<AudioUnitInstance>* outUnit) override;
  int32_t processID() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ondrel::platform::audio
