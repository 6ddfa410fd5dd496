#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;

// The views the shell's windows host, in one place so each window's content can be replaced.
struct ShellViews {
    // The main window's content.
    std::function<platform::ui::View(AppModel&)> mainWindow;
    // The id of the record that content shows (none before it is first made).
    std::function<std::optional<std::string>()> mainWindowRecord = [] { return std::optional<std::string>(); };
    // The first-run guide; `finish` ends it.
    std::function<platform::ui::View(AppModel&, std::function<void()> finish)> onboarding;
    // The menu-bar panel shown in the popover.
    std::function<platform::ui::View(AppModel&)> panel;

    static ShellViews standard();
};

}  // namespace ondrel
