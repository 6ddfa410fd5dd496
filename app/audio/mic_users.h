#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ondrel {

// A running application that reads a microphone, or a running meeting application that reads none.
struct MicUser {
  struct State {
    enum class Kind { otherMic, virtualMic, idle };
    Kind kind = Kind::idle;
    std::string device;  // otherMic only
    static State otherMic(std::string name) { return {Kind::otherMic, std::move(name)}; }
    static State virtualMic() { return {Kind::virtualMic, {}}; }
    static State idle() { return {}; }
    bool operator==(const State&) const = default;
  };
  std::string bundleID;
  std::string name;
  State state;
  bool operator==(const MicUser&) const = default;
};

namespace MicUsers {

struct Reader {
  std::string bundleID;
  std::vector<uint32_t> inputs;
  bool operator==(const Reader&) const = default;
};
struct RunningApplication {
  std::string bundleID;  // empty when it has none
  std::optional<std::string> localizedName;
};

const std::set<std::string>& meetingApps();

// The workspace's running applications; tests and desktop backends install their own source.
void setRunningApplicationsSource(std::function<std::vector<RunningApplication>()> source);
// This application's bundle identifier ("" when none).
void setOwnBundleID(std::string id);

std::vector<Reader> readers();
std::optional<std::string> owner(const std::string& bundleID, const std::set<std::string>& running);
std::vector<MicUser> merge(const std::vector<Reader>& readers, const std::map<std::string, std::string>& running,
                           uint32_t virtualMic, const std::function<std::optional<std::string>(uint32_t)>& deviceName,
                           const std::string& ownBundleID);
std::vector<MicUser> current(uint32_t virtualMic);
std::map<std::string, std::string> calls(const std::vector<Reader>& readers, const std::map<std::string, std::string>& running);
std::map<std::string, std::string> currentCalls();

}  // namespace MicUsers
}  // namespace ondrel
