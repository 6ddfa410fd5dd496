// The audio system's object model: a system object, devices with streams, process objects, properties read
// and written as raw bytes with sizes, listeners, process taps, private aggregate devices, IO procs and audio
// units. String properties come back as retained CFStrings (release them). Backends: the in-process
// simulation (sim_audio_system.h) and a Pulse-protocol sound server (pulse_audio_system.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plugin/audio_server_plugin.h"

namespace ondrel::platform::runtime {
class RunLoop;
class SerialQueue;
}  // namespace ondrel::platform::runtime

namespace ondrel::platform::audio {

constexpr UInt32 fourCC(const char (&s)[5]) { return ONDREL_FOUR_CC(s[0], s[1], s[2], s[3]); }

// Selectors and values of the system object, processes, taps and units beyond the plug-in header's.
enum : UInt32 {
  kAudioObjectSystemObject = 1,
  kAudioHardwarePropertyDevices = fourCC("dev#"),
  kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn "),
  kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut"),
  kAudioHardwarePropertyTranslatePIDToProcessObject = fourCC("id2p"),
  kAudioHardwarePropertyProcessObjectList = fourCC("prs#"),
  kAudioProcessPropertyPID = fourCC("ppid"),
  kAudioProcessPropertyBundleID = fourCC("pbid"),
  kAudioProcessPropertyDevices = fourCC("pdv#"),
  kAudioProcessPropertyIsRunningInput = fourCC("piri"),
  kAudioProcessPropertyIsRunningOutput = fourCC("piro"),
  kAudioDeviceTransportTypeBuiltIn = fourCC("bltn"),
  kAudioDeviceTransportTypeBluetooth = fourCC("blue"),
  kAudioDeviceTransportTypeBluetoothLE = fourCC("blea"),
  kAudioDeviceTransportTypeUSB = fourCC("usb "),
  kAudioDeviceTransportTypeAggregate = fourCC("grup"),
  kAudioHardwareNotRunningError = fourCC("stop"),
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  kAudioDevicePropertyIOProcStreamUsage = fourCC("suse"),
};

// Which of a device's streams in one scope an IO proc uses (kAudioDevicePropertyIOProcStreamUsage, set with
// the input or output scope): a proc that only plays or only records leaves the other side closed. mIOProc
// carries the IOProcID. A backend that opens every stream anyway may refuse it.
struct AudioHardwareIOProcStreamUsage {
  void* mIOProc;
  UInt32 mNumberStreams;
  UInt32 mStreamIsOn[1];
};

// Audio unit component codes, properties and scopes.
enum : UInt32 {
  kAudioUnitType_Output = fourCC("auou"),
  kAudioUnitSubType_HALOutput = fourCC("ahal"),
  kAudioUnitSubType_VoiceProcessingIO = fourCC("vpio"),
  kAudioUnitManufacturer_Apple = fourCC("appl"),
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
  kAudioUnitProperty_StreamFormat = 8,
  kAudioOutputUnitProperty_CurrentDevice = 2000,
  kAudioOutputUnitProperty_ChannelMap = 2002,
  kAudioOutputUnitProperty_EnableIO = 2003,
  kAudioOutputUnitProperty_SetInputCallback = 2005,
  kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101,
  kAUVoiceIOProperty_OtherAudioDuckingConfiguration = 2108,
  kAudioUnitErr_InvalidProperty = static_cast<UInt32>(-10879),
  kAudioUnitErr_Uninitialized = static_cast<UInt32>(-10867),
  kAudioUnitErr_NoConnection = static_cast<UInt32>(-10876),
};

// The input callback of an output unit: told that `frames` frames are ready on `bus`; it pulls them with
// AudioUnitInstance::render. ioData is always null for input callbacks.
struct AURenderCallbackStruct {
  OSStatus (*inputProc)(void* refCon, UInt32* actionFlags, const AudioTimeStamp* timeStamp, UInt32 bus,
                        UInt32 frames, AudioBufferList* ioData);
  void* inputProcRefCon;
};

struct AUVoiceIOOtherAudioDuckingConfiguration {
  Boolean mEnableAdvancedDucking;
  UInt32 mDuckingLevel;  // 10 = minimum
};

// Where listener blocks and IO procs run: the main loop (queue null) or a serial queue.
struct Dispatch {
  runtime::SerialQueue* queue = nullptr;
  static Dispatch main() { return {}; }
};

class AudioUnitInstance {
 public:
  virtual ~AudioUnitInstance() = default;
  virtual OSStatus setProperty(UInt32 id, UInt32 scope, UInt32 element, const void* data, UInt32 size) = 0;
  virtual OSStatus getProperty(UInt32 id, UInt32 scope, UInt32 element, void* data, UInt32* ioSize) = 0;
  virtual OSStatus initialize() = 0;
  virtual OSStatus uninitialize() = 0;
  virtual OSStatus start() = 0;
  virtual OSStatus stop() = 0;
  // Fills `data` (in the client format of `bus`'s output scope) with the cycle's input.
  virtual OSStatus render(UInt32* actionFlags, const AudioTimeStamp* timeStamp, UInt32 bus, UInt32 frames,
                          AudioBufferList* data) = 0;
  // Told on `dispatch` when the configuration of the unit's devices changed under it (a device went away,
  // its format changed), as an engine posts a configuration change; the owner rebuilds. Empty removes it.
  // A backend without such notifications keeps the default.
  virtual void setConfigurationChangeHandler(Dispatch dispatch, std::function<void()> handler) {
    (void)dispatch;
    (void)handler;
  }
};

// A process tap: what processes play on the system output, stereo, optionally excluding some.
struct TapDescription {
  std::vector<AudioObjectID> excludedProcesses;
  std::string name;
  bool isPrivate = false;
  int muteBehavior = 0;  // 0 unmuted, 1 muted, 2 muted when tapped
  std::string uuid;      // upper-case text form
};

// This application's own devices on a desktop sound server ("Ondrel Microphone", "Ondrel Speaker"), made at
// user level: loaded into the running server and persisted for later logins by a file that records the
// installed version. Main thread.
class VirtualDeviceHost {
 public:
  virtual ~VirtualDeviceHost() = default;
  // The persisted form; the devices count as installed while it exists.
  virtual std::filesystem::path persistenceFile() = 0;
  virtual std::optional<std::string> installedVersion() = 0;
  // Loads the devices (unless loaded) and writes the persistence file carrying `version`.
  virtual bool install(const std::string& version, std::string* error) = 0;
  // Loads the devices again, as the persisted form would at login (after the server lost them).
  virtual bool reload(std::string* error) = 0;
  // Unloads the devices and removes the persistence file.
  virtual bool uninstall(std::string* error) = 0;
};

using PropertyListener = std::function<void(const std::vector<AudioObjectPropertyAddress>&)>;
// now, input (null when the device has none), output (null when it has none), times.
using IOBlock = std::function<void(const AudioTimeStamp* now, const AudioBufferList* input,
                                   const AudioTimeStamp* inputTime, AudioBufferList* output,
                                   const AudioTimeStamp* outputTime)>;
using IOProcID = uint64_t;
using ListenerID = uint64_t;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // The process-wide system (a simulation with no devices unless one was installed).
  static AudioSystem& shared();
  static std::shared_ptr<AudioSystem> sharedPtr();
  static void setShared(std::shared_ptr<AudioSystem> system);

  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32* outSize) = 0;
  // ioSize: the buffer's size in, the bytes written out.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* data) = 0;
  virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data) = 0;

  // Listener blocks; 0 and a status on failure. Removal names the registration.
  virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       Dispatch dispatch, PropertyListener listener, ListenerID* outID) = 0;
  virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          ListenerID id) = 0;

  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
  // The description's keys: "name", "uid", "master", "private", "stacked", "tapautostart", "subdevices"
  // (list of {"uid"}), "taps" (list of {"uid", "drift"}).
  virtual OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID* outDevice) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

  virtual OSStatus createIOProc(AudioObjectID device, Dispatch dispatch, IOBlock block, IOProcID* outProc) = 0;
  virtual OSStatus destroyIOProc(AudioObjectID device, IOProcID proc) = 0;
  virtual OSStatus deviceStart(AudioObjectID device, IOProcID proc) = 0;
  // Returns once no call of the proc is running or pending.
  virtual OSStatus deviceStop(AudioObjectID device, IOProcID proc) = 0;

  // The unit of a component (type, subtype, manufacturer); nullptr when there is no such component.
  virtual bool hasComponent(UInt32 type, UInt32 subtype, UInt32 manufacturer) = 0;
  virtual OSStatus newAudioUnit(UInt32 type, UInt32 subtype, UInt32 manufacturer,
                                std::unique_ptr<AudioUnitInstance>* outUnit) = 0;

  // This process's id as the system knows it.
  virtual int32_t processID() = 0;

  // The user-level virtual devices of a desktop sound server; null where devices come from a driver.
  virtual VirtualDeviceHost* virtualDevices() { return nullptr; }
};

