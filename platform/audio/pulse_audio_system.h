// The audio system on a desktop sound server speaking the Pulse protocol (PulseAudio, or PipeWire through
// its Pulse server). Sinks and sources are the devices (a sink and the remapped source reading its monitor
// are one device with output and input, as a loopback driver is); clients are the process objects; IO procs
// and units are low-latency record and playback streams; a process tap mixes per-stream monitors of other
// processes' playback. The server is the one the environment names (PULSE_SERVER), else the user's. When
// the server goes away the backend connects again by itself, makes its virtual devices again when the
// server lost them, and opens the streams of running IO procs and units anew.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/audio_system.h"

namespace ondrel::platform::audio {

class PulseAudioSystem : public AudioSystem {
 public:
  // Connects (never starting a server); null with `error` set when no server answers.
  static std::shared_ptr<PulseAudioSystem> connect(const std::string& appName, std::string* error = nullptr);
  ~PulseAudioSystem() override;

  // Applications with a client on the server: (bundle identifier or Linux identity, display name).
  std::vector<std::pair<std::string, std::string>> clientApplications();
  // The server's name and version ("pulseaudio 16.1").
  std::string serverDescription();
  // Where the lines about the server going away and coming back go (from the reconnecting thread).
  void setLog(std::function<void(const std::string&)> log);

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
  VirtualDeviceHost* virtualDevices() override;

  struct Impl;

 private:
  explicit PulseAudioSystem(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The backend for this run: `choice` ("sim" or "pulse", from ONDREL_AUDIO) forces one; without it the Pulse
// backend when a server answers, else the simulation. `log` gets one line saying which and why.
std::shared_ptr<AudioSystem> chooseAudioSystem(const char* choice, const std::string& appName,
                                               const std::function<void(const std::string&)>& log);

}  // namespace ondrel::platform::audio
