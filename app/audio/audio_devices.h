#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/audio/output_device.h"
#include "platform/audio/audio_system.h"

namespace ondrel {

// Device queries over the audio system, read afresh on every call; no state, any thread.
namespace AudioDevices {

using platform::audio::AudioUnitInstance;

// Devices with at least one stream in `scope`, without this application's private devices.
std::vector<OutputDevice> devices(uint32_t scope);
std::optional<std::string> string(uint32_t object, uint32_t selector);
std::optional<OutputDevice> preferredVirtual(const std::vector<OutputDevice>& devices);
std::optional<OutputDevice> defaultOutput();
std::optional<OutputDevice> defaultInput();
bool setDefaultInput(const OutputDevice& device);
// Points an engine's input unit at the device (logged), unless it already records from it.
void pinInput(AudioUnitInstance* inputUnit, const std::optional<OutputDevice>& device);
// The name (else the id) of the device the input unit uses; "-" without a unit.
std::string inputDevice(AudioUnitInstance* inputUnit);
// The room microphone among the input devices, skipping `excluding` (UIDs).
std::optional<OutputDevice> roomMic(const std::set<std::string>& excluding);

}  // namespace AudioDevices

namespace RoomMicPlan {
struct Input {
  std::string uid;
  bool builtIn = false;
  bool bluetooth = false;
  bool isVirtual = false;
  bool operator==(const Input&) const = default;
};
std::optional<std::string> pick(const std::optional<std::string>& defaultUID, const std::vector<Input>& inputs);
}  // namespace RoomMicPlan

}  // namespace ondrel
