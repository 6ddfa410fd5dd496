/*
 * Runs PathMonitor against a simulated path and against the machine's own interfaces, and checks
 * the pathSatisfied rule on hand-made lists. The monitor's handler appends to an Updates under its
 * mutex, while the test thread blocks in waitFor until enough values have come. Each Updates is
 * declared before its monitor, because the handler keeps a pointer to it and the monitor has to be
 * destroyed first.
 */
#include "platform/net/path_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ondrel::platform::net {
namespace {

using namespace std::chrono_literals;

// Collects the updates a monitor reports, from whatever thread they come.
struct Updates {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<bool> values;
    std::vector<std::thread::id> threads;

    PathMonitor::Handler handler() {
        return [this](bool satisfied) {
            std::lock_guard lock(mutex);
            values.push_back(satisfied);
            threads.push_back(std::this_thread::get_id());
            arrived.notify_all();
        };
    }
    // `count` is the total since the start, not the number of new updates, so values that came
    // before the call count too. The 10 s only bound a failing run.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return values.size() >= count; });
    }
    std::vector<bool> snapshot() {
        std::lock_guard lock(mutex);
        return values;
    }
};

TEST(PathMonitorTest, ReportsTheStateAtStartAndThenOnlyItsChanges) {
    auto path = std::make_shared<SimulatedPath>(true);
    Updates updates;
    PathMonitor monitor(path);
    monitor.start("ondrel.network", updates.handler());
    ASSERT_TRUE(updates.waitFor(1));
    path->set(true);  // no change
    path->set(false);
    // The source's callback carries no state, so a quick false-then-true could be read as no
    // change at all. Waiting here makes sure the false is seen before the path turns on again.
    ASSERT_TRUE(updates.waitFor(2));
    path->set(false);
    path->set(true);
    ASSERT_TRUE(updates.waitFor(3));
    EXPECT_EQ(updates.snapshot(), (std::vector<bool>{true, false, true}));
    // Every update came from the monitor's own queue, never from the thread that changed the path.
    std::lock_guard lock(updates.mutex);
    for (auto id : updates.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(PathMonitorTest, CancellingEndsTheUpdates) {
    auto path = std::make_shared<SimulatedPath>(false);
    Updates updates;
    {
        PathMonitor monitor(path);
        monitor.start("ondrel.network", updates.handler());
        ASSERT_TRUE(updates.waitFor(1));
        monitor.cancel();
        // The path started unsatisfied, so this is a real change: a monitor still listening would
        // add a second value.
        path->set(true);
    }
    // By now the monitor is destroyed, and the source has outlived it.
    path->set(false);
    EXPECT_EQ(updates.snapshot(), (std::vector<bool>{false}));
}

TEST(PathMonitorTest, APathNeedsAnInterfaceUpWithAUsableAddressBesidesLoopback) {
    struct Case {
        std::vector<InterfaceState> interfaces;
        bool satisfied;
    };
    const Case cases[] = {
        {{}, false},
        {{{"lo", true, true, true}}, false},
        {{{"lo", true, true, true}, {"eth0", false, false, true}}, false},  // down
        {{{"eth0", true, false, false}}, false},                             // no address, or link-local only
        {{{"lo", true, true, true}, {"wlan0", true, false, true}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(pathSatisfied(c.interfaces), c.satisfied) << c.interfaces.size();
}

TEST(PathMonitorTest, TheSystemSourceReportsWhatTheInterfacesSay) {
    auto source = systemPathSource();
    Updates updates;
    PathMonitor monitor(source);
    monitor.start("ondrel.network", updates.handler());
    ASSERT_TRUE(updates.waitFor(1));
    EXPECT_EQ(updates.snapshot().front(), source->satisfied());
    monitor.cancel();  // joins the netlink reader
}

}  // namespace
}  // namespace ondrel::platform::net
