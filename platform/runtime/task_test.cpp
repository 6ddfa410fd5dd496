/*
 * Checks coroutine tasks on a run loop whose virtual clock the tests move by hand: chains of
 * sleeps, work on a serial queue, cancellation, errors, promises and the freeing of frames. A
 * typical test spawns a body, drives the loop with runUntilIdle or advance, then looks at locals
 * the body wrote through its reference captures. Where another thread takes part, moving the clock
 * isn't enough, so the test waits with loop().runUntil or runTask.
 */
#include "platform/runtime/task.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::runtime {
namespace {

using namespace std::chrono_literals;
using TaskTest = ondrel::testing::MainLoopTest;

// A sleep cut short by cancellation logs "cut" and negates the value, so 7 comes back as -7. `log`
// is used again after the suspension and must outlive the task.
Task<int> answerAfter(Duration d, int value, std::vector<std::string>& log) {
    log.push_back("sleep " + std::to_string(value));
    const bool slept = co_await sleepFor(d);
    log.push_back(std::string(slept ? "woke " : "cut ") + std::to_string(value));
    co_return slept ? value : -value;
}

Task<int> addOnQueue(SerialQueue& queue, int a, int b) {
    const auto mainThread = std::this_thread::get_id();
    auto [sum, onWorker] = co_await onQueue(queue, [=] {
        return std::pair{a + b, std::this_thread::get_id() != mainThread};
    });
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(std::this_thread::get_id(), mainThread) << "must resume on the main loop";
    co_return sum;
}

TEST_F(TaskTest, ChainOfSleepsAndQueueWorkRunsDeterministicallyOnTheVirtualClock) {
    SerialQueue queue("test.chain");
    std::vector<std::string> log;
    int result = 0;
    // Kept in a named local because the coroutine reads its captures through this object on every
    // resumption, long after spawn(chain()) has returned.
    auto chain = [&]() -> Task<void> {
        const int first = co_await answerAfter(1s, 1, log);
        const int second = co_await answerAfter(2s, 2, log);
        result = co_await addOnQueue(queue, first, second);
    };
    auto handle = spawn(chain());
    EXPECT_TRUE(log.empty()) << "spawn starts the task on the loop, not inline";
    runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"sleep 1"}));
    advance(999ms);
    EXPECT_EQ(log.size(), 1u);
    // Completes the 1000 ms of the first sleep. "sleep 2" lands in the same step because the
    // finished task resumes the chain directly, and the chain starts the next one.
    advance(1ms);
    EXPECT_EQ(log, (std::vector<std::string>{"sleep 1", "woke 1", "sleep 2"}));
    advance(2s);
    // The sum 1 + 2 is computed on the queue's own thread, which the virtual clock doesn't
    // control, so this waits for its result to be posted back.
    ASSERT_TRUE(loop().runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(log.back(), "woke 2");
    EXPECT_FALSE(handle.error());
}

TEST_F(TaskTest, CancelWakesAPendingSleepEarlyAndLaterSleepsReturnAtOnce) {
    std::vector<std::string> log;
    bool sawCancelled = false;
    bool secondSleep = true;
    auto body = [&]() -> Task<void> {
        co_await answerAfter(60s, 7, log);
        sawCancelled = isCancelled();
        secondSleep = co_await sleepFor(1s);
    };
    auto handle = spawn(body());
    advance(1s);
    handle.cancel();
    // cancel() only arranges the wake-up; the body goes on when the loop next runs. The clock
    // isn't advanced again, so the 1 s sleep must return without waiting.
    EXPECT_FALSE(handle.isDone());
    runUntilIdle();
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(log, (std::vector<std::string>{"sleep 7", "cut 7"}));
    EXPECT_TRUE(sawCancelled);
    EXPECT_FALSE(secondSleep);
    EXPECT_EQ(loop().pendingTimerCount(), 0u) << "the cancelled sleep's timer must be gone";
}

TEST_F(TaskTest, CancelFromAnotherThreadWakesTheSleeper) {
    bool slept = true;
    auto body = [&]() -> Task<void> { slept = co_await sleepFor(1h); };
    auto handle = spawn(body());
    runUntilIdle();
    // Joined in the same statement, so cancel() has returned before the loop runs again.
    std::thread([&] { handle.cancel(); }).join();
    ASSERT_TRUE(loop().runUntil([&] { return handle.isDone(); }));
    EXPECT_FALSE(slept);
}

