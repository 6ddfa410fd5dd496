// Meeting and browser applications as the audio layer names them (by bundle identifier), matched to what a
// Linux desktop knows of a process: its binary, its application name and its desktop/flatpak id.
#pragma once

#include <string>
#include <vector>

namespace ondrel::platform::audio {

struct AppIdentity {
  const char* bundleID;
  std::vector<std::string> binaries;  // executable base names
  std::vector<std::string> appIDs;    // desktop file / flatpak ids (application.id, pipewire.access.portal.app_id)
  std::vector<std::string> names;     // application names the client announces
};

// The table, in match order.
const std::vector<AppIdentity>& appIdentities();

// The bundle identifier of a Linux process by its identity; "" when the table does not know it.
std::string bundleIDForLinuxProcess(const std::string& binary, const std::string& appName, const std::string& appID);

}  // namespace ondrel::platform::audio
