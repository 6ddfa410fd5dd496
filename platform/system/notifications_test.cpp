#include "platform/system/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/run_loop.h"
#include "platform/system/glib_loop_bridge.h"
#include "testing/support/desktop_stand_ins.h"
#include "testing/support/x_server.h"

namespace ondrel::platform::system {
namespace {

using namespace std::chrono_literals;

using testing::NotificationServerStandIn;

class DesktopNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        address_ = testing::sharedBusAddress();
        ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
        bridge_ = std::make_unique<GlibLoopBridge>(g_main_context_default(), loop_);
    }
    // The bridge refers to loop_, so it is taken down first; the loop then runs whatever was
    // already queued.
    void TearDown() override {
        bridge_.reset();
        loop_.runUntilIdle();
    }
    bool waitFor(const std::function<bool()>& done) { return testing::waitForServer(loop_, done); }

    std::string address_;
    runtime::RunLoop loop_;
    std::unique_ptr<GlibLoopBridge> bridge_;
};

TEST_F(DesktopNotifications, ANotificationIsShownReplacedAndItsClickComesBack) {
    NotificationServerStandIn server(address_);
    ASSERT_TRUE(waitFor([&] { return server.owned; }));
    auto center = NotificationCenter::desktop(loop_);
    ASSERT_TRUE(center);
    std::optional<bool> granted;
    center->requestAuthorization([&](bool g) { granted = g; });
    ASSERT_TRUE(waitFor([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);

    std::vector<NotificationRequest> clicked;
    center->onClick = [&](const NotificationRequest& r) { clicked.push_back(r); };
    int completions = 0;
    // Starts with a value so that the later comparison with nullopt proves the callback really
    // overwrote it.
    std::optional<std::string> lastError = "unset";
    auto done = [&](std::optional<std::string> e) {
        ++completions;
        lastError = e;
    };
    center->add({"import-R1", "会议 转好了", "3 分钟 · 12 句", {{"session", "R1"}}}, done);
    center->add({"import-R2", "Other", "body", {{"session", "R2"}}}, done);
    ASSERT_TRUE(waitFor([&] { return completions == 2; }));
    EXPECT_EQ(lastError, std::nullopt);
    ASSERT_EQ(server.shown.size(), 2u);
    EXPECT_EQ(server.shown[0].summary, "会议 转好了");
    EXPECT_EQ(server.shown[0].body, "3 分钟 · 12 句");
    EXPECT_EQ(server.shown[0].actions, (std::vector<std::string>{"default", ""}));
    EXPECT_EQ(server.shown[0].replaces, 0u);

    center->add({"import-R1", "again", "", {{"session", "R1"}}}, done);
    ASSERT_TRUE(waitFor([&] { return completions == 3; }));
    // shown[2] is the third Notify call. It names id 1, the id import-R1 received from the first
    // call.
    EXPECT_EQ(server.shown[2].replaces, 1u) << "the same identifier replaces the one shown";

    // Id 2 belongs to import-R2, so the click must return that request along with its userInfo.
    server.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
    ASSERT_TRUE(waitFor([&] { return clicked.size() == 1; }));
    EXPECT_EQ(clicked[0].identifier, "import-R2");
    EXPECT_EQ(clicked[0].userInfo.at("session"), "R2");

    server.emit("NotificationClosed", g_variant_new("(uu)", 2u, 2u));
    // This click comes after the close and must vanish. The click on id 1 follows it on the same
    // connection, so once that one has arrived the dropped one has been handled too. It also shows
    // that id 1 still leads to import-R1 after the replacement.
    server.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
    server.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
    ASSERT_TRUE(waitFor([&] { return clicked.size() == 2; }));
    EXPECT_EQ(clicked[1].identifier, "import-R1") << "a closed notification's late action is dropped";
}

TEST_F(DesktopNotifications, RemovingTakesDownEveryShownOneOfTheIdentifier) {
    NotificationServerStandIn server(address_);
    ASSERT_TRUE(waitFor([&] { return server.owned; }));
    auto center = NotificationCenter::desktop(loop_);
    int completions = 0;
    auto done = [&](std::optional<std::string>) { ++completions; };
    center->add({"update", "Ondrel有新版本 2.0", "", {{"update", "2.0"}}}, done);
    center->add({"import-R1", "t", "", {}}, done);
    ASSERT_TRUE(waitFor([&] { return completions == 2; }));

    center->removeDelivered("update");
    center->removeDelivered("update");  // already down: nothing more is asked
    center->removeDelivered("never-shown");
    center->add({"probe", "t", "", {}}, done);  // answered after the closes before it
    ASSERT_TRUE(waitFor([&] { return completions == 3; }));
    // A single close for id 1 shows that the repeated removal and the unknown identifier sent
    // nothing to the server.
    EXPECT_EQ(server.closed, std::vector<std::uint32_t>{1});

    std::vector<std::string> clicked;
    center->onClick = [&](const NotificationRequest& r) { clicked.push_back(r.identifier); };
    // The removed notification is clicked first. If its click were still delivered, it would be
    // ahead of import-R1 in the list and the comparison would fail.
    server.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
    server.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
    ASSERT_TRUE(waitFor([&] { return !clicked.empty(); }));
    EXPECT_EQ(clicked, std::vector<std::string>{"import-R1"}) << "a removed notification's late click is dropped";
}

TEST_F(DesktopNotifications, WithoutAServerTheErrorComesBack) {
    auto center = NotificationCenter::desktop(loop_);
    ASSERT_TRUE(center);
    std::optional<std::string> error;
    // A separate flag is needed because an empty error would also mean success.
    bool finished = false;
    center->add({"import-X", "t", "b", {}}, [&](std::optional<std::string> e) {
        error = e;
        finished = true;
    });
    ASSERT_TRUE(waitFor([&] { return finished; }));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("org.freedesktop.Notifications"), std::string::npos) << *error;
    std::optional<bool> granted;
    center->requestAuthorization([&](bool g) { granted = g; });
    ASSERT_TRUE(waitFor([&] { return granted.has_value(); }));
    EXPECT_FALSE(*granted);
}

TEST(SimulatedNotifications, RecordsAndClicks) {
    SimulatedNotificationCenter center;
    std::vector<std::string> clicked;
    center.onClick = [&](const NotificationRequest& r) { clicked.push_back(r.userInfo.at("session")); };
    // A null completion is allowed. The simulated center calls back before add returns, so this
    // test needs no loop.
    center.add({"import-A", "t", "b", {{"session", "A"}}}, nullptr);
    EXPECT_TRUE(center.click("import-A"));
    EXPECT_FALSE(center.click("import-B"));
    EXPECT_EQ(clicked, (std::vector<std::string>{"A"}));
    center.failure = "denied";
    std::optional<std::string> error;
    center.add({"import-C", "t", "b", {}}, [&](std::optional<std::string> e) { error = e; });
    EXPECT_EQ(error, "denied");
    // The failed add reported its error and was not recorded, which leaves only import-A.
    EXPECT_EQ(center.posted.size(), 1u);
    center.removeDelivered("import-A");
    EXPECT_TRUE(center.posted.empty());
    EXPECT_EQ(center.removed, std::vector<std::string>{"import-A"});
    EXPECT_FALSE(center.click("import-A"));
}

}  // namespace
}  // namespace ondrel::platform::system
