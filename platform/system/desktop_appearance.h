#pragma once

namespace ondrel::platform::system {

// Whether the desktop asks applications for a dark colour scheme (the desktop interface settings'
// "color-scheme" is "prefer-dark"); false where the desktop keeps no such setting.
bool desktopPrefersDark();

}  // namespace ondrel::platform::system
