/*
 * Runs a thread's event loop: posted work and timers wait in a mutex-guarded core, and the loop's
 * thread takes them out and runs them with the mutex released. RunLoop owns that core and others
 * reach it weakly, so a late post is refused. post, schedule and stop bump a counter and wake the
 * loop, through a condition variable or, while it sleeps in a poll, an eventfd. On a virtual
 * clock, advance and advanceUntil step time from one due time to the next.
 */
#include "platform/runtime/run_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "platform/runtime/loop_core.h"
#include "platform/runtime/time_limits.h"

namespace ondrel::platform::runtime {

namespace detail {

// The descriptor is closed here and not in close(): a thread inside postToCore still owns the core
// and may write wakeFd after it released the mutex.
LoopCore::~LoopCore() {
    if (wakeFd >= 0) ::close(wakeFd);
}

// Claims the write for one caller: three posts during one poll make a single write, since wakeSent
// stays set until pollOnce has read it. An awake loop needs none, as it checks the queue before
// sleeping.
bool LoopCore::takeWakeLocked() {
    if (!sleeping || wakeSent) return false;
    wakeSent = true;
    return true;
}

void LoopCore::sendWake() const {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
}

bool LoopCore::post(std::function<void()> fn) {
    bool accepted = false, sendsWake = false;
    {
        std::lock_guard lock(mutex);
        if (!closed) {
            posted.push_back(std::move(fn));
            ++wakeups;
            wake.notify_one();
            accepted = true;
            sendsWake = takeWakeLocked();
        }
    }
    if (sendsWake) sendWake();
    if (accepted) return true;
    fn = nullptr;  // destroyed outside the lock
    return false;
}

// The map key must match timer->due and timer->seq, since unschedule rebuilds it from them; a
// timer therefore has to be off the map before it is scheduled again.
void LoopCore::schedule(const std::shared_ptr<TimerState>& timer, MonoTime due) {
    bool sendsWake = false;
    {
        std::lock_guard lock(mutex);
        if (closed || timer->cancelled.load()) return;
        timer->due = due;
        timer->scheduled = true;
        timers.emplace(TimerKey{due, timer->seq}, timer);
        ++wakeups;
        wake.notify_one();
        sendsWake = takeWakeLocked();
    }
    if (sendsWake) sendWake();
}

void LoopCore::pollOnce(std::optional<MonoTime> limit, bool stopWakes) {
    PollSource& source = *pollSource;
    pollFds.clear();
    std::optional<Duration> wait = source.prepare(pollFds);
    const std::size_t watched = pollFds.size();
    pollFds.push_back({wakeFd, POLLIN, 0});
    {
        std::lock_guard lock(mutex);
        MonoTime due;
        // The shortest bound wins: with 50 ms from the source, no limit and a timer 20 ms away,
        // wait becomes 20 ms. An overdue timer gives zero, not a negative time.
        if (nextDue(due) && (!limit || due < *limit)) limit = due;
        if (limit) {
            const Duration untilLimit = std::max(*limit - clock->now(), Duration::zero());
            if (!wait || untilLimit < *wait) wait = untilLimit;
        }
        // Checking the queue and setting sleeping under one lock leaves no gap: a post before it
        // makes wait zero, a post after it sees sleeping and has wakeFd written.
        if (!posted.empty() || (stopWakes && stopRequested)) wait = Duration::zero();
        sleeping = !wait || *wait > Duration::zero();
    }
    timespec ts{};
    if (wait) {
        // wait counts microseconds: 1500000 becomes 1 s and 500000000 ns.
        ts.tv_sec = time_t(wait->count() / 1000000);
        ts.tv_nsec = long(wait->count() % 1000000) * 1000;
    }
    const int rc = ::ppoll(pollFds.data(), pollFds.size(), wait ? &ts : nullptr, nullptr);
    if (rc < 0)
        for (auto& f : pollFds) f.revents = 0;  // a signal ended the sleep: nothing is known ready
    const bool woken = pollFds[watched].revents & POLLIN;
    if (woken) {
        std::uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
    }
    {
        std::lock_guard lock(mutex);
        sleeping = false;
        // Without a read, a writer that claimed the wake may not have written yet; wakeSent then
        // stays set and that late write ends the next poll.
        if (woken) wakeSent = false;
    }
    source.dispatch(std::span<const pollfd>(pollFds.data(), watched));
}

void LoopCore::unschedule(TimerState& timer) {
    std::shared_ptr<TimerState> dropped;  // released after the lock: its callback may own timers itself
    {
        std::lock_guard lock(mutex);
        if (!timer.scheduled) return;
        auto it = timers.find(TimerKey{timer.due, timer.seq});
        if (it != timers.end()) {
            dropped = std::move(it->second);
            timers.erase(it);
        }
        timer.scheduled = false;
    }
}

// Takes the whole queue in one swap and runs it unlocked, so callbacks may post; what they post
// waits for the next batch. Empty functions are dropped and not counted.
std::size_t LoopCore::runPostedBatch() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex);
        if (posted.empty()) return 0;
        batch.swap(posted);
        posted.swap(spare);  // the storage of an earlier batch, so a turn allocates nothing
    }
    std::size_t next = 0, ran = 0;
    try {
        while (next < batch.size()) {
            auto fn = std::move(batch[next++]);
            if (fn) {
                fn();
                ++ran;
            }
        }
    } catch (...) {
        // The rest of the batch stays queued, ahead of anything posted since.
        std::lock_guard lock(mutex);
        // With A, B, C queued and B throwing, next is 2, so just C returns to the front; A and B
        // are not run again.
        posted.insert(posted.begin(), std::make_move_iterator(batch.begin() + std::ptrdiff_t(next)),
                      std::make_move_iterator(batch.end()));
        throw;
    }
    batch.clear();
    std::lock_guard lock(mutex);
    if (batch.capacity() <= kSpareBatch && spare.capacity() < batch.capacity()) spare.swap(batch);
    return ran;
}

