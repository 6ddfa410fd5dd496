// Test support: a simulated audio system under a temporary root, and installing the driver bundle built
// beside the test binary into its plug-in folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/audio/sim_audio_system.h"

namespace ondrel::platform::audio::testing {

// The "OndrelAudio.driver" folder of the build tree this test binary belongs to; empty when not found.
inline std::filesystem::path builtDriverBundle() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (std::filesystem::exists(dir / "OndrelAudio.driver/Contents/manifest.json", ec)) return dir / "OndrelAudio.driver";
  return {};
}

// Links the built bundle into the system's plug-in folder (what the installer's package does).
inline bool installBuiltDriver(const SimAudioSystem& system) {
  const auto bundle = builtDriverBundle();
  if (bundle.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(system.plugInFolder(), ec);
  std::filesystem::create_directory_symlink(bundle, system.plugInFolder() / "OndrelAudio.driver", ec);
  return !ec;
}

}  // namespace ondrel::platform::audio::testing
