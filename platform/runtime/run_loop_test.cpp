/*
 * Checks the run loop's ordering, timers, cancellation, cross-thread posts and poll source. The
 * fixture tests mostly move time by hand with advance(), so they can demand exact firing times and
 * exact logs without sleeping. The real-clock tests let run() block and end it with stop(), some
 * of them twice: once sleeping on a condition variable, once polling a pipe. Callbacks write to
 * plain locals of the test, which works because they run on the loop's thread; values that other
 * threads also touch are atomic or read after a join.
 */
#include "platform/runtime/run_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/timer.h"
#include "testing/support/main_loop_fixture.h"
#include "platform/runtime/time_limits.h"

namespace ondrel::platform::runtime {
namespace {

using namespace std::chrono_literals;
using RunLoopTest = ondrel::testing::MainLoopTest;

// The 30ms timer is created first, so creation order alone cannot give the expected log.
// postAfter() shares the tie order with Timer::after(), so post20, made last, comes last of the
// three due at 20ms.
TEST_F(RunLoopTest, TimersFireInDueOrderWithTiesInCreationOrder) {
    std::vector<std::string> log;
    auto c = Timer::after(30ms, [&] { log.push_back("c30"); });
    auto a = Timer::after(10ms, [&] { log.push_back("a10"); });
    auto b1 = Timer::after(20ms, [&] { log.push_back("b20-first"); });
    auto b2 = Timer::after(20ms, [&] { log.push_back("b20-second"); });
    loop().postAfter(20ms, [&] { log.push_back("post20"); });

    // One millisecond short of the tie: only a10 may have run, and the next 1ms step must release
    // all three entries at once.
    advance(19ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a10"}));
    advance(1ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a10", "b20-first", "b20-second", "post20"}));
    advance(1h);
    EXPECT_EQ(log.back(), "c30");
    EXPECT_EQ(log.size(), 5u);
}

// A delay the clock cannot add (a token valid for ages) waits, held to a century, instead of wrapping round.
TEST_F(RunLoopTest, FarOffTimersWaitInsteadOfOverflowing) {
    int fired = 0;
    auto forever = Timer::after(Duration::max(), [&] { ++fired; });
    // Just below the maximum, so a special case for exactly Duration::max() would not be enough to
    // pass.
    loop().postAfter(Duration::max() - 1us, [&] { ++fired; });
    advance(24h * 365);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(forever.isActive());
}

TEST(Dates, MillisecondsAreHeldToTheYearsDateTextsCanHold) {
    using namespace std::chrono;
    EXPECT_EQ(dateFromUnixMilliseconds(1.7e15), latestDate());  // the year 55,842
    EXPECT_EQ(dateFromUnixMilliseconds(1e300), latestDate());
    EXPECT_EQ(dateFromUnixMilliseconds(-1e300), earliestDate());
    // NaN compares false with both limits, so a plain clamp would let it through; it has to give
    // the zero date.
    EXPECT_EQ(dateFromUnixMilliseconds(std::nan("")), Date{});
    EXPECT_EQ(dateFromUnixMilliseconds(1500.0), Date(1500ms));
    EXPECT_EQ(year_month_day(floor<days>(latestDate())).year(), year(9999));
}

// One 2500ms advance covers both timers, yet the callbacks must read 250ms and 1s: the clock stops
// at each due time on its way to the end. The wall-clock date has to move by the same 2500ms.
TEST_F(RunLoopTest, AdvanceLandsExactlyAndCallbacksSeeTheirDueTime) {
    const MonoTime start = clock().now();
    std::vector<Duration> seen;
    auto t1 = Timer::after(250ms, [&] { seen.push_back(clock().now() - start); });
    auto t2 = Timer::after(1s, [&] { seen.push_back(clock().now() - start); });
    const Date startDate = clock().date();
    advance(2500ms);
    EXPECT_EQ(seen, (std::vector<Duration>{250ms, 1s}));
    EXPECT_EQ(clock().now() - start, 2500ms);
    EXPECT_EQ(clock().date() - startDate, 2500ms);
}

// At 10ms the plain post runs before time moves again. The 5ms delay counts from the callback's
// own time, so it is due at 15ms, ahead of the 20ms timer and still inside the same advance.
TEST_F(RunLoopTest, WorkPostedFromATimerRunsBeforeTheNextTimerInTheSameAdvance) {
    std::vector<std::string> log;
    auto first = Timer::after(10ms, [&] {
        log.push_back("timer10");
        loop().post([&] { log.push_back("posted-by-10"); });
        loop().postAfter(5ms, [&] { log.push_back("after-15"); });
    });
    auto second = Timer::after(20ms, [&] { log.push_back("timer20"); });
    advance(20ms);
    EXPECT_EQ(log, (std::vector<std::string>{"timer10", "posted-by-10", "after-15", "timer20"}));
}

TEST_F(RunLoopTest, RepeatingTimerFiresOncePerIntervalWithinOneAdvance) {
    const MonoTime start = clock().now();
    std::vector<Duration> at;
    auto t = Timer::every(100ms, [&] { at.push_back(clock().now() - start); });
    advance(350ms);
    EXPECT_EQ(at, (std::vector<Duration>{100ms, 200ms, 300ms}));
    // The step from 350ms to 400ms fires once more, because intervals count from the previous due
    // time and not from where the last advance ended, which would give 450ms.
    advance(50ms);
    EXPECT_EQ(at.back(), 400ms);
    EXPECT_TRUE(t.isActive());
}

TEST_F(RunLoopTest, RepeatingTimersInterleaveByDueTime) {
    std::string log;
    auto a = Timer::every(20ms, [&] { log += 'a'; });
    auto b = Timer::every(30ms, [&] { log += 'b'; });
    advance(60ms);  // a at 20, 40, 60; b at 30, 60; a was created first, so it wins the tie at 60
    // At 30ms b is set for 60ms, before a is at 40ms. An order by latest rescheduling would
    // therefore end in "ba"; the expected "ab" shows that creation order settles ties for
    // repeating timers too.
    EXPECT_EQ(log, "abaab");
}

// The two flags span four ways to end a repeating timer; the name becomes the test's suffix.
struct CancelCase {
    const char* name;
    bool fromOutside;    // cancel() from another callback vs. from its own callback
    bool byDestruction;  // drop the handle instead of calling cancel()
};

class TimerCancelTest : public ondrel::testing::MainLoopTest, public ::testing::WithParamInterface<CancelCase> {};

// The callback holds a shared_ptr that the test watches through a weak_ptr, so the test can tell a
// timer that merely stopped firing from one whose callback was really destroyed.
TEST_P(TimerCancelTest, CancelledRepeatingTimerStopsAndReleasesItsCallback) {
    const auto param = GetParam();
    int fired = 0;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    Timer timer;
    // Declared out here because dropping a Timer handle cancels it: one local to the if below
    // would be gone before 25ms.
    Timer canceller;
    auto stop = [&] {
        if (param.byDestruction) {
            timer = Timer();
        } else {
            timer.cancel();
        }
    };
    timer = Timer::every(10ms, [&, captured] {
        ++fired;
        // In the own-callback cases the timer is cancelled or dropped while its callback is still
        // running, at the second firing.
        if (!param.fromOutside && fired == 2) stop();
    });
    // From here the copy inside the timer's callback is the only owner, so watch expires exactly
    // when that callback is destroyed.
    captured.reset();
    // 25ms falls between the firings at 20ms and 30ms, so the outside cases also end with two.
    if (param.fromOutside) canceller = Timer::after(25ms, stop);
    advance(100ms);
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(timer.isActive());
    EXPECT_TRUE(watch.expired()) << "the loop must drop a cancelled timer's callback";
    EXPECT_EQ(loop().pendingTimerCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, TimerCancelTest,
                         ::testing::Values(CancelCase{"OwnCallback", false, false},
                                           CancelCase{"OwnCallbackByDrop", false, true},
                                           CancelCase{"Outside", true, false},
                                           CancelCase{"OutsideByDrop", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoopTest, OneShotTimerIsInactiveAfterFiringAndHandleMayOutliveLoop) {
    int fired = 0;
    Timer t = Timer::after(5ms, [&] { ++fired; });
    EXPECT_TRUE(t.isActive());
    advance(5ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(t.isActive());

    // The handle is declared outside the block so that it survives its loop. Destroying the loop
    // must turn it inactive although its second never passed.
    Timer outliving;
    {
        RunLoop other(std::make_shared<VirtualClock>());
        outliving = Timer::after(1s, [] {}, other);
        EXPECT_TRUE(outliving.isActive());
    }
    EXPECT_FALSE(outliving.isActive());
    outliving.cancel();  // must not touch the destroyed loop
}

TEST_F(RunLoopTest, AdvanceUntilStopsWhenThePredicateHoldsOrAtTheLimit) {
    const MonoTime start = clock().now();
    bool flag = false;
    int later = 0;
    auto tick = Timer::every(1s, [&] { ++later; });
    // The flag is set by work posted from the timer, so the predicate turns true only after that
    // post has run, and the clock must still read 2500ms then.
    auto set = Timer::after(2500ms, [&] { loop().post([&] { flag = true; }); });
    EXPECT_TRUE(advanceUntil([&] { return flag; }, 1min));
    EXPECT_EQ(clock().now() - start, 2500ms);
    EXPECT_EQ(later, 2);
    // From 2500ms, 700ms more ends at 3200ms and passes the tick at 3000ms, the third. A limit
    // reached without the predicate holding returns false.
    EXPECT_FALSE(advanceUntil([] { return false; }, 700ms));
    EXPECT_EQ(clock().now() - start, 3200ms);
    EXPECT_EQ(later, 3);
    EXPECT_TRUE(advanceUntil([&] { return flag; }, 1h)) << "already true: time must not move";
    EXPECT_EQ(clock().now() - start, 3200ms);
}

// A loop made without a clock argument runs in real time, which cannot be moved by hand, so both
// calls throw instead of waiting.
TEST_F(RunLoopTest, AdvanceRequiresVirtualClock) {
    RunLoop real;
    EXPECT_THROW(real.advance(1ms), std::logic_error);
    EXPECT_THROW(real.advanceUntil([] { return false; }, 1ms), std::logic_error);
}

TEST(RunLoopMainTest, BuiltInMainLoopBelongsToTheProcessMainThread) {
    // With no loop installed, main() falls back to the built-in one. The previous pointer is kept
    // and put back at the end for later tests.
    RunLoop* saved = RunLoop::setMain(nullptr);
    RunLoop* seen = nullptr;
    bool onWorker = true;
    std::thread([&] {
        // The worker is the first here to ask for the loop, which must not make it the owner: the
        // built-in loop belongs to the process's main thread whoever calls main() first.
        seen = &RunLoop::main();
        onWorker = seen->isMainThread();
    }).join();
    EXPECT_FALSE(onWorker);
    EXPECT_EQ(seen, &RunLoop::main());
    EXPECT_TRUE(RunLoop::main().isMainThread());
    RunLoop::setMain(saved);
}

TEST_F(RunLoopTest, PostsFromEightThreadsAllRunInPerThreadOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    // Sized up front and never resized. Only closures on the loop's thread append to the inner
    // vectors, so they need no lock.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                loop().post([&, t, i] {
                    seen[t].push_back(i);
                    total.fetch_add(1);
                });
            }
        });
    }
    // A non-fatal check on purpose: an ASSERT would return here and destroy threads that are still
    // joinable, which terminates the process.
    EXPECT_TRUE(loop().runUntil([&] { return total.load() == kThreads * kPerThread; }, 20s));
    for (auto& th : threads) th.join();
    // Runs whatever is left while seen and total are still alive, since the closures refer to
    // both.
    loop().runUntilIdle();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

// A poll source with descriptors of its own: the read end of a pipe a test writes, and a limit on each
// sleep. Counts its turns, and records what each dispatch saw and on which thread.
class PipeSource : public PollSource {
public:
    PipeSource() {
        int fds[2];
        // Non-blocking, so the read loop in dispatch() ends when the pipe is empty instead of
        // blocking the loop's thread.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readFd = fds[0];
        writeFd = fds[1];
    }
    ~PipeSource() override {
        ::close(readFd);
        ::close(writeFd);
    }
    // Adds the read end to the set the loop will poll and returns the longest time it may sleep;
    // an empty limit sets no bound. prepares is still equal to dispatches on entry because the
    // previous turn has to be complete.
    std::optional<Duration> prepare(std::vector<pollfd>& fds) override {
        EXPECT_EQ(prepares, dispatches) << "every prepare is followed by its dispatch";
        fds.push_back({readFd, POLLIN, 0});
        prepares.fetch_add(1);
        return limit;
    }
    // Called after a sleep that ended for another reason too, so onReadable depends on POLLIN
    // while onDispatch runs regardless.
    void dispatch(std::span<const pollfd> fds) override {
        ++dispatches;
        ASSERT_EQ(fds.size(), 1u) << "the loop's own descriptor is not the source's";
        EXPECT_EQ(fds[0].fd, readFd);
        if (fds[0].revents & POLLIN) {
            char c;
            // Empties the pipe: a byte left behind would keep the descriptor readable, and the
            // next poll would return at once.
            while (::read(readFd, &c, 1) == 1) {}
            if (onReadable) onReadable();
        }
        if (onDispatch) onDispatch();
    }
    void write() const { EXPECT_EQ(::write(writeFd, "x", 1), 1); }

    int readFd = -1, writeFd = -1;
    std::optional<Duration> limit;
    // Atomic because other threads wait on it to learn that the loop has reached a sleep;
    // dispatches is touched by the loop's thread and read after the run.
    std::atomic<int> prepares{0};
    int dispatches = 0;
    std::function<void()> onReadable, onDispatch;
};

// The real clock's loop behaves the same whether it sleeps on its condition variable or in a poll.
class RunLoopRealClockTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) loop.setPollSource(&source);
    }
    // Declared before the loop and so destroyed after it: the pointer given to setPollSource()
    // stays valid for the loop's whole life.
    PipeSource source;
    RunLoop loop;
};

