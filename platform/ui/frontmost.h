#pragma once

#include <functional>

namespace ondrel::platform::ui::Application {

// Brings forward the other application whose window had the keyboard before one of our non-activating
// panels took it. Without a desktop backend to ask, the key panel only gives the keyboard up.
void activateFrontmost();
// How the desktop backend does it (an X11 backend gives the focus back to that window); empty restores
// the default.
void setFrontmostActivator(std::function<void()> activate);

}  // namespace ondrel::platform::ui::Application
