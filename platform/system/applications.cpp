#include "platform/system/applications.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/system/detached_process.h"

namespace ondrel::platform::system {

namespace {

// The folders the desktop reads entries from: the user's data folder first, then the system's.
std::vector<std::filesystem::path> applicationFolders() {
    std::vector<std::filesystem::path> out;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome) out.emplace_back(std::filesystem::path(dataHome) / "applications");
    else if (home && *home) out.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty()) out.emplace_back(std::filesystem::path(dir) / "applications");
    return out;
}

}  // namespace

bool launchApplication(const std::string& desktopID) {
    if (desktopID.empty() || desktopID.find('/') != std::string::npos || desktopID.starts_with(".")) return false;
    const std::string file = desktopID.ends_with(".desktop") ? desktopID : desktopID + ".desktop";
    for (const auto& folder : applicationFolders()) {
        std::error_code ec;
        const auto entry = folder / file;
        if (!std::filesystem::is_regular_file(entry, ec)) continue;
        // gio runs the entry as the desktop would (its Exec line, its activation); nothing waits for it.
        return !startDetached({"gio", "launch", entry.string()});
    }
    return false;
}

}  // namespace ondrel::platform::system
