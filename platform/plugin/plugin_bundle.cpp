/*
 * Turns a bundle folder into callable code: the manifest is parsed and checked, the shared object
 * is loaded, and a factory function is looked up by name to make instances. UUIDs are stored as
 * upper-case text from parsing onward, so later lookups are plain string comparisons. The C calls
 * at the end wrap the same class in a counted object. They also note each bundle in a
 * mutex-guarded list of weak pointers, so a factory can be found by UUID alone while something
 * still holds its bundle.
 */
#include "platform/plugin/plugin_bundle.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ondrel::platform::plugin {
namespace {

std::string uuidText(CFUUIDRef uuid) {
  char text[37];
  OndrelCFUUIDFormat(uuid, text);
  return text;
}

// Canonical upper-case form, or empty when the text is no UUID.
std::string normalizedUUID(const std::string& text) {
  CFStringRef string = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
  CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, string);
  CFRelease(string);
  if (uuid == nullptr) return {};
  std::string out = uuidText(uuid);
  CFRelease(uuid);
  return out;
}

// Judges the text alone, before any file is touched. "Contents/../../evil.so" fails at its second
// part, while a name that just contains dots, such as "a..b", passes. Links are dealt with later,
// in open.
bool staysInside(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  std::stringstream parts(relative);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part == "..") return false;
  }
  return true;
}

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Every bundle opened through CFPlugInCreate, so CFPlugInInstanceCreate can find a factory by its UUID.
std::mutex gRegistryMutex;
// Callers hold gRegistryMutex while they use the list. Its weak pointers never keep a bundle
// alive.
std::vector<std::weak_ptr<PlugInBundle>>& registry() {
  static std::vector<std::weak_ptr<PlugInBundle>> bundles;
  return bundles;
}

// The header comes first because the generic object calls read it through the bare pointer. The
// shared pointer keeps the bundle alive until the finalizer deletes this object.
struct OndrelCFPlugInImpl {
  OndrelCFHeader header;
  std::shared_ptr<PlugInBundle> bundle;
};

void finalizePlugIn(void* object) { delete static_cast<OndrelCFPlugInImpl*>(object); }

}  // namespace

bool parseManifest(const std::string& text, BundleManifest& out, std::string& error) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    error = "manifest is not a JSON object";
    return false;
  }
  // Filled as a local and moved out at the end, so the caller's manifest is unchanged when an
  // entry is refused.
  BundleManifest manifest;
  auto executable = json.find("executable");
  if (executable == json.end() || !executable->is_string() || !staysInside(executable->get<std::string>())) {
    error = "manifest names no executable inside the bundle";
    return false;
  }
  manifest.executable = executable->get<std::string>();
  // The identifier is optional: when missing or not a string it stays empty, and parsing goes on.
  if (auto id = json.find("identifier"); id != json.end() && id->is_string()) manifest.identifier = *id;

  auto factories = json.find("factories");
  if (factories != json.end()) {
    if (!factories->is_object()) {
      error = "manifest factories must be an object";
      return false;
    }
    for (auto& [uuid, function] : factories->items()) {
      std::string normalized = normalizedUUID(uuid);
      if (normalized.empty() || !function.is_string() || function.get<std::string>().empty()) {
        error = "manifest factory entry is malformed: " + uuid;
        return false;
      }
      // Stored in normal form because createInstance compares with upper-case text; a lower-case
      // key kept as written would never match.
      manifest.factories.emplace_back(normalized, function.get<std::string>());
    }
  }
  auto types = json.find("types");
  if (types != json.end()) {
    if (!types->is_object()) {
      error = "manifest types must be an object";
      return false;
    }
    for (auto& [type, list] : types->items()) {
      std::string normalizedType = normalizedUUID(type);
      if (normalizedType.empty() || !list.is_array()) {
        error = "manifest type entry is malformed: " + type;
        return false;
      }
      std::vector<std::string> ids;
      for (auto& factory : list) {
        std::string normalized = factory.is_string() ? normalizedUUID(factory.get<std::string>()) : std::string();
        if (normalized.empty()) {
          error = "manifest type entry lists a malformed factory: " + type;
          return false;
        }
        // The list keeps its order, which matters because loadAudioDriver takes the first factory.
        // An id need not appear under "factories"; createInstance then finds no function name and
        // gives null.
        ids.push_back(normalized);
      }
      manifest.types.emplace_back(normalizedType, std::move(ids));
    }
  }
  out = std::move(manifest);
  return true;
}

