#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace ondrel::platform::runtime {

using Duration = std::chrono::microseconds;
// Steady time for timers and intervals; never jumps with the wall clock.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
// Wall-clock date, microsecond resolution.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime now() const = 0;
    virtual Date date() const = 0;
    // A virtual clock only moves when told to; the run loop then never waits in real time for timers.
    virtual bool isVirtual() const { return false; }
};

class SystemClock final : public Clock {
public:
    MonoTime now() const override;
    Date date() const override;
    static std::shared_ptr<SystemClock> shared();
};

// Test clock: time stands still until advanced. Safe to read from any thread.
class VirtualClock final : public Clock {
public:
    // Starts at 2026-01-01T00:00:00Z unless told otherwise.
    VirtualClock();
    explicit VirtualClock(Date start);

    MonoTime now() const override;
    Date date() const override;
    bool isVirtual() const override { return true; }

    // Moves both the steady time and the date forward. Prefer RunLoop::advance, which also fires timers.
    void advance(Duration d);
    // Sets the wall-clock date only (steady time is unaffected, as when the user changes the system time).
    void setDate(Date date);
    // Moves steady time to `t` (never backwards); the date moves by the same amount.
    void advanceTo(MonoTime t);

    static Date defaultStart();

private:
    mutable std::mutex mutex_;
    MonoTime now_;
    Date date_;
};

}  // namespace ondrel::platform::runtime
