#pragma once

#include <string>

namespace ondrel::platform::system {

// Starts the application of a desktop entry id ("org.mozilla.firefox", with or without ".desktop") with
// `gio launch`, the entry found where the desktop looks for entries (XDG data folders); a running
// single-instance application comes forward. False when no such entry exists or gio could not be started.
bool launchApplication(const std::string& desktopID);

}  // namespace ondrel::platform::system
