#include "platform/system/file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/runtime/run_loop.h"
#include "platform/system/glib_loop_bridge.h"
#include "platform/system/local_notifications.h"
#include "testing/support/fake_opener.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/support/x_server.h"

namespace ondrel::platform::system {
namespace {

TEST(FileManager, URIsEncodeEveryByteButTheUnreservedOnes) {
    struct Case {
        const char* path;
        const char* uri;
    };
    const Case cases[] = {
        {"/home/u/a.m4a", "file:///home/u/a.m4a"},
        {"/tmp/会议 #1 %.mp3", "file:///tmp/%E4%BC%9A%E8%AE%AE%20%231%20%25.mp3"},
        {"/r/20261216-100000/", "file:///r/20261216-100000/"},
        {"/a?b&c=d", "file:///a%3Fb%26c%3Dd"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileManager::fileURI(c.path), c.uri) << c.path;
}

TEST(FileManager, FallbackOpensTheFolder) {
    const auto dir = std::filesystem::temp_directory_path();
    EXPECT_EQ(FileManager::fallbackFolder(dir), dir);
    // The file need not exist: a path that is not a directory gives its parent.
    EXPECT_EQ(FileManager::fallbackFolder(dir / "no-such-file.m4a"), dir);
}

TEST(LocalNotifications, ObserversHearPostsOfTheirNameUntilTheyStop) {
    std::vector<double> heard;
    auto sub = LocalNotifications::observe("ondrel.test", [&](const std::any& o) {
        if (auto* d = std::any_cast<double>(&o)) heard.push_back(*d);
    });
    LocalNotifications::post("ondrel.test", 1.5);
    LocalNotifications::post("ondrel.other", 2.0);
    // The right name with the wrong type: any_cast<double> returns null for a string, so nothing
    // is recorded.
    LocalNotifications::post("ondrel.test", std::string("x"));
    sub.cancel();
    LocalNotifications::post("ondrel.test", 3.0);
    EXPECT_EQ(heard, std::vector<double>{1.5});
}

// The file manager's interface on a private session bus.
class FileManagerStandIn {
public:
    explicit FileManagerStandIn(const std::string& address) {
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        node = g_dbus_node_info_new_for_xml(R"xml(<node><interface name="org.freedesktop.FileManager1">
            <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
            </interface></node>)xml", nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FileManagerStandIn*>(data);
                GVariantIter* uris;
                const gchar* startup;
                // "as" allocates an iterator, freed below; "&s" borrows from params, so the
                // strings are copied into shown.
                g_variant_get(params, "(as&s)", &uris, &startup);
                const gchar* u;
                while (g_variant_iter_next(uris, "&s", &u)) self->shown.push_back(u);
                g_variant_iter_free(uris);
                // ShowItems declares no out arguments, so a null value sends the empty reply that
                // completes the caller's request.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // Registered before the name is requested, so that a client finding the name owned also
        // finds the object behind it.
        registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                                         nullptr, nullptr);
        // The name is granted asynchronously: owned turns true once the loop dispatches this
        // callback, and a reveal sent earlier could take the fallback instead.
        owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<FileManagerStandIn*>(d)->owned = true; },
                                             nullptr, this, nullptr);
    }
    // Undoes the constructor's steps in reverse; the connection goes last because the steps before
    // it still use it.
    ~FileManagerStandIn() {
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus, registration);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0, owner = 0;
    bool owned = false;
    std::vector<std::string> shown;
};

class FileManagerOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        address = bus.address();
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        // Set before any reveal, which looks the address up anew for each request and so reaches
        // this test's daemon.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        bridge = std::make_unique<GlibLoopBridge>(g_main_context_default(), loop);
    }
    void TearDown() override {
        // The bridge goes first, so that a cycle it left queued finds its state gone and does
        // nothing when the loop is drained.
        bridge.reset();
        loop.runUntilIdle();
    }
    // Members are destroyed from the bottom up, so the loop outlives the bridge that points to it,
    // and the bus goes last.
    testing::PrivateBus bus;
    std::string address;
    runtime::RunLoop loop;
    std::unique_ptr<GlibLoopBridge> bridge;
    testing::ScopedTempDirs dirs;
    testing::FakeOpener opener{dirs.root() / "bin", 0};
};

// Covers both outcomes with the same path, which need not exist: first a service answers and the
// opener stays unused, then none does and the parent folder is opened.
TEST_F(FileManagerOnTheBus, ShowsTheItemsThroughTheInterfaceElseOpensTheFolder) {
    {
        FileManagerStandIn fm(address);
        ASSERT_TRUE(testing::waitForServer(loop, [&] { return fm.owned; }));
        FileManager::reveal({"/tmp/会议 1/a.m4a"});
        ASSERT_TRUE(testing::waitForServer(loop, [&] { return !fm.shown.empty(); }));
        EXPECT_EQ(fm.shown, std::vector<std::string>{"file:///tmp/%E4%BC%9A%E8%AE%AE%201/a.m4a"});
        EXPECT_FALSE(opener.opened());
    }
    FileManager::reveal({"/tmp/会议 1/a.m4a"});
    ASSERT_TRUE(testing::waitForServer(loop, [&] { return opener.opened().has_value(); }));
    EXPECT_EQ(opener.opened(), "/tmp/会议 1");
}

}  // namespace
}  // namespace ondrel::platform::system