// ---- typed helpers over the raw calls (global scope, main element unless told) ----
inline AudioObjectPropertyAddress propertyAddress(UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal,
                                                  UInt32 element = kAudioObjectPropertyElementMain) {
  return {selector, scope, element};
}
// A CFString property as UTF-8; nullopt when the read fails.
std::optional<std::string> readString(AudioSystem& system, AudioObjectID object, UInt32 selector,
                                      UInt32 scope = kAudioObjectPropertyScopeGlobal);
// Tells the system that `proc` uses none of the device's streams in `scope` (or all of them again).
OSStatus setIOProcStreamUsage(AudioSystem& system, AudioObjectID device, IOProcID proc, UInt32 scope, bool on);
// A 4-byte property; the status on failure.
OSStatus readUInt32(AudioSystem& system, AudioObjectID object, const AudioObjectPropertyAddress& address,
                    UInt32& out);
OSStatus readFloat64(AudioSystem& system, AudioObjectID object, const AudioObjectPropertyAddress& address,
                     Float64& out);
// A list of object ids (size, then data); empty on any failure or a size of 0.
std::vector<AudioObjectID> readObjectList(AudioSystem& system, AudioObjectID object,
                                          const AudioObjectPropertyAddress& address);

}  // namespace ondrel::platform::audio
