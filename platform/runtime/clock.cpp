/*
 * Provides real time from the standard steady and system clocks, and a manual clock whose steady
 * time and date sit under one mutex, so a reader never sees either half written.
 */
#include "platform/runtime/clock.h"

namespace ondrel::platform::runtime {

MonoTime SystemClock::now() const {
    // The cast drops the part below a microsecond: 1,999 ns becomes 1 us.
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

Date SystemClock::date() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::shared_ptr<SystemClock> SystemClock::shared() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

Date VirtualClock::defaultStart() {
    using namespace std::chrono;
    return sys_days{year{2026} / January / 1};
}

VirtualClock::VirtualClock() : VirtualClock(defaultStart()) {}

// Steady time starts well above zero so that "time since an unset MonoTime{}" is never accidentally small.
VirtualClock::VirtualClock(Date start) : now_(MonoTime{} + std::chrono::hours(1000)), date_(start) {}

MonoTime VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Date VirtualClock::date() const {
    std::lock_guard lock(mutex_);
    return date_;
}

void VirtualClock::advance(Duration d) {
    // A negative step is ignored, which keeps steady time from running backwards.
    if (d < Duration::zero()) return;
    std::lock_guard lock(mutex_);
    now_ += d;
    date_ += d;
}

void VirtualClock::setDate(Date date) {
    std::lock_guard lock(mutex_);
    date_ = date;
}

void VirtualClock::advanceTo(MonoTime t) {
    std::lock_guard lock(mutex_);
    if (t <= now_) return;
    // The date must move first, while now_ still holds the old time: from 10 s to 12 s it gains 2
    // s.
    date_ += t - now_;
    now_ = t;
}

}  // namespace ondrel::platform::runtime
