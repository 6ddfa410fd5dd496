/*
 * Drives timeline views with one timer set for the earliest date any of them needs. During a
 * build, registerTimeline stores the next date in the current unit; finishTimelines picks the
 * earliest and arms the timer; timeChanged then invalidates the due units and renders.
 */
#include "platform/ui/host.h"

#include <cmath>

#include "platform/ui/node.h"

namespace ondrel::platform::ui {

void Host::registerTimeline(const TimelineSchedule& s) {
    if (s.paused) return;
    Date now = this->now();
    // At least 1 microsecond, as a zero interval would divide by zero below.
    auto interval = std::chrono::microseconds(std::max<long long>(1, std::llround(s.interval * 1e6)));
    Date next;
    if (s.kind == TimelineSchedule::Kind::periodic) {
        // Strictly after now: from start 0 s with interval 10 s, both 20 s and 25 s give 30 s.
        if (now < s.start) next = s.start;
        else next = s.start + ((now - s.start) / interval + 1) * interval;
    } else if (s.kind == TimelineSchedule::Kind::everyMinute) {
        auto minute = std::chrono::minutes(1);
        next = std::chrono::floor<std::chrono::minutes>(now) + minute;
    } else {
        next = now + interval;
    }
    // The timeline being built keeps its next frame.
    if (!currentUnit_) return;
    auto& due = currentUnit_->second.nextFrame;
    // With several schedules in one unit, the earliest wins.
    if (!due || next < *due) due = next;
    timelineUnits_.insert(currentUnit_->first);
}

void Host::finishTimelines(std::optional<Date> previousNext) {
    nextFrame_.reset();
    // Keys here must exist in units_, since operator[] would insert an empty unit.
    for (const auto& key : timelineUnits_)
        if (auto& next = units_[key].nextFrame; next && (!nextFrame_ || *next < *nextFrame_)) nextFrame_ = next;
    if (previousNext != nextFrame_) {
        scheduleFrame();
        if (onTimelineChange) onTimelineChange();
    }
}

void Host::scheduleFrame() {
    frameTimer_.cancel();
    if (!nextFrame_) return;
    auto delay = std::max(runtime::Duration(1), std::chrono::duration_cast<runtime::Duration>(*nextFrame_ - now()));
    frameTimer_ = runtime::Timer::after(delay, [this] { timeChanged(); });
}

void Host::timeChanged() {
    if (!nextFrame_ || now() < *nextFrame_) return;
    // Only the timelines that are due build again.
    Date t = now();
    // Cuts the level off the key: "a/b%2" invalidates "a/b".
    for (const auto& key : timelineUnits_)
        if (auto& next = units_[key].nextFrame; next && *next <= t) invalidator_->invalidate(key.substr(0, key.rfind('%')));
    render();
}

}  // namespace ondrel::platform::ui
