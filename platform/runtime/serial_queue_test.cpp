/*
 * Checks a single-worker queue for order, mutual exclusion, passing of results and shutdown. The
 * closures write to plain variables without locks; the test thread reads those only after drain()
 * has seen the queue empty and idle. The last two tests cover destruction from outside, which
 * joins the worker, and from the queue's own work, which cannot.
 */
#include "platform/runtime/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ondrel::platform::runtime {
namespace {

TEST(SerialQueueTest, RunsWorkInSubmissionOrderOnOneOtherThread) {
    SerialQueue queue("test.order");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    queue.drain();
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    for (auto id : threads) ASSERT_EQ(id, threads.front());
}

TEST(SerialQueueTest, WorkFromManyThreadsNeverOverlaps) {
    SerialQueue queue("test.overlap");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int counter = 0;  // unsynchronised on purpose: the queue serialises access (TSan checks it)
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                queue.async([&] {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another closure was still inside.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    ++counter;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // Joined before the drain, because drain() can return at a moment when the queue is empty
    // though producers are still adding to it.
    for (auto& p : producers) p.join();
    queue.drain();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, 1600);
}

TEST(SerialQueueTest, SyncReturnsResultsRethrowsAndRunsInlineOnItsOwnThread) {
    SerialQueue queue("test.sync");
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
    // The explicit int return type matters: a lambda that only throws would deduce void and miss
    // the path that stores a result.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    // A nested sync from the queue's own work would deadlock if it queued itself.
    const int nested = queue.sync([&] { return queue.sync([&] { return queue.isCurrent() ? 1 : 0; }); });
    EXPECT_EQ(nested, 1);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, DestructionFinishesQueuedWork) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        SerialQueue queue("test.finish");
        // Gives the destructor a better chance of finding the 100 increments still queued.
        queue.async([] { std::this_thread::yield(); });
        for (int i = 0; i < 100; ++i) queue.async([ran] { ran->fetch_add(1); });
    }
    EXPECT_EQ(ran->load(), 100);
}

TEST(SerialQueueTest, LastOwnerReleasedByItsOwnWorkFinishesTheQueueSafely) {
    struct Engine {
        SerialQueue queue{"test.self"};
    };
    auto engine = std::make_shared<Engine>();
    std::promise<void> finished;
    auto done = finished.get_future();
    std::atomic<int> after{0};
    auto* queue = &engine->queue;
    std::promise<void> release;
    // Shared because std::function needs a copyable closure, and a plain future can only be moved.
    auto released = release.get_future().share();
    // Waits until the test has dropped its own reference, then drops the last one. The queue is
    // thereby destroyed on its own worker, which detaches and still has to run the two closures
    // queued behind this one.
    queue->async([engine, released]() mutable {
        released.wait();
        engine.reset();  // a closure holding the owner is the last to let go
    });
    queue->async([&] { after.fetch_add(1); });
    queue->async([&] { finished.set_value(); });
    engine.reset();
    release.set_value();
    // The detached thread cannot be joined, so the last closure signals its end, and the time
    // limit turns lost work into a failure.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(after.load(), 1);
}

}  // namespace
}  // namespace ondrel::platform::runtime
