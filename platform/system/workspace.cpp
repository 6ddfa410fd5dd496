/*
 * Picks the command that opens the running desktop's sound settings and starts it. The choice
 * depends only on its arguments; openSoundSettings feeds it the real environment and PATH check.
 * Starts go through one process-wide starter slot, with startDetached as the fallback while that
 * slot is empty.
 */
#include "platform/system/workspace.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/storage/paths.h"
#include "platform/system/detached_process.h"

namespace ondrel::platform::system {

namespace fs = std::filesystem;

namespace {
Workspace::Starter& starterSlot() {
    static Workspace::Starter starter;
    return starter;
}


// The desktop string is a colon-separated list and whole parts are compared: "ubuntu:GNOME"
// mentions "GNOME", "GNOME-Classic" does not.
bool mentions(const std::string& desktop, const char* name) {
    std::stringstream in(desktop);
    for (std::string part; std::getline(in, part, ':');)
        if (part == name) return true;
    return false;
}
}  // namespace

void Workspace::setStarter(Starter starter) { starterSlot() = std::move(starter); }

std::optional<std::string> Workspace::start(const std::vector<std::string>& argv) {
    // An empty std::function tests false, so setting an empty starter brings startDetached back.
    if (auto& s = starterSlot()) return s(argv);
    return startDetached(argv);
}

bool Workspace::onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream in(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(in, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
    return false;
}

std::vector<std::string> Workspace::soundSettingsCommand(const std::string& desktop, bool input,
                                                         const std::function<bool(const std::string&)>& installed) {
    const bool gnome = mentions(desktop, "GNOME") || mentions(desktop, "Unity") || mentions(desktop, "Budgie");
    // Without its settings program a GNOME-like desktop falls through to pavucontrol, which is
    // returned without asking `installed`.
    if (gnome && installed("gnome-control-center")) return {"gnome-control-center", "sound"};
    if (mentions(desktop, "KDE")) {
        if (installed("systemsettings")) return {"systemsettings", "kcm_pulseaudio"};
        if (installed("kcmshell5")) return {"kcmshell5", "kcm_pulseaudio"};
    }
    // pavucontrol's fourth tab lists the input devices, the third the recording streams' outputs.
    return {"pavucontrol", input ? "--tab=4" : "--tab=3"};
}

bool Workspace::openSoundSettings(bool input) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // An error text means failure, hence the negation.
    return !start(soundSettingsCommand(desktop ? desktop : "", input, onPath));
}

}  // namespace ondrel::platform::system
