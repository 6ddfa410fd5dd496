#include "platform/system/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/run_loop.h"
#include "platform/system/glib_loop_bridge.h"
#include "testing/support/x_server.h"

namespace ondrel::platform::system {
namespace {

using namespace std::chrono_literals;

// A private session bus per test process.
testing::PrivateProcess& busDaemon(std::string* address = nullptr) {
    static testing::PrivateProcess daemon;
    static std::string started = [] {
        std::string a = daemon.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"});
        setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
        return a;
    }();
    if (address) *address = started;
    return daemon;
}

// The desktop's notification server, as far as the application uses it.
class NotificationServerStandIn {
public:
    explicit NotificationServerStandIn(const std::string& address) {
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        node = g_dbus_node_info_new_for_xml(R"xml(<node><interface name="org.freedesktop.Notifications">
            <method name="Notify">
              <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
              <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
              <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
            </method>
            <method name="CloseNotification"><arg type="u" direction="in"/></method>
            <method name="GetServerInformation">
              <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
            </method>
            </interface></node>)xml", nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<NotificationServerStandIn*>(data);
                if (std::string(method) == "CloseNotification") {
                    guint32 id = 0;
                    g_variant_get(params, "(u)", &id);
                    self->closed.push_back(id);
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                    return;
                }
                if (std::string(method) == "GetServerInformation") {
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
                    return;
                }
                const gchar *app, *icon, *summary, *body;
                guint32 replaces;
                GVariantIter* actions;
                GVariant* hints;
                gint timeout;
                g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
                Shown s{replaces, summary, body, {}};
                const gchar* a;
                while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
                g_variant_iter_free(actions);
                g_variant_unref(hints);
                self->shown.push_back(s);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces ? replaces : ++self->lastId));
            },
            nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                         this, nullptr, nullptr);
        owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<NotificationServerStandIn*>(d)->owned = true; },
                                             nullptr, this, nullptr);
    }
    ~NotificationServerStandIn() {
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus, registration);
        g_dbus_node_info_unref(node);
        // Closed, so the bus forgets the server before the next test looks for one.
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    void emit(const char* signal, GVariant* params) {
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", signal,
                                      params, nullptr);
        g_main_context_wakeup(nullptr);
    }

    struct Shown {
        std::uint32_t replaces;
        std::string summary, body;
        std::vector<std::string> actions;
    };
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint owner = 0, registration = 0;
    bool owned = false;
    std::uint32_t lastId = 0;
    std::vector<Shown> shown;
    std::vector<std::uint32_t> closed;
};

class DesktopNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        busDaemon(&address_);
        ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
        bridge_ = std::make_unique<GlibLoopBridge>(g_main_context_default(), loop_);
    }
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
    EXPECT_EQ(server.shown[2].replaces, 1u) << "the same identifier replaces the one shown";

    server.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
    ASSERT_TRUE(waitFor([&] { return clicked.size() == 1; }));
    EXPECT_EQ(clicked[0].identifier, "import-R2");
    EXPECT_EQ(clicked[0].userInfo.at("session"), "R2");

    server.emit("NotificationClosed", g_variant_new("(uu)", 2u, 2u));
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
    EXPECT_EQ(server.closed, std::vector<std::uint32_t>{1});

    std::vector<std::string> clicked;
    center->onClick = [&](const NotificationRequest& r) { clicked.push_back(r.identifier); };
    server.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
    server.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
    ASSERT_TRUE(waitFor([&] { return !clicked.empty(); }));
    EXPECT_EQ(clicked, std::vector<std::string>{"import-R1"}) << "a removed notification's late click is dropped";
}

TEST_F(DesktopNotifications, WithoutAServerTheErrorComesBack) {
    auto center = NotificationCenter::desktop(loop_);
    ASSERT_TRUE(center);
    std::optional<std::string> error;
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
    center.add({"import-A", "t", "b", {{"session", "A"}}}, nullptr);
    EXPECT_TRUE(center.click("import-A"));
    EXPECT_FALSE(center.click("import-B"));
    EXPECT_EQ(clicked, (std::vector<std::string>{"A"}));
    center.failure = "denied";
    std::optional<std::string> error;
    center.add({"import-C", "t", "b", {}}, [&](std::optional<std::string> e) { error = e; });
    EXPECT_EQ(error, "denied");
    EXPECT_EQ(center.posted.size(), 1u);
    center.removeDelivered("import-A");
    EXPECT_TRUE(center.posted.empty());
    EXPECT_EQ(center.removed, std::vector<std::string>{"import-A"});
    EXPECT_FALSE(center.click("import-A"));
}

}  // namespace
}  // namespace ondrel::platform::system