INSTANTIATE_TEST_SUITE_P(Waits, RunLoopRealClockTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Poll" : "ConditionVariable"; });

TEST_P(RunLoopRealClockTest, RunWakesForPostsFromOtherThreadsAndStops) {
    std::vector<int> got;
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) loop.post([&, i] { got.push_back(i); });
        // Posted last by the same thread, so all 100 closures run before the stop. Being a
        // closure, it cannot take effect before run() has begun.
        loop.post([&] { loop.stop(); });
    });
    loop.run();
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), 99);
}

TEST_P(RunLoopRealClockTest, RunFiresRealTimersWithoutPolling) {
    int fired = 0;
    auto t = Timer::every(1ms, [&] {
        if (++fired == 3) loop.stop();
    }, loop);
    loop.run();
    EXPECT_EQ(fired, 3);
    if (GetParam()) {
        // Three firings need only a few sleeps, so 12 leaves room for extra turns, while a loop
        // spinning through three milliseconds would go far past it.
        EXPECT_LE(source.prepares.load(), 12) << "it slept until each timer";
    }
}

TEST_P(RunLoopRealClockTest, AStopFromATimerEndsTheRunBeforeTheNextDueTimer) {
    bool second = false;
    // Both are due at once and this one was made first, so the stop comes while the second is
    // already due. The stop must hold it back without discarding it.
    loop.postAfter(0ms, [&] { loop.stop(); });
    loop.postAfter(0ms, [&] { second = true; });
    loop.run();
    EXPECT_FALSE(second);
    loop.runUntilIdle();
    EXPECT_TRUE(second) << "it stays due for the next run";
}

