/*
 * Checks a channel through a reader task that records what it receives, for the test to inspect
 * afterwards. Where a reader must be waiting first, the test runs the loop until it suspends, then
 * acts on the channel or the task and runs the loop again. The second run is needed because a wake
 * is posted to the loop, not run inside yield, finish or cancel.
 */
#include "platform/runtime/channel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::runtime {
namespace {

using namespace std::chrono_literals;
using ChannelTest = ondrel::testing::MainLoopTest;

struct Reading {
    std::vector<int> values;
    std::string error;
    bool ended = false;
    bool offMainThread = false;
};

// `out` is a reference used across suspensions, so it must outlive the task; `channel` is a copied
// handle to the shared state.
Task<void> readAll(Channel<int> channel, Reading& out) {
    const auto mainThread = std::this_thread::get_id();
    try {
        while (auto value = co_await channel.next()) {
            if (std::this_thread::get_id() != mainThread) out.offMainThread = true;
            out.values.push_back(*value);
        }
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    // Reached after a cancelled wait too, since that yields an empty value and does not throw.
    out.ended = true;
}

TEST_F(ChannelTest, ValuesFromAnotherThreadArriveInOrderOnTheMainLoopThenTheEnd) {
    Channel<int> channel;
    Reading reading;
    auto handle = spawn(readAll(channel, reading));
    runUntilIdle();
    std::thread producer([channel] {
        for (int i = 1; i <= 1000; ++i) channel.yield(i);
        channel.finish();
    });
    // Joining blocks the main thread, so the reader, which resumes on the main loop, finds all
    // 1000 values and the end already buffered.
    producer.join();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return handle.isDone(); }));
    ASSERT_EQ(reading.values.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(reading.values[i], i + 1);
    EXPECT_TRUE(reading.error.empty());
    EXPECT_FALSE(reading.offMainThread);
}

TEST_F(ChannelTest, AnErrorComesAfterTheValuesYieldedBeforeItAndLaterYieldsAreDropped) {
    Channel<int> channel;
    EXPECT_TRUE(channel.yield(1));
    EXPECT_TRUE(channel.yield(2));
    channel.finish(std::make_exception_ptr(std::runtime_error("recogniser failed")));
    EXPECT_FALSE(channel.yield(3));
    channel.finish();  // the first end counts
    Reading reading;
    // The reader never suspends here: it takes 1, then 2, and the third next() finds the buffer
    // empty and rethrows the stored error.
    auto handle = spawn(readAll(channel, reading));
    runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(reading.values, (std::vector<int>{1, 2}));
    EXPECT_EQ(reading.error, "recogniser failed");
}

TEST_F(ChannelTest, AWaitingConsumerWakesForEachYieldAndForTheEnd) {
    Channel<int> channel;
    Reading reading;
    auto handle = spawn(readAll(channel, reading));
    runUntilIdle();
    EXPECT_TRUE(reading.values.empty());
    channel.yield(7);
    runUntilIdle();
    EXPECT_EQ(reading.values, (std::vector<int>{7}));
    EXPECT_FALSE(reading.ended);
    channel.finish();
    runUntilIdle();
    EXPECT_TRUE(reading.ended);
    EXPECT_TRUE(reading.error.empty());
    EXPECT_TRUE(handle.isDone());
}

TEST_F(ChannelTest, CancellingTheConsumerEndsTheChannel) {
    Channel<int> channel;
    Reading reading;
    auto handle = spawn(readAll(channel, reading));
    runUntilIdle();
    handle.cancel();
    runUntilIdle();
    EXPECT_TRUE(reading.ended);
    EXPECT_TRUE(handle.isDone());
    EXPECT_TRUE(channel.isFinished());
    EXPECT_FALSE(channel.yield(1));
}

TEST_F(ChannelTest, AConsumerCancelledAfterItsWaitEndedLeavesTheChannelOpen) {
    Channel<int> channel;
    std::vector<int> got;
    auto handle = spawn([&]() -> Task<void> {
        if (auto v = co_await channel.next()) got.push_back(*v);
        co_await sleepFor(1s);
    });
    runUntilIdle();
    channel.yield(5);
    runUntilIdle();
    // Taking the 5 cleared the channel's cancel callback, and the task now waits in sleepFor, so
    // this cancel does not reach the channel.
    handle.cancel();
    runUntilIdle();
    EXPECT_EQ(got, (std::vector<int>{5}));
    EXPECT_FALSE(channel.isFinished());
}

}  // namespace
}  // namespace ondrel::platform::runtime
