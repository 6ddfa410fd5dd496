#include "app/audio/desktop_audio.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "app/audio/mic_users.h"
#include "app/settings/debug_log.h"
#include "platform/audio/app_identity.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/runtime/run_loop.h"

namespace ondrel {

namespace pa = platform::audio;

namespace {

// Processes of the applications the identity table knows, by their binary's name (/proc/<pid>/comm).
std::map<std::string, std::string> knownProcesses() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    if (!std::getline(in, comm)) continue;
    if (auto bundle = pa::bundleIDForLinuxProcess(comm, "", ""); !bundle.empty()) out.emplace(bundle, comm);
  }
  return out;
}

// The scan reads a file of every process; the permissions are polled every second, and applications that
// do not play or record (the server names those at once) may wait this long to be seen.
constexpr auto kRescan = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<pa::AudioSystem> installDesktopAudio() {
  auto system = pa::chooseAudioSystem(std::getenv("ONDREL_AUDIO"), "Ondrel", [](const std::string& line) { debugLog(line); });
  pa::AudioSystem::setShared(system);
  if (auto pulse = std::dynamic_pointer_cast<pa::PulseAudioSystem>(system)) {
    std::weak_ptr<pa::PulseAudioSystem> weak = pulse;
    struct Scan {
      std::optional<platform::runtime::MonoTime> at;
      std::map<std::string, std::string> known;
    };
    MicUsers::setRunningApplicationsSource([weak, scan = std::make_shared<Scan>()] {
      std::vector<MicUsers::RunningApplication> out;
      std::map<std::string, std::string> seen;
      if (auto server = weak.lock())
        for (const auto& [bundle, name] : server->clientApplications()) seen.emplace(bundle, name);
      const auto now = platform::runtime::RunLoop::main().now();
      if (!scan->at || now - *scan->at >= kRescan) {
        scan->known = knownProcesses();
        scan->at = now;
      }
      for (const auto& [bundle, name] : scan->known) seen.emplace(bundle, name);
      for (const auto& [bundle, name] : seen) out.push_back({bundle, name});
      return out;
    });
  }
  return system;
}

}  // namespace ondrel