TEST_P(RunLoopRealClockTest, StopFromAnotherThreadEndsAnIdleRun) {
    std::atomic<bool> running{false};
    loop.post([&] { running = true; });
    // Waits until a closure has run, and with a poll source until a sleep was prepared, so that
    // stop() meets a run that has started and has nothing left to do.
    std::thread stopper([&] {
        while (!running.load() || (GetParam() && source.prepares.load() < 1)) std::this_thread::yield();
        loop.stop();
    });
    loop.run();
    stopper.join();
    EXPECT_TRUE(running.load());
}

// A post from another thread ends a sleep that nothing else would end.
TEST_P(RunLoopRealClockTest, APostFromAnotherThreadWakesTheSleepingRun) {
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        while (GetParam() && source.prepares.load() < 1) std::this_thread::yield();
        loop.post([&] {
            ran = true;
            loop.stop();
        });
    });
    loop.run();
    poster.join();
    EXPECT_TRUE(ran.load());
    if (GetParam()) {
        EXPECT_LE(source.prepares.load(), 3) << "it slept instead of polling round";
    }
}

TEST(RunLoopPollTest, TheSourceIsDispatchedOnTheLoopsThreadInOrderWithPostedWork) {
    RunLoop loop;
    PipeSource source;
    loop.setPollSource(&source);
    std::vector<std::string> log;
    const auto loopThread = std::this_thread::get_id();
    source.onReadable = [&] {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        log.push_back("readable");
        loop.post([&] {
            log.push_back("posted by the source");
            loop.stop();
        });
    };
    std::thread writer;
    // The writer starts from inside the first closure, so the pipe cannot become readable before
    // "posted first" is logged. The source then posts the closure that stops the run.
    loop.post([&] {
        log.push_back("posted first");
        writer = std::thread([&] { source.write(); });
    });
    loop.run();
    writer.join();
    EXPECT_EQ(log, (std::vector<std::string>{"posted first", "readable", "posted by the source"}));
    EXPECT_EQ(source.prepares.load(), source.dispatches);
}

