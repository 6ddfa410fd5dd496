#pragma once

#include <optional>
#include <string>

#include "platform/runtime/published.h"
#include "platform/system/autostart.h"

namespace ondrel {

// Whether the application starts when the user logs in, through the desktop's autostart entry. The
// flags follow the entry on disk after every change; nothing of it is kept by the application. Main
// thread only.
class LoginItem {
public:
    // The entry of this build kind ("ondrel", or "ondrel-dev" in a development build) for the running
    // executable.
    LoginItem();
    explicit LoginItem(platform::system::AutostartEntry entry);

    platform::runtime::Published<bool> enabled{false};
    // An autostart entry needs no approval: always false here.
    platform::runtime::Published<bool> needsApproval{false};
    // The system's description of the last failed change, until the next one.
    platform::runtime::Published<std::optional<std::string>> error;

    void refresh();
    void set(bool on);

    const platform::system::AutostartEntry& entry() const { return entry_; }

private:
    platform::system::AutostartEntry entry_;
};

}  // namespace ondrel
