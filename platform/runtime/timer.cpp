/*
 * Creates, cancels and queries timers that a run loop keeps. The factories go through
 * Timer::schedule, which fills a TimerState and hands it to the core, while the returned Timer
 * holds only a weak reference; once that has expired there is nothing left to cancel. An interval
 * of zero stands for a one-shot timer.
 */
#include "platform/runtime/timer.h"

#include <algorithm>

#include "platform/runtime/loop_core.h"
#include "platform/runtime/time_limits.h"

namespace ondrel::platform::runtime {

Timer::Timer(Timer&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        // Without this the replaced timer would stay on its loop with no handle left to cancel it.
        cancel();
        state_ = std::move(other.state_);
        other.state_.reset();
    }
    return *this;
}

Timer::~Timer() { cancel(); }

Timer Timer::schedule(const std::shared_ptr<detail::LoopCore>& core, Duration delay, Duration interval,
                      std::function<void()> fn) {
    auto state = std::make_shared<detail::TimerState>();
    state->fn = std::move(fn);
    state->interval = interval;
    state->core = core;
    {
        std::lock_guard lock(core->mutex);
        state->seq = core->nextSeq++;
    }
    core->schedule(state, deadlineAfter(core->clock->now(), delay));
    return Timer(state);
}

Timer Timer::after(Duration delay, std::function<void()> fn, RunLoop& loop) {
    return schedule(loop.core().lock(), delay, Duration::zero(), std::move(fn));
}

Timer Timer::every(Duration interval, std::function<void()> fn, RunLoop& loop) {
    // Raises 0 or a negative interval to one tick, keeping it apart from the zero that after()
    // passes.
    interval = std::max(interval, Duration(1));
    return schedule(loop.core().lock(), interval, interval, std::move(fn));
}

void Timer::cancel() {
    auto state = state_.lock();
    state_.reset();
    if (!state) return;
    // Set before the core is looked up, so the state is marked even when its loop is already gone.
    state->cancelled.store(true);
    if (auto core = state->core.lock()) core->unschedule(*state);
}

bool Timer::isActive() const {
    auto state = state_.lock();
    if (!state || state->cancelled.load()) return false;
    auto core = state->core.lock();
    if (!core) return false;
    std::lock_guard lock(core->mutex);
    return state->scheduled;
}

Timer scheduleOnCore(const std::shared_ptr<detail::LoopCore>& core, Duration delay, std::function<void()> fn) {
    if (!core) return Timer();
    return Timer::schedule(core, delay, Duration::zero(), std::move(fn));
}

}  // namespace ondrel::platform::runtime