// The source's own limit ends a sleep with no timer, post or descriptor to end it.
TEST(RunLoopPollTest, TheSourcesLimitEndsTheSleep) {
    RunLoop loop;
    PipeSource source;
    source.limit = 1ms;
    // Nothing writes to the pipe here, so only the 1ms limit can bring each of the three
    // dispatches about.
    source.onDispatch = [&] {
        if (source.dispatches == 3) loop.stop();
    };
    loop.setPollSource(&source);
    loop.run();
    EXPECT_EQ(source.dispatches, 3);
}

// Between turns that had work the source is still polled, so posts that keep coming cannot starve it.
TEST(RunLoopPollTest, WorkThatKeepsComingLeavesTheSourceItsTurn) {
    RunLoop loop;
    PipeSource source;
    loop.setPollSource(&source);
    bool heard = false;
    source.onReadable = [&] { heard = true; };
    // Posts itself again on each run, so the queue holds work until the source is heard. A starved
    // source would keep this test running for ever.
    std::function<void()> again = [&] {
        if (heard) return loop.stop();
        loop.post(again);
    };
    source.write();
    loop.post(again);
    loop.run();
    EXPECT_TRUE(heard);
}

// A wait whose time is already up (a slow predicate used it) still looks at the source once: a caller
// that waits in short slices would otherwise never see its descriptors.
TEST(RunLoopPollTest, AWaitWithNoTimeLeftStillDispatchesTheSource) {
    RunLoop loop;
    PipeSource source;
    loop.setPollSource(&source);
    bool heard = false;
    source.onReadable = [&] { heard = true; };
    source.write();
    // The byte is already in the pipe, but heard turns true only in dispatch(). To return true
    // with 0ms the call must dispatch once and then test the predicate again.
    EXPECT_TRUE(loop.runUntil([&] { return heard; }, 0ms));
    EXPECT_FALSE(loop.runUntil([] { return false; }, 0ms));
    EXPECT_EQ(source.dispatches, 2) << "once a call: it returns once looked at with the time up";
}