std::shared_ptr<PlugInBundle> PlugInBundle::open(const std::string& path, std::string* error) {
  char resolved[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), resolved) == nullptr) {
    setError(error, "bundle folder not found: " + path);
    return nullptr;
  }
  // Absolute and free of links. The prefix check below depends on this, as both of its sides must
  // come from realpath.
  std::string root = resolved;
  std::ifstream file(root + "/" + kManifestPath, std::ios::binary);
  if (!file) {
    setError(error, "bundle has no manifest: " + root);
    return nullptr;
  }
  std::stringstream text;
  text << file.rdbuf();
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<PlugInBundle> bundle(new PlugInBundle());
  bundle->path_ = root;
  std::string reason;
  if (!parseManifest(text.str(), bundle->manifest_, reason)) {
    setError(error, reason);
    return nullptr;
  }
  // The manifest may not point outside the folder, also not through a link.
  char library[PATH_MAX];
  std::string candidate = root + "/" + bundle->manifest_.executable;
  // The added slash matters: with root "/p/a.driver", a bare prefix test would also accept
  // "/p/a.driver2/x.so".
  if (realpath(candidate.c_str(), library) == nullptr ||
      std::strncmp(library, (root + "/").c_str(), root.size() + 1) != 0) {
    setError(error, "bundle executable missing or outside the bundle: " + candidate);
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail here, with a reason, rather than at some later
  // call. RTLD_LOCAL keeps the bundle's symbols from being used to resolve those of libraries
  // loaded after it.
  bundle->handle_ = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (bundle->handle_ == nullptr) {
    const char* why = dlerror();
    setError(error, std::string("could not load bundle executable: ") + (why ? why : library));
    return nullptr;
  }
  return bundle;
}

std::vector<CFUUIDBytes> PlugInBundle::factoriesForType(CFUUIDRef type) const {
  std::vector<CFUUIDBytes> out;
  std::string wanted = uuidText(type);
  for (auto& [typeID, factories] : manifest_.types) {
    // The search goes on after a match, so a type that the manifest spells once in upper and once
    // in lower case yields both lists.
    if (typeID != wanted) continue;
    for (auto& factory : factories) {
      CFStringRef text = CFStringCreateWithCString(nullptr, factory.c_str(), kCFStringEncodingUTF8);
      CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, text);
      CFRelease(text);
      // The text was put in normal form by parseManifest, so it is well formed and the result is
      // used unchecked.
      out.push_back(CFUUIDGetUUIDBytes(uuid));
      CFRelease(uuid);
    }
  }
  return out;
}

// Uses both manifest tables in turn: the type's list must hold the factory, and then the factory's
// entry gives the function name. A factory with a function but no listing for the type is refused
// without being called.
void* PlugInBundle::createInstance(CFUUIDRef factory, CFUUIDRef type) const {
  std::string factoryText = uuidText(factory);
  std::string typeText = uuidText(type);
  bool registered = false;
  for (auto& [typeID, factories] : manifest_.types) {
    if (typeID != typeText) continue;
    for (auto& id : factories) registered = registered || id == factoryText;
  }
  if (!registered) return nullptr;
  for (auto& [id, function] : manifest_.factories) {
    if (id != factoryText) continue;
    auto fn = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle_, function.c_str()));
    if (fn == nullptr) return nullptr;
    // The result is passed on unchanged, so null can also mean that the factory itself declined.
    return fn(kCFAllocatorDefault, type);
  }
  return nullptr;
}

void* PlugInBundle::symbol(const char* name) const { return dlsym(handle_, name); }

AudioServerPlugInDriverRef queryDriverInterface(void* instance) {
  auto unknown = static_cast<AudioServerPlugInDriverInterface**>(instance);
  // An instance points to a pointer to a function table, so each level is checked before the call
  // goes through it.
  if (unknown == nullptr || *unknown == nullptr || (*unknown)->QueryInterface == nullptr) return nullptr;
  LPVOID result = nullptr;
  HRESULT status = (*unknown)->QueryInterface(
      instance, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &result);
  auto driver = static_cast<AudioServerPlugInDriverRef>(result);
  // A success code is not enough: the result must also lead to a table.
  if (status != S_OK || driver == nullptr || *driver == nullptr) return nullptr;
  return driver;
}

