/*
 * Lets a C caller drive a C++ object through a function table: the entries set here take the host
 * reference, recover the owner from it and forward their arguments unchanged to its virtual
 * handlers.
 */
#include "platform/plugin/plugin_host.h"

namespace ondrel::platform::plugin {

PlugInHost* PlugInHost::from(AudioServerPlugInHostRef host) {
  // Holds only for a reference obtained from ref(), whose table sits inside a Thunk.
  return reinterpret_cast<const Thunk*>(host)->owner;
}

PlugInHost::PlugInHost() {
  thunk_.owner = this;
  // Without captures a lambda converts to a plain function pointer, so `host` is its only way to
  // the object.
  thunk_.table.PropertiesChanged = [](AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses) {
    return from(host)->propertiesChanged(object, count, addresses);
  };
  thunk_.table.CopyFromStorage = [](AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out) {
    return from(host)->copyFromStorage(key, out);
  };
  thunk_.table.WriteToStorage = [](AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
    return from(host)->writeToStorage(key, data);
  };
  thunk_.table.DeleteFromStorage = [](AudioServerPlugInHostRef host, CFStringRef key) {
    return from(host)->deleteFromStorage(key);
  };
  thunk_.table.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef host, AudioObjectID device,
                                                     UInt64 action, void* info) {
    return from(host)->requestDeviceConfigurationChange(device, action, info);
  };
}

}  // namespace ondrel::platform::plugin
