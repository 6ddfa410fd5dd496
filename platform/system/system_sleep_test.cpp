#include "platform/system/system_sleep.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "platform/runtime/run_loop.h"
#include "platform/system/glib_loop_bridge.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/x_server.h"

namespace ondrel::platform::system {
namespace {

using namespace std::chrono_literals;

// A private bus standing in for the system bus, one per test process.
const std::string& busAddress() {
    static testing::PrivateBus bus;
    return bus.address();
}

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// logind as far as sleep goes: it owns its name and announces sleeping and waking.
class LogindStandIn {
public:
    // With ownName false it is a peer that sends the same signals without holding the name.
    // `owned` turns true only once GLib's callback has run, so turn the loop until then before
    // relying on the name.
    explicit LogindStandIn(const std::string& address, bool ownName = true) : bus(connect(address)) {
        if (ownName)
            owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<LogindStandIn*>(d)->owned = true; },
                nullptr, this, nullptr);
    }
    ~LogindStandIn() {
        if (owner) g_bus_unown_name(owner);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    void prepareForSleep(bool sleeping) {
        // No destination makes it a broadcast; emitting only queues the message, so the flush
        // pushes it out before returning.
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", gboolean(sleeping)), nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }

    GDBusConnection* bus;
    guint owner = 0;
    bool owned = false;
};

class SleepWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(busAddress().empty()) << "dbus-daemon did not start";
        bridge_ = std::make_unique<GlibLoopBridge>(g_main_context_default(), loop_);
    }
    void TearDown() override {
        // The bridge goes while loop_ still exists, then the loop finishes what was already
        // posted.
        bridge_.reset();
        loop_.runUntilIdle();
    }
    bool waitFor(const std::function<bool()>& done) { return testing::waitForServer(loop_, done); }
    // Lets everything already sent arrive: a round trip through the bus after it.
    void settle(LogindStandIn& sender) {
        bool back = false;
        sender.prepareForSleep(true);  // ignored by the watch, but proves the earlier signals went out
        // The bus handles one connection's messages in order, so the reply to GetId means that the
        // signals sent before it have been routed.
        g_dbus_connection_call(sender.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               +[](GObject*, GAsyncResult*, gpointer d) { *static_cast<bool*>(d) = true; }, &back);
        ASSERT_TRUE(waitFor([&] { return back; }));
        loop_.runUntilIdle();
    }

    runtime::RunLoop loop_;
    std::unique_ptr<GlibLoopBridge> bridge_;
};

TEST_F(SleepWatchTest, OnlyLogindsWakeIsReported) {
    LogindStandIn logind(busAddress());
    ASSERT_TRUE(waitFor([&] { return logind.owned; }));
    int wakes = 0;
    auto watch = SleepWatch::logind(loop_, [&] { ++wakes; }, busAddress());
    ASSERT_TRUE(watch);
    settle(logind);  // the watch's subscription is in place once a later round trip is back

    logind.prepareForSleep(true);
    settle(logind);
    EXPECT_EQ(wakes, 0) << "going to sleep is no wake";

    logind.prepareForSleep(false);
    ASSERT_TRUE(waitFor([&] { return wakes == 1; }));

    // Same path, interface and payload as a real wake; only the sender differs, so the count must
    // stay at 1.
    LogindStandIn impostor(busAddress(), false);
    impostor.prepareForSleep(false);
    settle(impostor);
    settle(logind);
    EXPECT_EQ(wakes, 1) << "a peer that is not logind cannot fake a wake";

    watch.reset();
    logind.prepareForSleep(false);
    settle(logind);
    EXPECT_EQ(wakes, 1) << "nothing after the watch is gone";
}

TEST_F(SleepWatchTest, NoBusGivesNoWatch) {
    // The socket path does not exist, so connecting fails and logind returns null.
    EXPECT_FALSE(SleepWatch::logind(loop_, [] {}, "unix:path=/nonexistent/bus"));
}

TEST(SleepCountingSuspend, OnAVirtualClockItIsThatClocksWait) {
    testing::ScopedMainLoop main;
    bool done = false;
    auto task = runtime::spawn([&]() -> runtime::Task<void> {
        co_await sleepCountingSuspend(15s);
        done = true;
    });
    // Lets the task start and register its wait before the clock moves; 14999 ms then falls 1 ms
    // short of 15 s.
    main.runUntilIdle();
    main.advance(14999ms);
    EXPECT_FALSE(done);
    main.advance(1ms);
    EXPECT_TRUE(done);
}

TEST(SleepCountingSuspend, OnTheRealClockItWaitsOnTheBootClock) {
    runtime::RunLoop loop;
    auto bootNow = [] {
        timespec t{};
        clock_gettime(CLOCK_BOOTTIME, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto start = bootNow();
    // Empty until the wait is over, so it serves both as the finish flag and as the end time.
    std::optional<std::chrono::nanoseconds> ended;
    auto task = runtime::spawn(
        [&]() -> runtime::Task<void> {
            co_await sleepCountingSuspend(30ms);
            ended = bootNow();
        },
        loop);
    ASSERT_TRUE(testing::waitForServer(loop, [&] { return ended.has_value(); }));
    // Only a lower bound: a busy machine may resume the task later.
    EXPECT_GE(*ended - start, 30ms);
}

}  // namespace
}  // namespace ondrel::platform::system
