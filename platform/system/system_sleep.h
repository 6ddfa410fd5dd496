#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::system {

// Tells when the machine has woken from sleep: logind's PrepareForSleep(false) on the system bus, taken
// only from the bus name logind owns. Its signals arrive through GLib's main context, which the desktop
// backend runs inside `loop`; `onWake` runs on the loop.
class SleepWatch {
public:
    virtual ~SleepWatch() = default;

    // Null when the bus cannot be reached. `busAddress` replaces the system bus (tests).
    static std::unique_ptr<SleepWatch> logind(runtime::RunLoop& loop, std::function<void()> onWake,
                                              const std::optional<std::string>& busAddress = std::nullopt);
};

// Waits `duration` on a clock that keeps counting while the machine sleeps (the boot-time clock), so a
// wait that spans a suspend ends as soon as the machine is back. On a virtual loop clock (tests) it is
// that clock's sleep.
runtime::Task<void> sleepCountingSuspend(runtime::Duration duration);

}  // namespace ondrel::platform::system
