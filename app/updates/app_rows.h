#pragma once

#include <functional>
#include <string>

#include "platform/ui/view.h"

namespace ondrel {

class LoginItem;

namespace updates {
class Updates;
}

// The settings card of the application-level switches: launch at login, the running version with its
// update check or install, and the first-run guide again. No state of its own.
struct AppRows {
    updates::Updates& updates;
    LoginItem& loginItem;
    // Installs the known update (the coordinator asks first while a recorded meeting would end).
    std::function<void()> install;
    // Shows the first-run guide from its first step.
    std::function<void()> replayGuide;

    platform::ui::View body() const;
};

// The launch row's detail: the last error, else the approval hint, else what a login launch does.
std::string loginDetail(const LoginItem& item);

}  // namespace ondrel