TEST_F(TaskTest, SpawningALambdaKeepsItsCapturesAlive) {
    auto shared = std::make_shared<std::string>("kept");
    std::string seen;
    auto handle = spawn([shared, &seen]() -> Task<void> {
        co_await sleepFor(1s);
        seen = *shared;  // reads the closure after the spawning expression ended
    });
    // Leaves the closure held inside the task as the string's only owner.
    shared.reset();
    advance(1s);
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(seen, "kept");
}

TEST_F(TaskTest, ExceptionsPropagateToTheAwaiterAndToTheHandle) {
    auto failing = []() -> Task<int> {
        co_await sleepFor(1ms);
        throw std::runtime_error("boom");
    };
    std::string caught;
    auto body = [&]() -> Task<void> {
        try {
            co_await failing();
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        // A second call makes a fresh Task, since each has a single awaiter. This exception isn't
        // caught, so it ends the body and shows up in handle.error().
        co_await failing();
    };
    auto handle = spawn(body());
    advance(10ms);
    EXPECT_EQ(caught, "boom");
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(handle.error());
}

TEST_F(TaskTest, QueueExceptionsReachTheAwaiter) {
    SerialQueue queue("test.throw");
    auto value = ondrel::testing::runTask([&]() -> Task<std::string> {
        try {
            // The worker stores the exception and await_resume rethrows it on the loop. Without
            // `-> int` the lambda would return void and take the awaiter's other branch.
            co_await onQueue(queue, []() -> int { throw std::invalid_argument("bad"); });
        } catch (const std::invalid_argument& e) {
            co_return std::string(e.what());
        }
        co_return std::string("none");
    }());
    EXPECT_EQ(value, std::optional<std::string>("bad"));
}

TEST_F(TaskTest, DestroyingTheLoopAbandonsSuspendedTasksWithoutLeaking) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    TaskHandle handle;
    {
        ondrel::testing::ScopedMainLoop inner;
        handle = spawn([](std::shared_ptr<int> held) -> Task<void> {
            co_await sleepFor(1h);
            ++*held;
        }(token));
        // From here the coroutine's parameter is the only owner, so `watch` expires exactly when
        // the frame is destroyed.
        token.reset();
        inner.runUntilIdle();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "the task's frames must be destroyed with its loop";
    EXPECT_TRUE(handle.isDone());
}

TEST_F(TaskTest, PromiseResolvedFromAnotherThreadResumesOnTheMainLoop) {
    std::thread worker;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id resumedOn;
    auto result = ondrel::testing::runTask([&]() -> Task<int> {
        int v = co_await makeAwaitable<int>([&](Promise<int> p) {
            // The copy of p in the thread keeps the promise alive after this lambda returns;
            // otherwise the awaiter would get BrokenPromise.
            worker = std::thread([p] { p.resolve(41); });
        });
        resumedOn = std::this_thread::get_id();
        co_return v + 1;
    }());
    worker.join();
    EXPECT_EQ(result, std::optional<int>(42));
    EXPECT_EQ(resumedOn, mainThread);
}

TEST_F(TaskTest, PromiseSettlesOnceAndABrokenOneThrows) {
    auto [promise, future] = makePromise<int>();
    EXPECT_TRUE(promise.resolve(1));
    EXPECT_FALSE(promise.resolve(2));
    EXPECT_FALSE(promise.reject(std::make_exception_ptr(std::runtime_error("late"))));
    auto got = ondrel::testing::runTask([](Future<int> f) -> Task<int> { co_return co_await f; }(std::move(future)));
    EXPECT_EQ(got, std::optional<int>(1));

    // The only Promise dies when the callback returns, before makeAwaitable awaits the future,
    // which therefore is already settled with the error.
    EXPECT_THROW(ondrel::testing::runTask(makeAwaitable<void>([](Promise<void>) { /* drops it */ })),
                 BrokenPromise);
}

TEST_F(TaskTest, ReturnsMoveOnlyAndBracedValues) {
    auto moveOnly = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(5); };
    auto braced = []() -> Task<std::optional<std::string>> { co_return {}; };
    auto body = [&]() -> Task<int> {
        auto p = co_await moveOnly();
        auto none = co_await braced();
        // An optional that wrongly came back filled would give 105 instead of 5.
        co_return *p + (none ? 100 : 0);
    };
    EXPECT_EQ(ondrel::testing::runTask(body()), std::optional<int>(5));
}

TEST_F(TaskTest, UnawaitedTaskNeverRunsAndFreesItsFrame) {
    bool ran = false;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        auto task = [&](std::shared_ptr<int>) -> Task<void> {
            ran = true;
            co_return;
        }(std::move(token));
        // Nothing was posted for this task, so running the loop must not start it; leaving the
        // scope then destroys its suspended frame.
        runUntilIdle();
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ondrel::platform::runtime
