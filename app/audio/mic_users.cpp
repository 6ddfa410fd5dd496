/*
 * Works out which running applications are reading a microphone and which of them are in a call.
 * readers() lists the audio system's processes with active input, owner() maps each helper process
 * to a running application, and merge() or calls() turns the result into a list for display or a
 * map of calls. current() and currentCalls() feed these with live data. The application source and
 * the own bundle identifier are globals guarded by one mutex.
 */
#include "app/audio/mic_users.h"

#include <algorithm>
#include <mutex>

#include "app/audio/audio_devices.h"
#include "platform/audio/audio_system.h"

namespace ondrel::MicUsers {

namespace pa = platform::audio;

namespace {
std::mutex gMutex;
std::function<std::vector<RunningApplication>()> gRunning;
std::string gOwnBundleID = "app.ondrel.desktop";

// The source is copied under the lock and called after it is released, so a slow source does not
// block the setters, and one that calls a setter does not deadlock.
std::vector<RunningApplication> runningApplications() {
  std::function<std::vector<RunningApplication>()> source;
  {
    std::lock_guard lock(gMutex);
    source = gRunning;
  }
  return source ? source() : std::vector<RunningApplication>{};
}

std::map<std::string, std::string> runningMap(bool meetingOnly) {
  std::map<std::string, std::string> out;
  for (const auto& app : runningApplications()) {
    if (app.bundleID.empty()) continue;
    if (meetingOnly && !meetingApps().count(app.bundleID)) continue;
    // An application without a localized name is shown by its bundle identifier.
    out[app.bundleID] = app.localizedName.value_or(app.bundleID);
  }
  return out;
}

std::set<std::string> keys(const std::map<std::string, std::string>& running) {
  std::set<std::string> out;
  for (const auto& [k, v] : running) out.insert(k);
  return out;
}

// Gives the sort rank that merge() uses: other microphones first, then the virtual one, then idle.
int order(MicUser::State::Kind kind) {
  switch (kind) {
    case MicUser::State::Kind::otherMic: return 0;
    case MicUser::State::Kind::virtualMic: return 1;
    case MicUser::State::Kind::idle: return 2;
  }
  return 2;
}
}  // namespace

const std::set<std::string>& meetingApps() {
  static const std::set<std::string> apps = {
      "us.zoom.xos", "com.tencent.meeting", "com.microsoft.teams2", "com.microsoft.teams",
      "com.electron.lark", "com.bytedance.lark", "com.larksuite.larkApp", "com.alibaba.DingTalkMac",
      "com.tencent.WeWorkMac", "Cisco-Systems.Spark", "com.webex.meetingmanager"};
  return apps;
}

void setRunningApplicationsSource(std::function<std::vector<RunningApplication>()> source) {
  std::lock_guard lock(gMutex);
  gRunning = std::move(source);
}

void setOwnBundleID(std::string id) {
  std::lock_guard lock(gMutex);
  gOwnBundleID = std::move(id);
}

std::vector<Reader> readers() {
  auto& sys = pa::AudioSystem::shared();
  std::vector<Reader> out;
  for (auto process : pa::readObjectList(sys, pa::kAudioObjectSystemObject,
                                         pa::propertyAddress(pa::kAudioHardwarePropertyProcessObjectList))) {
    UInt32 running = 0;
    // A process whose state cannot be read is skipped like one that is not reading input.
    if (pa::readUInt32(sys, process, pa::propertyAddress(pa::kAudioProcessPropertyIsRunningInput), running) != 0 || running == 0)
      continue;
    auto bundle = pa::readString(sys, process, pa::kAudioProcessPropertyBundleID);
    if (!bundle || bundle->empty()) continue;
    out.push_back({*bundle, pa::readObjectList(sys, process, pa::propertyAddress(pa::kAudioProcessPropertyDevices,
                                                                                kAudioObjectPropertyScopeInput))});
  }
  return out;
}

std::optional<std::string> owner(const std::string& bundleID, const std::set<std::string>& running) {
  // WebKit processes do not carry Safari's identifier as a prefix, so the walk below could not
  // reach it. They count as Safari's while Safari runs, and otherwise have no owner.
  if (bundleID.starts_with("com.apple.WebKit")) {
    if (running.count("com.apple.Safari")) return std::string("com.apple.Safari");
    return std::nullopt;
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= bundleID.size()) {
    const auto dot = bundleID.find('.', start);
    const auto piece = bundleID.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Tries the whole identifier, then drops the last piece each time, so the longest running match
  // wins: "com.google.Chrome.helper.Renderer" fails, then "com.google.Chrome.helper", then
  // "com.google.Chrome" is found.
  while (!pieces.empty()) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "." : "") + pieces[i];
    if (running.count(joined)) return joined;
    pieces.pop_back();
  }
  return std::nullopt;
}