LoadedDriver loadAudioDriver(const std::string& bundlePath, std::string* error) {
  LoadedDriver loaded;
  loaded.bundle = PlugInBundle::open(bundlePath, error);
  if (loaded.bundle == nullptr) return {};
  std::vector<CFUUIDBytes> factories = loaded.bundle->factoriesForType(kAudioServerPlugInTypeUUID);
  if (factories.empty()) {
    setError(error, "bundle has no factory for the audio server plug-in type");
    return {};
  }
  CFUUIDRef factory = CFUUIDCreateFromUUIDBytes(nullptr, factories.front());
  void* instance = loaded.bundle->createInstance(factory, kAudioServerPlugInTypeUUID);
  CFRelease(factory);
  // A null instance needs no check of its own, since queryDriverInterface answers null for it.
  loaded.driver = queryDriverInterface(instance);
  if (loaded.driver == nullptr) {
    setError(error, "plug-in instance gave no driver interface");
    return {};
  }
  return loaded;
}

}  // namespace ondrel::platform::plugin

using ondrel::platform::plugin::PlugInBundle;

extern "C" {

CFPlugInRef CFPlugInCreate(CFAllocatorRef, CFURLRef bundleURL) {
  // The type is 0 for null or a foreign pointer, so this one test refuses those too.
  if (CFGetTypeID(bundleURL) != kOndrelCFTypeURL) return nullptr;
  std::shared_ptr<PlugInBundle> bundle = PlugInBundle::open(OndrelCFURLGetPath(bundleURL));
  if (bundle == nullptr) return nullptr;
  {
    // The lock covers the list alone; opening the bundle, which may run the library's start-up
    // code, has finished before it is taken.
    std::lock_guard lock(ondrel::platform::plugin::gRegistryMutex);
    ondrel::platform::plugin::registry().push_back(bundle);
  }
  auto* plugIn = new (std::nothrow) ondrel::platform::plugin::OndrelCFPlugInImpl{};
  if (plugIn == nullptr) return nullptr;
  // The count starts at 1, and that reference belongs to the caller.
  plugIn->header = {kOndrelCFMagic, kOndrelCFTypePlugIn, 1, 0, ondrel::platform::plugin::finalizePlugIn};
  plugIn->bundle = std::move(bundle);
  return reinterpret_cast<CFPlugInRef>(plugIn);
}

CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn) {
  if (CFGetTypeID(plugIn) != kOndrelCFTypePlugIn || CFGetTypeID(typeUUID) != kOndrelCFTypeUUID) return nullptr;
  auto* impl = reinterpret_cast<ondrel::platform::plugin::OndrelCFPlugInImpl*>(plugIn);
  std::vector<const void*> uuids;
  for (const CFUUIDBytes& bytes : impl->bundle->factoriesForType(typeUUID)) {
    uuids.push_back(CFUUIDCreateFromUUIDBytes(nullptr, bytes));
  }
  CFArrayRef array = CFArrayCreate(nullptr, uuids.data(), static_cast<CFIndex>(uuids.size()), kCFTypeArrayCallBacks);
  // The array has retained each UUID, so dropping these references leaves it as their owner.
  for (const void* uuid : uuids) CFRelease(uuid);
  return array;
}

void* CFPlugInInstanceCreate(CFAllocatorRef, CFUUIDRef factoryUUID, CFUUIDRef typeUUID) {
  if (CFGetTypeID(factoryUUID) != kOndrelCFTypeUUID || CFGetTypeID(typeUUID) != kOndrelCFTypeUUID) return nullptr;
  // Strong references are collected under the lock and the factories run after it is released. A
  // factory that makes a plug-in call of its own therefore does not deadlock on the mutex, and no
  // bundle can vanish in the middle of a call.
  std::vector<std::shared_ptr<PlugInBundle>> bundles;
  {
    std::lock_guard lock(ondrel::platform::plugin::gRegistryMutex);
    for (auto& weak : ondrel::platform::plugin::registry()) {
      if (auto bundle = weak.lock()) bundles.push_back(bundle);
    }
  }
  for (auto& bundle : bundles) {
    // Bundles are tried in the order they were created. One that does not know the factory gives
    // null, and the search moves on.
    if (void* instance = bundle->createInstance(factoryUUID, typeUUID)) return instance;
  }
  return nullptr;
}

}  // extern "C"
