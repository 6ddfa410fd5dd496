/*
 * Lists the audio devices, finds and sets the system defaults, points an audio unit at a device
 * and chooses a microphone for the room. System calls go through the shared AudioSystem, where
 * status 0 means success. The lookups of defaults and roomMic() all build on devices(), so a
 * device it leaves out cannot come back from them. The choice of the room microphone is made by
 * RoomMicPlan::pick on plain values, apart from the system calls that gather them.
 */
#include "app/audio/audio_devices.h"

#include "app/settings/debug_log.h"

namespace ondrel {

namespace pa = platform::audio;

namespace AudioDevices {

namespace {
pa::AudioSystem& sys() { return pa::AudioSystem::shared(); }

// Gives nothing when the read fails, and also when the default device is one that devices() leaves
// out for this scope.
std::optional<OutputDevice> defaultDevice(UInt32 selector, UInt32 scope) {
  UInt32 id = 0;
  if (pa::readUInt32(sys(), pa::kAudioObjectSystemObject, pa::propertyAddress(selector), id) != 0) return std::nullopt;
  for (auto& d : devices(scope))
    if (d.id == id) return d;
  return std::nullopt;
}
}  // namespace

std::vector<OutputDevice> devices(uint32_t scope) {
  std::vector<OutputDevice> out;
  for (auto id : pa::readObjectList(sys(), pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDevices))) {
    UInt32 size = 0;
    const auto streams = pa::propertyAddress(kAudioDevicePropertyStreams, scope);
    // Only the size of the stream list is needed: zero bytes means no streams in this direction,
    // so an output-only device is not listed for input.
    if (sys().getPropertyDataSize(id, streams, 0, nullptr, &size) != 0 || size == 0) continue;
    auto uid = string(id, kAudioDevicePropertyDeviceUID);
    if (!uid) continue;
    auto name = string(id, kAudioObjectPropertyName);
    if (!name) continue;
    // Devices with this prefix are hidden here, so neither the default lookups nor roomMic() can
    // return them.
    if (uid->starts_with("app.ondrel.desktop")) continue;
    out.push_back({id, *uid, *name});
  }
  return out;
}

std::optional<std::string> string(uint32_t object, uint32_t selector) { return pa::readString(sys(), object, selector); }

// Only virtual microphones count. Among them a name containing "ondrel" in any letter case wins,
// otherwise the first in list order; "Cable" before "My ONDREL Mic" gives the second.
std::optional<OutputDevice> preferredVirtual(const std::vector<OutputDevice>& list) {
  std::vector<OutputDevice> kept;
  for (const auto& d : list)
    if (d.isVirtualMic()) kept.push_back(d);
  for (const auto& d : kept) {
    std::string lower = d.name;
    // std::tolower is undefined for negative values, which a plain char can have in UTF-8 names,
    // hence the unsigned char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("ondrel") != std::string::npos) return d;
  }
  if (kept.empty()) return std::nullopt;
  return kept.front();
}

std::optional<OutputDevice> defaultOutput() {
  return defaultDevice(pa::kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeOutput);
}
std::optional<OutputDevice> defaultInput() {
  return defaultDevice(pa::kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeInput);
}

bool setDefaultInput(const OutputDevice& device) {
  const UInt32 id = device.id;
  const auto status = sys().setPropertyData(pa::kAudioObjectSystemObject,
                                            pa::propertyAddress(pa::kAudioHardwarePropertyDefaultInputDevice), 0, nullptr,
                                            sizeof id, &id);
  if (status == 0) return true;
  debugLog("system mic: set default input " + device.name + " failed " + std::to_string(status));
  return false;
}

void pinInput(AudioUnitInstance* unit, const std::optional<OutputDevice>& device) {
  if (!device || !unit) return;
  UInt32 current = 0;
  UInt32 size = sizeof current;
  // A unit already on the device is left alone and nothing is logged. If the current device cannot
  // be read, it is set anyway.
  if (unit->getProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &current, &size) == 0 &&
      current == device->id)
    return;
  const UInt32 id = device->id;
  // A failure shows only in the log; the caller is not told.
  const auto status = unit->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &id, sizeof id);
  debugLog("mic: recording from " + device->name + " status=" + std::to_string(status));
}

std::string inputDevice(AudioUnitInstance* unit) {
  if (!unit) return "-";
  UInt32 current = 0;
  UInt32 size = sizeof current;
  unit->getProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &current, &size);
  if (auto name = string(current, kAudioObjectPropertyName)) return *name;
  return std::to_string(current);
}

// `excluding` holds uids. An excluded device is not in `inputs`, so if it is the system default,
// pick() finds no match for it and goes on to its other rules.
std::optional<OutputDevice> roomMic(const std::set<std::string>& excluding) {
  std::vector<OutputDevice> remaining;
  std::vector<RoomMicPlan::Input> inputs;
  for (auto& d : devices(kAudioObjectPropertyScopeInput)) {
    if (excluding.count(d.uid)) continue;
    // Starts at 0, which is neither built-in nor Bluetooth, so a device whose transport stays
    // unread counts as an ordinary one.
    UInt32 transport = 0;
    pa::readUInt32(sys(), d.id, pa::propertyAddress(kAudioDevicePropertyTransportType), transport);
    RoomMicPlan::Input input;
    input.uid = d.uid;
    input.builtIn = transport == pa::kAudioDeviceTransportTypeBuiltIn;
    input.bluetooth = transport == pa::kAudioDeviceTransportTypeBluetooth || transport == pa::kAudioDeviceTransportTypeBluetoothLE;
    input.isVirtual = d.isVirtualMic() || d.uid.starts_with("CADefaultDeviceAggregate");
    inputs.push_back(input);
    remaining.push_back(d);
  }
  std::optional<std::string> defaultUID;
  if (auto d = defaultInput()) defaultUID = d->uid;
  auto picked = RoomMicPlan::pick(defaultUID, inputs);
  if (!picked) return std::nullopt;
  for (auto& d : remaining)
    if (d.uid == *picked) return d;
  return std::nullopt;
}

}  // namespace AudioDevices

namespace RoomMicPlan {
// The passes run from best to last resort. With a Bluetooth headset as default, a built-in
// microphone wins; without one, a USB microphone; with the headset alone, the last pass takes the
// headset. If all inputs are virtual, the result is empty.
std::optional<std::string> pick(const std::optional<std::string>& defaultUID, const std::vector<Input>& inputs) {
  if (defaultUID)
    for (const auto& i : inputs)
      if (i.uid == *defaultUID && !i.bluetooth && !i.isVirtual) return i.uid;
  for (const auto& i : inputs)
    if (i.builtIn) return i.uid;
  for (const auto& i : inputs)
    if (!i.isVirtual && !i.bluetooth) return i.uid;
  for (const auto& i : inputs)
    if (!i.isVirtual) return i.uid;
  return std::nullopt;
}
}  // namespace RoomMicPlan

}  // namespace ondrel