bool LoopCore::fireOneDue(MonoTime limit, bool catchUp) {
    std::shared_ptr<TimerState> timer;
    {
        std::lock_guard lock(mutex);
        if (timers.empty()) return false;
        if (timers.begin()->first.first > limit) return false;
        auto node = timers.extract(timers.begin());
        timer = node.mapped();
        timer->scheduled = false;
        if (timer->interval > Duration::zero() && !timer->cancelled.load()) {
            // Rescheduled before the callback runs, so cancelling from inside it takes effect.
            MonoTime next = timer->due + timer->interval;
            if (catchUp) {
                const MonoTime now = clock->now();
                // Missed periods collapse into one call: due 100, interval 10 and now 135 give (35
                // / 10 + 1) * 10 = 40, so the next is 140. Without catchUp it stays 110, and each
                // period fires.
                if (next <= now) next = timer->due + ((now - timer->due) / timer->interval + 1) * timer->interval;
            }
            timer->due = next;
            timer->scheduled = true;
            node.key() = TimerKey{next, timer->seq};
            timers.insert(std::move(node));  // the same node: a repeating timer allocates nothing
        }
    }
    // Runs unlocked, with the local shared_ptr keeping the state alive if the callback lets go of
    // its timer. A timer cancelled meanwhile is skipped but still counts as handled.
    if (!timer->cancelled.load() && timer->fn) timer->fn();
    return true;
}

std::size_t LoopCore::runUntilIdle(bool catchUp) {
    std::size_t ran = 0;
    for (;;) {
        ran += runPostedBatch();
        if (fireOneDue(clock->now(), catchUp)) {
            ++ran;
            continue;
        }
        std::lock_guard lock(mutex);
        if (posted.empty()) break;
    }
    return ran;
}

bool LoopCore::nextDue(MonoTime& due) const {
    if (timers.empty()) return false;
    due = timers.begin()->first.first;
    return true;
}

void LoopCore::close() {
    std::vector<std::function<void()>> oldPosted;
    std::map<TimerKey, std::shared_ptr<TimerState>> oldTimers;
    {
        std::lock_guard lock(mutex);
        closed = true;
        oldPosted.swap(posted);
        oldTimers.swap(timers);
        // Makes a later unschedule return early, as these timers are no longer in the map.
        for (auto& [key, timer] : oldTimers) timer->scheduled = false;
    }
    // Destroying these may cancel other timers or post; both are no-ops on a closed core.
    oldPosted.clear();
    oldTimers.clear();
}