// Groups the readers by owning application, gives each group one state, adds idle meeting
// applications and sorts the result.
std::vector<MicUser> merge(const std::vector<Reader>& readers, const std::map<std::string, std::string>& running,
                           uint32_t virtualMic, const std::function<std::optional<std::string>(uint32_t)>& deviceName,
                           const std::string& ownBundleID) {
  const auto ids = keys(running);
  std::map<std::string, std::set<uint32_t>> groups;
  for (const auto& reader : readers) {
    if (reader.inputs.empty()) continue;
    auto own = owner(reader.bundleID, ids);
    if (!own || *own == ownBundleID) continue;
    // The test is on the owner and not on the reader, so a WebKit process already mapped to Safari
    // passes. Other Apple owners are left out, apart from FaceTime.
    if (own->starts_with("com.apple.") && *own != "com.apple.Safari" && *own != "com.apple.FaceTime") continue;
    // Inputs of all helpers of one application are pooled: a helper on 7 and another on 42 give
    // {7, 42}.
    groups[*own].insert(reader.inputs.begin(), reader.inputs.end());
  }
  std::vector<MicUser> users;
  auto nameOf = [&](const std::string& id) {
    auto it = running.find(id);
    return it == running.end() ? id : it->second;
  };
  for (const auto& [id, devices] : groups) {
    MicUser user{id, nameOf(id), MicUser::State::virtualMic()};
    // The virtual microphone takes precedence: if any pooled input is that device, the other
    // inputs are not named.
    if (!devices.count(virtualMic)) {
      std::string first;
      // The first device with a readable name is used; if none has one, the state keeps an empty
      // name.
      for (auto device : devices)  // ascending ids
        if (auto name = deviceName(device)) {
          first = *name;
          break;
        }
      user.state = MicUser::State::otherMic(first);
    }
    users.push_back(user);
  }
  // A meeting application is idle only if it is running and formed no group, so it cannot appear
  // twice.
  for (const auto& id : meetingApps())
    if (ids.count(id) && !groups.count(id)) users.push_back({id, nameOf(id), MicUser::State::idle()});
  // Names compare by byte, so upper-case letters come before lower-case ones. Equal names keep
  // their bundle identifier order, since both loops above add in that order and the sort is
  // stable.
  std::stable_sort(users.begin(), users.end(), [](const MicUser& a, const MicUser& b) {
    if (order(a.state.kind) != order(b.state.kind)) return order(a.state.kind) < order(b.state.kind);
    return a.name < b.name;
  });
  return users;
}

std::vector<MicUser> current(uint32_t virtualMic) {
  std::string own;
  {
    // The lock must end before runningMap() is called below, because that takes the same
    // non-recursive mutex.
    std::lock_guard lock(gMutex);
    own = gOwnBundleID;
  }
  return merge(readers(), runningMap(false), virtualMic,
               [](uint32_t id) { return AudioDevices::string(id, kAudioObjectPropertyName); }, own);
}

std::map<std::string, std::string> calls(const std::vector<Reader>& readers, const std::map<std::string, std::string>& running) {
  const auto ids = keys(running);
  std::map<std::string, std::string> out;
  for (const auto& reader : readers) {
    if (reader.inputs.empty()) continue;
    auto own = owner(reader.bundleID, ids);
    // The running map may hold other applications too, so the owner is checked against the meeting
    // list. Several helpers of one application fall onto one entry.
    if (own && meetingApps().count(*own)) {
      auto it = running.find(*own);
      out[*own] = it == running.end() ? *own : it->second;
    }
  }
  return out;
}

std::map<std::string, std::string> currentCalls() {
  const auto running = runningMap(true);
  // With no meeting application running there can be no call, so the process list is not read.
  if (running.empty()) return {};
  return calls(readers(), running);
}

}  // namespace ondrel::MicUsers
