#pragma once

// Internal state shared by RunLoop and Timer; not for use outside platform/runtime.

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"

namespace ondrel::platform::runtime {
class PollSource;
}

namespace ondrel::platform::runtime::detail {

struct LoopCore;

struct TimerState {
    std::weak_ptr<LoopCore> core;
    std::function<void()> fn;
    Duration interval{0};  // zero: one-shot
    MonoTime due{};
    std::uint64_t seq = 0;  // creation order, breaks ties between equal due times
    std::atomic<bool> cancelled{false};
    bool scheduled = false;  // guarded by the core mutex
};

struct LoopCore {
    explicit LoopCore(std::shared_ptr<Clock> c) : clock(std::move(c)), owner(std::this_thread::get_id()) {}
    ~LoopCore();

    using TimerKey = std::pair<MonoTime, std::uint64_t>;

    std::shared_ptr<Clock> clock;
    std::atomic<std::thread::id> owner;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::function<void()>> posted;
    std::vector<std::function<void()>> spare;  // empty; kept for its capacity
    static constexpr std::size_t kSpareBatch = 1024;
    std::map<TimerKey, std::shared_ptr<TimerState>> timers;
    std::uint64_t nextSeq = 0;
    std::uint64_t wakeups = 0;  // bumped on every post, schedule and stop
    bool stopRequested = false;
    bool closed = false;

    // The poll wait (loop's thread only, but for the flags): other threads write `wakeFd` only while the
    // loop sleeps in the poll, once until it read it.
    PollSource* pollSource = nullptr;
    int wakeFd = -1;
    bool sleeping = false, wakeSent = false;  // guarded by the mutex
    std::vector<pollfd> pollFds;

    bool post(std::function<void()> fn);
    // With the mutex held: whether the caller must write wakeFd (after unlocking) to end the poll.
    bool takeWakeLocked();
    void sendWake() const;
    // One poll of the source's descriptors and wakeFd, then the source's dispatch: sleeps until `limit`
    // (nullopt: none), the next timer or a wake, and not at all with posts waiting (or a stop, if
    // `stopWakes`).
    void pollOnce(std::optional<MonoTime> limit, bool stopWakes);
    void schedule(const std::shared_ptr<TimerState>& timer, MonoTime due);
    void unschedule(TimerState& timer);

    // Runs the posted work present now; returns how many ran.
    std::size_t runPostedBatch();
    // Fires the earliest timer due at or before `limit`; false when none is.
    bool fireOneDue(MonoTime limit, bool catchUp);
    std::size_t runUntilIdle(bool catchUp);
    // Earliest due time, if any timer is scheduled (call with the mutex held).
    bool nextDue(MonoTime& due) const;
    // Empties the loop; callbacks are destroyed outside the mutex.
    void close();
};

}  // namespace ondrel::platform::runtime::detail
