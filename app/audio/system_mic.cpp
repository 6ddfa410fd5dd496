/*
 * Makes a virtual microphone the system's default input while it is wanted and puts a real input
 * back on release. The savedSystemInput setting links the steps: engage fills it before switching,
 * release reads and empties it, and refresh derives the state from it and the current default.
 * Because it lives in the settings, a new object can finish what an earlier one began. original()
 * picks the real input for all of them, and recordingDevice uses it to find a real microphone
 * while the default is virtual.
 */
#include "app/audio/system_mic.h"

#include "app/audio/audio_devices.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"

namespace ondrel {

namespace SystemMicPlan {
std::optional<std::string> original(const std::string& saved, const std::optional<std::string>& current,
                                    const std::vector<Device>& inputs) {
  // Virtual inputs are dropped before any choice, so neither a virtual saved nor a virtual current
  // UID can win: with v virtual and a, b real, saved "v" and no current gives "a".
  std::vector<const Device*> real;
  for (const auto& d : inputs)
    if (!d.isVirtual) real.push_back(&d);
  for (auto* d : real)
    if (d->uid == saved) return saved;
  if (current)
    for (auto* d : real)
      if (d->uid == *current) return *current;
  if (real.empty()) return std::nullopt;
  return real.front()->uid;
}
}  // namespace SystemMicPlan

SystemMic::SystemMic(AppSettings& settings) : settings_(settings) {}

std::vector<SystemMicPlan::Device> SystemMic::plan() const {
  std::vector<SystemMicPlan::Device> out;
  for (const auto& d : AudioDevices::devices(kAudioObjectPropertyScopeInput)) out.push_back({d.uid, d.isVirtualMic()});
  return out;
}

std::optional<OutputDevice> SystemMic::device(const std::optional<std::string>& uid) const {
  if (!uid) return std::nullopt;
  for (auto& d : AudioDevices::devices(kAudioObjectPropertyScopeInput))
    if (d.uid == *uid) return d;
  return std::nullopt;
}

SystemMic::State SystemMic::refresh(bool wanted) {
  const std::string saved = settings_.savedSystemInput.peek();
  const auto current = AudioDevices::defaultInput();
  // Passing no current device, as release does, makes this the input that release would select.
  const auto restore = device(SystemMicPlan::original(saved, std::nullopt, plan()));
  const std::string restoreName = restore ? restore->name : "";
  State next;
  if (saved.empty()) {
    next = State::off();
  } else if (current && current->isVirtualMic()) {
    next = wanted ? State::switched(restoreName) : State::notRestored(restoreName);
  } else if (wanted) {
    next = State::moved(current ? current->name : "");
  } else {
    // The default is real and no switch is wanted, so nothing is left to restore.
    settings_.savedSystemInput.set("");
    next = State::off();
  }
  state_ = next;
  return next;
}

void SystemMic::engage(bool wanted) {
  if (!wanted) {
    release();
    return;
  }
  const auto inputs = AudioDevices::devices(kAudioObjectPropertyScopeInput);
  const auto virtualMic = AudioDevices::preferredVirtual(inputs);
  if (!virtualMic) {
    refresh(true);
    return;
  }
  const auto current = AudioDevices::defaultInput();
  const std::string saved = settings_.savedSystemInput.peek();
  bool savedPresent = false;
  for (const auto& d : inputs) savedPresent |= !saved.empty() && d.uid == saved;
  // This must precede the switch, because afterwards the default is virtual and the user's own
  // input could no longer be read from it. A saved input that is still connected is kept, even a
  // virtual one; with no real input nothing is written.
  if (!savedPresent) {
    const auto uid = SystemMicPlan::original(saved, current ? std::optional<std::string>(current->uid) : std::nullopt, plan());
    if (uid) settings_.savedSystemInput.set(*uid);
  }
  if (current && current->uid == virtualMic->uid) {
    refresh(true);
    return;
  }
  AudioDevices::setDefaultInput(*virtualMic);
  const auto savedDevice = device(settings_.savedSystemInput.peek());
  debugLog("system mic: " + (current ? current->name : std::string("-")) + " \u2192 " + virtualMic->name +
           ", will restore " + (savedDevice ? savedDevice->name : std::string("-")));
  // refresh reads the default again, so a failed switch shows as moved, not switched.
  refresh(true);
}

void SystemMic::release() {
  const auto current = AudioDevices::defaultInput();
  // A real input comes back whenever the default is virtual, also when the user had chosen it: other
  // applications would otherwise go on hearing the translated voice instead of the user.
  if (current && current->isVirtualMic()) {
    if (auto d = device(SystemMicPlan::original(settings_.savedSystemInput.peek(), std::nullopt, plan()))) {
      AudioDevices::setDefaultInput(*d);
      debugLog("system mic: restored " + d->name);
    }
  }
  if (!settings_.savedSystemInput.peek().empty()) settings_.savedSystemInput.set("");
  state_ = State::off();
}

std::optional<OutputDevice> SystemMic::recordingDevice() const {
  const auto p = plan();
  const std::string speakMic = settings_.speakMic.peek();
  for (const auto& d : p)
    if (d.uid == speakMic && !d.isVirtual) return device(speakMic);
  // The saved input goes before the current default, which is virtual while engaged.
  const auto current = AudioDevices::defaultInput();
  return device(SystemMicPlan::original(settings_.savedSystemInput.peek(),
                                        current ? std::optional<std::string>(current->uid) : std::nullopt, p));
}

std::vector<OutputDevice> SystemMic::realInputs() const {
  std::vector<OutputDevice> out;
  for (auto& d : AudioDevices::devices(kAudioObjectPropertyScopeInput))
    if (!d.isVirtualMic()) out.push_back(d);
  return out;
}

}  // namespace ondrel
