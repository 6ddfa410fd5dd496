/*
 * Keeps the one audio system the process shares and wraps raw property calls in typed helpers. A
 * mutex guards the shared slot, which is filled with a simulation on first use if it is empty. The
 * helpers hold no state: they pass no qualifier and report failure as a status, nullopt or an
 * empty list.
 */
#include "platform/audio/audio_system.h"

#include <mutex>
#include <utility>

#include "platform/audio/sim_audio_system.h"

namespace ondrel::platform::audio {
namespace {

std::mutex gSharedMutex;
// Built on the first call, so it also works during other files' static initialization; callers
// hold gSharedMutex.
std::shared_ptr<AudioSystem>& sharedSlot() {
  static std::shared_ptr<AudioSystem> slot;
  return slot;
}

}  // namespace

std::shared_ptr<AudioSystem> AudioSystem::sharedPtr() {
  std::lock_guard lock(gSharedMutex);
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<SimAudioSystem>();
  return slot;
}

AudioSystem& AudioSystem::shared() { return *sharedPtr(); }

void AudioSystem::setShared(std::shared_ptr<AudioSystem> system) {
  // Declared outside the locked block so that a last reference to the old system is dropped after
  // the unlock; its destructor can then call sharedPtr without deadlocking.
  std::shared_ptr<AudioSystem> previous;
  {
    std::lock_guard lock(gSharedMutex);
    previous = std::exchange(sharedSlot(), std::move(system));
  }
}

std::optional<std::string> readString(AudioSystem& system, AudioObjectID object, UInt32 selector, UInt32 scope) {
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  const auto address = propertyAddress(selector, scope);
  if (system.getPropertyData(object, address, 0, nullptr, &size, &value) != 0 || value == nullptr) return std::nullopt;
  const char* bytes = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
  // The bytes belong to value, so they are copied before the release.
  std::optional<std::string> out = bytes ? std::optional<std::string>(bytes) : std::nullopt;
  CFRelease(value);
  return out;
}

OSStatus setIOProcStreamUsage(AudioSystem& system, AudioObjectID device, IOProcID proc, UInt32 scope, bool on) {
  // The proc id is a number carried in the pointer field, not an address.
  AudioHardwareIOProcStreamUsage usage{reinterpret_cast<void*>(static_cast<uintptr_t>(proc)), 1, {on ? 1u : 0u}};
  return system.setPropertyData(device, propertyAddress(kAudioDevicePropertyIOProcStreamUsage, scope), 0, nullptr,
                                sizeof usage, &usage);
}

OSStatus readUInt32(AudioSystem& system, AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& out) {
  UInt32 size = sizeof out;
  return system.getPropertyData(object, address, 0, nullptr, &size, &out);
}

OSStatus readFloat64(AudioSystem& system, AudioObjectID object, const AudioObjectPropertyAddress& address,
                     Float64& out) {
  UInt32 size = sizeof out;
  return system.getPropertyData(object, address, 0, nullptr, &size, &out);
}

std::vector<AudioObjectID> readObjectList(AudioSystem& system, AudioObjectID object,
                                          const AudioObjectPropertyAddress& address) {
  UInt32 size = 0;
  if (system.getPropertyDataSize(object, address, 0, nullptr, &size) != 0 || size == 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  UInt32 ioSize = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (system.getPropertyData(object, address, 0, nullptr, &ioSize, ids.data()) != 0) return {};
  // If 12 bytes were announced but only 8 written, three slots shrink to two ids.
  ids.resize(ioSize / sizeof(AudioObjectID));
  return ids;
}

}  // namespace ondrel::platform::audio
