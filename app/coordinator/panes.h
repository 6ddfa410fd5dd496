#pragma once

#include "app/settingswindow/section/settings_section.h"

namespace ondrel {

// The pane the main window shows.
enum class MainPane { meetings, settings };

}  // namespace ondrel