bool postToCore(const std::weak_ptr<LoopCore>& core, std::function<void()> fn) {
    if (auto c = core.lock()) return c->post(std::move(fn));
    return false;
}

}  // namespace detail

namespace {

// Set during static initialisation, which runs on the process's main thread.
const std::thread::id gProcessMainThread = std::this_thread::get_id();

std::atomic<RunLoop*>& installedMain() {
    static std::atomic<RunLoop*> loop{nullptr};
    return loop;
}

RunLoop& builtInMain() {
    // Never destroyed: worker threads may still post while the process exits.
    static RunLoop* const loop = [] {
        auto* created = new RunLoop(SystemClock::shared());
        // The constructor made the calling thread the owner, which may be a worker. An empty id
        // means another static initialiser got here before gProcessMainThread was set.
        if (auto core = created->core().lock(); core && gProcessMainThread != std::thread::id{}) {
            core->owner.store(gProcessMainThread);
        }
        return created;
    }();
    return *loop;
}

}  // namespace

RunLoop::RunLoop(std::shared_ptr<Clock> clock)
    : core_(std::make_shared<detail::LoopCore>(clock ? std::move(clock) : SystemClock::shared())) {}

RunLoop::~RunLoop() {
    RunLoop* self = this;
    // Clears the slot just if this loop is the installed one, and before closing, so main() stops
    // handing it out first.
    installedMain().compare_exchange_strong(self, nullptr);
    core_->close();
}

RunLoop& RunLoop::main() {
    if (RunLoop* loop = installedMain().load(std::memory_order_acquire)) return *loop;
    return builtInMain();
}

RunLoop* RunLoop::setMain(RunLoop* loop) {
    return installedMain().exchange(loop, std::memory_order_acq_rel);
}

void RunLoop::post(std::function<void()> fn) { core_->post(std::move(fn)); }

void RunLoop::postAfter(Duration d, std::function<void()> fn) {
    auto timer = std::make_shared<detail::TimerState>();
    timer->fn = std::move(fn);
    {
        std::lock_guard lock(core_->mutex);
        // seq is part of the map key, so it is taken before scheduling. The lock ends with this
        // block because schedule takes the same mutex.
        timer->seq = core_->nextSeq++;
    }
    core_->schedule(timer, deadlineAfter(core_->clock->now(), d));
}

void RunLoop::adopt() const { core_->owner.store(std::this_thread::get_id()); }

void RunLoop::run() {
    adopt();
    auto& c = *core_;
    const bool real = !c.clock->isVirtual();
    // A timer that stops the run is the last one it fires, even when the next is already due.
    const auto stopping = [&c] {
        std::lock_guard lock(c.mutex);
        return c.stopRequested;
    };
    for (;;) {
        c.runPostedBatch();
        while (!stopping() && c.fireOneDue(c.clock->now(), real)) c.runPostedBatch();
        std::unique_lock lock(c.mutex);
        const bool idle = c.posted.empty();
        // A stop is used up only once the queue is empty, so posted work still runs; the remaining
        // timers, even due ones, stay for a later run.
        if (idle && c.stopRequested) {
            c.stopRequested = false;
            return;
        }
        if (real && c.pollSource) {
            lock.unlock();
            c.pollOnce(std::nullopt, true);
            continue;
        }
        if (!idle) continue;
        // Read under the lock that the wait releases, so a later post changes the counter and ends
        // the wait, while a spurious wakeup does not.
        const auto seen = c.wakeups;
        MonoTime due;
        if (real && c.nextDue(due)) {
            if (due <= c.clock->now()) continue;
            c.wake.wait_until(lock, std::chrono::steady_clock::time_point(due),
                              [&] { return c.wakeups != seen; });
        } else {
            // With no timer, or on a virtual clock that waiting does not move, just a post,
            // schedule or stop ends this.
            c.wake.wait(lock, [&] { return c.wakeups != seen; });
        }
    }
}

void RunLoop::stop() {
    bool sendsWake = false;
    {
        std::lock_guard lock(core_->mutex);
        core_->stopRequested = true;
        // The waits test the counter, not stopRequested, so without this the notify would be
        // ignored.
        ++core_->wakeups;
        core_->wake.notify_all();
        sendsWake = core_->takeWakeLocked();
    }
    if (sendsWake) core_->sendWake();
}

