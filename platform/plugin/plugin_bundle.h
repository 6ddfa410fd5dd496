// Loading plug-in bundles: a folder with "Contents/manifest.json" that names the shared object and, for
// each plug-in type, the factories and their function names. The code of a loaded bundle stays mapped
// for the life of the process, since instances it made may outlive every handle to it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/plugin/audio_server_plugin.h"

namespace ondrel::platform::plugin {

inline constexpr const char* kManifestPath = "Contents/manifest.json";

struct BundleManifest {
  std::string identifier;
  std::string executable;  // relative to the bundle folder
  std::vector<std::pair<std::string, std::string>> factories;         // factory UUID -> function name
  std::vector<std::pair<std::string, std::vector<std::string>>> types;  // type UUID -> factory UUIDs
};

// Reads a manifest; false with a reason on malformed input or an executable path outside the bundle.
bool parseManifest(const std::string& text, BundleManifest& out, std::string& error);

class PlugInBundle {
 public:
  // Opens the bundle folder and loads its shared object; null with a reason when that fails.
  static std::shared_ptr<PlugInBundle> open(const std::string& path, std::string* error = nullptr);

  const std::string& path() const { return path_; }
  const BundleManifest& manifest() const { return manifest_; }

  // The factories registered for a plug-in type, in manifest order.
  std::vector<CFUUIDBytes> factoriesForType(CFUUIDRef type) const;
  // Calls the factory function; null when the factory is unknown, not registered for the type, or its
  // function is missing from the shared object.
  void* createInstance(CFUUIDRef factory, CFUUIDRef type) const;
  // Another function the shared object exports, or null.
  void* symbol(const char* name) const;

 private:
  PlugInBundle() = default;
  std::string path_;
  BundleManifest manifest_;
  void* handle_ = nullptr;
};

// Asks an instance (an IUnknown-style pointer to an interface table) for the driver interface.
// Null when the instance is empty or refuses; a returned reference was counted by QueryInterface.
AudioServerPlugInDriverRef queryDriverInterface(void* instance);

// The name under which a test build of a driver exports its host-time setter for hosts on a test clock:
// void (UInt64 ticks), 0 returning it to the monotonic clock. Shipped drivers export no test hooks.
inline constexpr const char* kDriverTestHostTimeSymbol = "OndrelAudioSetTestHostTime";

// Opens a bundle, creates the first factory's instance for the audio server plug-in type and asks it for
// the driver interface, as the audio server does. Null with a reason when any step fails.
struct LoadedDriver {
  std::shared_ptr<PlugInBundle> bundle;
  AudioServerPlugInDriverRef driver = nullptr;
};
LoadedDriver loadAudioDriver(const std::string& bundlePath, std::string* error = nullptr);

}  // namespace ondrel::platform::plugin

// The plug-in calls of the core-foundation subset, over PlugInBundle.
extern "C" {
CFPlugInRef CFPlugInCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// A new array of factory UUIDs registered for the type (possibly empty); null when plugIn is not one.
CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn);
// Finds the factory among the plug-ins created so far and calls it.
void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID);
}
