#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform::system {

// Opening the desktop's own settings, started detached by its argument list.
namespace Workspace {

// What starts a program (`startDetached` unless a test sets another); the error text or nothing.
using Starter = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
void setStarter(Starter starter);
// Starts a program by its argument list through the starter; the error text or nothing.
std::optional<std::string> start(const std::vector<std::string>& argv);

// The argument list that opens the desktop's sound settings (the input page where it has one): GNOME's
// on GNOME-like desktops, KDE's on KDE, else pavucontrol. `desktop` is XDG_CURRENT_DESKTOP, `installed`
// tells whether a program is on PATH.
std::vector<std::string> soundSettingsCommand(const std::string& desktop, bool input,
                                              const std::function<bool(const std::string&)>& installed);
// Opens them; false when nothing could be started.
bool openSoundSettings(bool input);

// Whether `program` is an executable file in one of PATH's folders.
bool onPath(const std::string& program);

}  // namespace Workspace

}  // namespace ondrel::platform::system
