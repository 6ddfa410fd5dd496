#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/audio/output_device.h"

namespace ondrel {

class AppSettings;

namespace SystemMicPlan {
struct Device {
  std::string uid;
  bool isVirtual = false;
  bool operator==(const Device&) const = default;
};
// The UID of the input to restore: the saved one, else the current one, when real; else the first real one.
std::optional<std::string> original(const std::string& saved, const std::optional<std::string>& current,
                                    const std::vector<Device>& inputs);
}  // namespace SystemMicPlan

// Makes the virtual microphone the system default input during a meeting and puts the user's own input
// back afterwards. Main thread only.
class SystemMic {
 public:
  struct State {
    enum class Kind { switched, notRestored, moved, off };
    Kind kind = Kind::off;
    std::string name;  // original (switched, notRestored) or to (moved)
    static State switched(std::string original) { return {Kind::switched, std::move(original)}; }
    static State notRestored(std::string original) { return {Kind::notRestored, std::move(original)}; }
    static State moved(std::string to) { return {Kind::moved, std::move(to)}; }
    static State off() { return {}; }
    bool operator==(const State&) const = default;
  };

  explicit SystemMic(AppSettings& settings);

  void engage(bool wanted);
  void release();
  State refresh(bool wanted);
  std::optional<OutputDevice> recordingDevice() const;
  std::vector<OutputDevice> realInputs() const;
  const State& state() const { return state_; }

 private:
  std::vector<SystemMicPlan::Device> plan() const;
  std::optional<OutputDevice> device(const std::optional<std::string>& uid) const;

  AppSettings& settings_;
  State state_;
};

}  // namespace ondrel