// The counterpart of AdvanceRequiresVirtualClock: the refusal comes from setPollSource() itself,
// not from a later wait.
TEST(RunLoopPollTest, AVirtualClocksLoopTakesNoPollSource) {
    RunLoop loop(std::make_shared<VirtualClock>());
    PipeSource source;
    EXPECT_THROW(loop.setPollSource(&source), std::logic_error);
}

TEST_F(RunLoopTest, IsMainThreadOnlyOnTheLoopThread) {
    EXPECT_TRUE(loop().isMainThread());
    // Starts as true so that the check fails unless the other thread really wrote false.
    bool other = true;
    std::thread([&] { other = loop().isMainThread(); }).join();
    EXPECT_FALSE(other);
}

TEST_F(RunLoopTest, FixtureInstallsItsLoopAsMain) {
    EXPECT_EQ(&RunLoop::main(), &loop());
    RunLoop* outer = &RunLoop::main();
    {
        // Installed loops nest: the inner one takes over as main, and its end must bring back the
        // outer loop, not the built-in one.
        ondrel::testing::ScopedMainLoop inner;
        EXPECT_EQ(&RunLoop::main(), &inner.loop());
    }
    EXPECT_EQ(&RunLoop::main(), outer);
}

TEST_F(RunLoopTest, AThrowingClosureLeavesTheRestOfItsBatchQueued) {
    std::vector<int> ran;
    loop().post([&] { ran.push_back(1); });
    loop().post([] { throw std::runtime_error("boom"); });
    loop().post([&] { ran.push_back(3); });
    EXPECT_THROW(runUntilIdle(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The closure that threw is used up, and 3 keeps its place ahead of this later post, which
    // gives 1, 3, 4.
    loop().post([&] { ran.push_back(4); });
    runUntilIdle();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}

TEST_F(RunLoopTest, DestroyingALoopDropsPendingWork) {
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    {
        RunLoop other(std::make_shared<VirtualClock>());
        other.post([token] {});
        other.postAfter(1s, [token] {});
        // Leaves the two closures as the only owners. The check below shows they hold the token
        // before the loop's destruction drops them without running them.
        token.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ondrel::platform::runtime