void RunLoop::setPollSource(PollSource* source) {
    if (virtualClock()) throw std::logic_error("RunLoop::setPollSource needs the real clock");
    auto& c = *core_;
    if (source && c.wakeFd < 0) {
        c.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (c.wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    c.pollSource = source;
}

std::size_t RunLoop::runUntilIdle() {
    adopt();
    return core_->runUntilIdle(!core_->clock->isVirtual());
}

void RunLoop::advance(Duration d) {
    auto* virt = virtualClock();
    if (!virt) throw std::logic_error("RunLoop::advance needs a virtual clock");
    adopt();
    auto& c = *core_;
    const MonoTime target = virt->now() + std::max(d, Duration::zero());
    for (;;) {
        // With now 0, d 10 and timers at 4 and 12, time goes to 4, that timer fires, 12 lies past
        // the target, and time ends at 10. Posted work runs before each step, since it may
        // schedule an earlier timer.
        c.runUntilIdle(false);
        MonoTime due;
        {
            std::lock_guard lock(c.mutex);
            if (!c.nextDue(due) || due > target) break;
        }
        virt->advanceTo(due);
        c.fireOneDue(due, false);
    }
    virt->advanceTo(target);
    c.runUntilIdle(false);
}

bool RunLoop::advanceUntil(const std::function<bool()>& predicate, Duration limit) {
    auto* virt = virtualClock();
    if (!virt) throw std::logic_error("RunLoop::advanceUntil needs a virtual clock");
    adopt();
    auto& c = *core_;
    const MonoTime target = virt->now() + std::max(limit, Duration::zero());
    for (;;) {
        c.runUntilIdle(false);
        // Checked once per due time: timers that share one have run by then.
        if (predicate()) return true;
        MonoTime due;
        {
            std::lock_guard lock(c.mutex);
            if (!c.nextDue(due) || due > target) break;
        }
        virt->advanceTo(due);
        c.fireOneDue(due, false);
    }
    virt->advanceTo(target);
    c.runUntilIdle(false);
    return predicate();
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, Duration realTimeout) {
    adopt();
    auto& c = *core_;
    const bool real = !c.clock->isVirtual();
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    // The poll source is looked at at least once a call, if only without sleeping: a predicate slower than
    // the time given would otherwise end each call before it, and a caller waiting in short slices would
    // never see the source's events.
    bool polled = false;
    for (;;) {
        c.runUntilIdle(real);
        if (predicate()) return true;
        std::unique_lock lock(c.mutex);
        const bool idle = c.posted.empty();
        const bool polls = real && c.pollSource;
        // The timeout counts just when the queue is empty, so waiting work gets its turn and the
        // predicate another check.
        if (idle && (polled || !polls) && std::chrono::steady_clock::now() >= deadline) return false;
        if (polls) {
            lock.unlock();
            // A pending stop is left for run() and must not cut this sleep short, or the loop
            // would spin until the deadline.
            c.pollOnce(MonoTime(std::chrono::time_point_cast<Duration>(deadline)), false);
            polled = true;
            continue;
        }
        if (!idle) continue;
        const auto seen = c.wakeups;
        auto until = deadline;
        MonoTime due;
        if (real && c.nextDue(due)) until = std::min(until, std::chrono::steady_clock::time_point(due));
        c.wake.wait_until(lock, until, [&] { return c.wakeups != seen; });
    }
}

Clock& RunLoop::clock() const { return *core_->clock; }

std::shared_ptr<Clock> RunLoop::sharedClock() const { return core_->clock; }

VirtualClock* RunLoop::virtualClock() const {
    return core_->clock->isVirtual() ? static_cast<VirtualClock*>(core_->clock.get()) : nullptr;
}

bool RunLoop::isMainThread() const { return core_->owner.load() == std::this_thread::get_id(); }

std::size_t RunLoop::pendingTimerCount() const {
    // A repeating timer is back in the map while its callback runs and counts here; a one-shot no
    // longer does.
    std::lock_guard lock(core_->mutex);
    return core_->timers.size();
}

}  // namespace ondrel::platform::runtime
