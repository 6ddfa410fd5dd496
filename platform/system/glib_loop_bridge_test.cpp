#include "platform/system/glib_loop_bridge.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {
namespace {

using namespace std::chrono_literals;

// A callback for a GLib source, run once.
using Callback = std::function<void()>;
gboolean runOnce(gpointer data) {
    (*static_cast<Callback*>(data))();
    return G_SOURCE_REMOVE;
}
void freeCallback(gpointer data) { delete static_cast<Callback*>(data); }

void attach(GSource* source, GMainContext* context, Callback fn) {
    g_source_set_callback(source, runOnce, new Callback(std::move(fn)), freeCallback);
    g_source_attach(source, context);
    g_source_unref(source);
}
void addTimeout(GMainContext* context, guint ms, Callback fn) { attach(g_timeout_source_new(ms), context, std::move(fn)); }
void addIdle(GMainContext* context, Callback fn) { attach(g_idle_source_new(), context, std::move(fn)); }
void addReadable(GMainContext* context, int fd, Callback fn) {
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                              (*static_cast<Callback*>(data))();
                              return G_SOURCE_REMOVE;
                          }),
                          new Callback(std::move(fn)), freeCallback);
    g_source_attach(source, context);
    g_source_unref(source);
}

// A context of the test's own, run by a loop on the real clock (the loop's thread polls it) or on a virtual
// one (a helper thread does).
class GlibLoopBridgeTest : public ::testing::TestWithParam<bool> {
protected:
    GlibLoopBridgeTest()
        : loop(GetParam() ? std::shared_ptr<runtime::Clock>(runtime::SystemClock::shared())
                         : std::make_shared<runtime::VirtualClock>()) {}
    void SetUp() override {
        context = g_main_context_new();
        bridge = std::make_unique<GlibLoopBridge>(context, loop);
    }
    void TearDown() override {
        bridge.reset();
        loop.runUntilIdle();
        g_main_context_unref(context);
    }
    bool realClock() const { return GetParam(); }

    runtime::RunLoop loop;
    GMainContext* context = nullptr;
    std::unique_ptr<GlibLoopBridge> bridge;
    const std::thread::id loopThread = std::this_thread::get_id();
};

INSTANTIATE_TEST_SUITE_P(Clocks, GlibLoopBridgeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Real" : "Virtual"; });

// A timeout, then a descriptor another thread makes readable: each runs on the loop's thread, after the
// work posted before it and before the work it posts.
TEST_P(GlibLoopBridgeTest, ATimeoutAndADescriptorFireOnTheLoopsThreadInOrderWithPostedWork) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::vector<std::string> log;
    std::thread writer;
    addReadable(context, pipeFds[0], [&] {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        log.push_back("readable");
        loop.post([&] {
            log.push_back("posted by the descriptor");
            loop.stop();
        });
    });
    addTimeout(context, 5, [&] {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        log.push_back("timeout");
        loop.post([&] { log.push_back("posted by the timeout"); });
        writer = std::thread([&] { EXPECT_EQ(::write(pipeFds[1], "x", 1), 1); });
    });
    if (!realClock()) g_main_context_wakeup(context);
    loop.post([&] { log.push_back("posted first"); });
    loop.run();
    writer.join();
    EXPECT_EQ(log, (std::vector<std::string>{"posted first", "timeout", "posted by the timeout", "readable",
                                             "posted by the descriptor"}));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// GLib wakes the context itself for a source another thread adds.
TEST_P(GlibLoopBridgeTest, ASourceAddedByAnotherThreadRunsOnTheLoopsThread) {
    std::atomic<bool> ran{false};
    std::thread adder([&] {
        addIdle(context, [&] {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            ran = true;
        });
    });
    EXPECT_TRUE(loop.runUntil([&] { return ran.load(); }, 30s));
    adder.join();
}

// On the real clock the loop's own thread adds sources with no wake-up: they are in its next wait.
TEST(GlibLoopBridgeRealClockTest, SourcesTheLoopsThreadAddsNeedNoWakeUp) {
    runtime::RunLoop loop;
    GMainContext* context = g_main_context_new();
    {
        GlibLoopBridge bridge(context, loop);
        std::vector<std::string> log;
        loop.post([&] {
            addTimeout(context, 1, [&] {
                log.push_back("timeout");
                loop.stop();
            });
            addIdle(context, [&] { log.push_back("idle"); });
        });
        loop.run();
        EXPECT_EQ(log, (std::vector<std::string>{"idle", "timeout"}));
    }
    g_main_context_unref(context);
}

// A stop from another thread ends a run asleep in the context's poll.
TEST_P(GlibLoopBridgeTest, StopFromAnotherThreadEndsARunWaitingOnTheContext) {
    std::thread stopper;
    addIdle(context, [&] {
        stopper = std::thread([&] { loop.stop(); });
    });
    if (!realClock()) g_main_context_wakeup(context);
    loop.run();
    stopper.join();
}

}  // namespace
}  // namespace ondrel::platform::system
