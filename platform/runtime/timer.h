#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/clock.h"
#include "platform/runtime/run_loop.h"

namespace ondrel::platform::runtime {

namespace detail {
struct TimerState;
}

// RAII handle of a timer on a run loop: destroying or reassigning it cancels the timer. The loop owns the
// callback, so cancelling (also from inside the callback) releases what it captured.
class [[nodiscard]] Timer {
public:
    Timer() = default;
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    static Timer after(Duration delay, std::function<void()> fn, RunLoop& loop = RunLoop::main());
    // Fires every `interval` (at least 1 µs) from now on; on a virtual clock each due time fires, on the
    // real clock missed ones are skipped after a stall.
    static Timer every(Duration interval, std::function<void()> fn, RunLoop& loop = RunLoop::main());

    // Safe from the callback itself and from other threads; idempotent.
    void cancel();
    // Scheduled and not cancelled (a one-shot timer stops being active once it fired).
    bool isActive() const;
    explicit operator bool() const { return isActive(); }

private:
    friend struct detail::LoopCore;
    explicit Timer(std::weak_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    static Timer schedule(const std::shared_ptr<detail::LoopCore>& core, Duration delay, Duration interval,
                          std::function<void()> fn);
    friend Timer scheduleOnCore(const std::shared_ptr<detail::LoopCore>&, Duration, std::function<void()>);

    std::weak_ptr<detail::TimerState> state_;
};

// One-shot timer on a loop held only weakly (used by the async helpers); an empty Timer when it is gone.
Timer scheduleOnCore(const std::shared_ptr<detail::LoopCore>& core, Duration delay, std::function<void()> fn);

}  // namespace ondrel::platform::runtime
