#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/runtime/clock.h"

namespace ondrel::platform::runtime {

namespace detail {
struct LoopCore;
// Posts to a loop that may be gone; false (and `fn` destroyed) when it is.
bool postToCore(const std::weak_ptr<LoopCore>& core, std::function<void()> fn);
}  // namespace detail

// Descriptors a loop on the real clock sleeps on besides its own work (a GLib context's), polled and
// dispatched on the loop's thread so their events need no thread of their own.
class PollSource {
public:
    virtual ~PollSource() = default;
    // Before the loop sleeps: appends the descriptors to watch to `fds` and returns how long the sleep may
    // last at most (nullopt: no limit; zero: something is ready now).
    virtual std::optional<Duration> prepare(std::vector<pollfd>& fds) = 0;
    // After every prepare, once the sleep ended: the same descriptors with their events; runs what is ready.
    virtual void dispatch(std::span<const pollfd> fds) = 0;
};

// An event loop owned by the thread that runs it. `post` may be called from any thread; everything else
// (running, advancing) belongs to the loop's thread.
class RunLoop {
public:
    explicit RunLoop(std::shared_ptr<Clock> clock = SystemClock::shared());
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The process-wide main loop (a built-in one on the system clock unless a test installed another).
    static RunLoop& main();
    // Installs `loop` as the main loop (nullptr restores the built-in one) and returns the previous one.
    static RunLoop* setMain(RunLoop* loop);

    // Thread-safe; wakes a waiting loop. Work runs in posting order.
    void post(std::function<void()> fn);
    // One-shot work after `d` on the loop's clock (use Timer for a cancellable one).
    void postAfter(Duration d, std::function<void()> fn);

    // Runs until stop(); waits for the next timer or post on a condition variable, or in a poll of the
    // poll source's descriptors when one is set. A stop() issued before run() makes the next run() return
    // once the pending work is done.
    void run();
    // Thread-safe.
    void stop();

    // Runs posted work and timers due at the current time until none is left; returns how many ran.
    std::size_t runUntilIdle();
    // Virtual clock only: moves time forward by `d`, firing timers in due order (ties in creation order)
    // with posted work run between them, and ends exactly at now + d with the loop idle.
    void advance(Duration d);
    // Runs the loop (real-clock timers included) until `predicate` holds or `realTimeout` of real time
    // passed; for tests waiting on another thread's post. Returns the predicate's final value.
    bool runUntil(const std::function<bool()>& predicate,
                  Duration realTimeout = std::chrono::seconds(5));
    // Virtual clock only: like advance(), but stops as soon as `predicate` holds after some work ran
    // (checked before time moves and after every timer). Never moves past now + limit. Returns the
    // predicate's final value.
    bool advanceUntil(const std::function<bool()>& predicate, Duration limit);

    // Real clock only, on the loop's thread: run() and runUntil() sleep in a poll of `source`'s descriptors
    // (posts and timers from other threads wake it through a descriptor of the loop's own), and poll them
    // without sleeping between turns that had work; nullptr goes back to the condition variable.
    void setPollSource(PollSource* source);

    Clock& clock() const;
    std::shared_ptr<Clock> sharedClock() const;
    // The clock as a VirtualClock, or nullptr on a real clock.
    VirtualClock* virtualClock() const;
    MonoTime now() const { return clock().now(); }
    Date date() const { return clock().date(); }

    // True on the thread that owns this loop: its creator (the process's main thread for the built-in main
    // loop) until run/advance/runUntilIdle/runUntil is called on another thread.
    bool isMainThread() const;
    // Timers scheduled and not cancelled.
    std::size_t pendingTimerCount() const;

    std::weak_ptr<detail::LoopCore> core() const { return core_; }

private:
    void adopt() const;
    std::shared_ptr<detail::LoopCore> core_;
};

}  // namespace ondrel::platform::runtime
