#include "app/audio/desktop_audio.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/audio/mic_users.h"
#include "app/settings/debug_log.h"
#include "platform/audio/app_identity.h"
#include "platform/audio/pulse_audio_system.h"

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

}  // namespace

std::shared_ptr<pa::AudioSystem> installDesktopAudio() {
  auto system = pa::chooseAudioSystem(std::getenv("ONDREL_AUDIO"), "Ondrel", [](const std::string& line) { debugLog(line); });
  pa::AudioSystem::setShared(system);
  if (auto pulse = std::dynamic_pointer_cast<pa::PulseAudioSystem>(system)) {
    std::weak_ptr<pa::PulseAudioSystem> weak = pulse;
    MicUsers::setRunningApplicationsSource([weak] {
      std::vector<MicUsers::RunningApplication> out;
      std::map<std::string, std::string> seen;
      if (auto server = weak.lock())
        for (const auto& [bundle, name] : server->clientApplications()) seen.emplace(bundle, name);
      for (const auto& [bundle, name] : knownProcesses()) seen.emplace(bundle, name);
      for (const auto& [bundle, name] : seen) out.push_back({bundle, name});
      return out;
    });
  }
  return system;
}

}  // namespace ondrel
