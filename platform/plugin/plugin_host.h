// A host interface for driver plug-ins, backed by overridable C++ handlers.
#pragma once

#include "platform/plugin/audio_server_plugin.h"

namespace ondrel::platform::plugin {

class PlugInHost {
 public:
  PlugInHost();
  virtual ~PlugInHost() = default;
  PlugInHost(const PlugInHost&) = delete;
  PlugInHost& operator=(const PlugInHost&) = delete;

  // The table to hand to the driver's Initialize; valid while this host lives.
  AudioServerPlugInHostRef ref() const { return &thunk_.table; }

 protected:
  virtual OSStatus propertiesChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*) { return 0; }
  // No storage by default: nothing is found.
  virtual OSStatus copyFromStorage(CFStringRef, CFPropertyListRef* outData) {
    if (outData != nullptr) *outData = nullptr;
    return kAudioHardwareUnknownPropertyError;
  }
  virtual OSStatus writeToStorage(CFStringRef, CFPropertyListRef) { return 0; }
  virtual OSStatus deleteFromStorage(CFStringRef) { return 0; }
  virtual OSStatus requestDeviceConfigurationChange(AudioObjectID, UInt64, void*) { return 0; }

 private:
  struct Thunk {
    AudioServerPlugInHostInterface table;  // first, so the host reference leads back to the owner
    PlugInHost* owner;
  };
  static PlugInHost* from(AudioServerPlugInHostRef host);
  Thunk thunk_;
};

}  // namespace ondrel::platform::plugin
