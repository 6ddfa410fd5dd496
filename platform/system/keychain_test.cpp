/*
 * Checks the in-memory store with direct calls, and the desktop store against session buses
 * started for the tests. For availability, each row of a table starts its own dbus-daemon or none,
 * points the environment at it and compares the answer with the row's. The environment has to be
 * in place before the keychain is asked, since the bus address is read at that moment. The
 * dismissed prompt is tried in a child process, where one thread waits in the store call while
 * another dismisses the prompt.
 */
#include "platform/system/keychain.h"

#include "testing/support/scoped_env.h"
#include "testing/support/secret_service_stand_in.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/support/x_server.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ondrel::platform::system {
namespace {

TEST(SimulatedKeychain, StoresReadsAndRemovesPerServiceAndAccount) {
    SimulatedKeychain k;
    EXPECT_FALSE(k.exists("app.ai", "dora"));
    ASSERT_TRUE(k.store("app.ai", "dora", "secret"));
    EXPECT_TRUE(k.exists("app.ai", "dora"));
    EXPECT_EQ(k.read("app.ai", "dora"), "secret");
    // Service and account form one key, so a match on one half alone finds nothing.
    EXPECT_FALSE(k.read("app.ai", "other"));
    EXPECT_FALSE(k.read("other.ai", "dora"));
    EXPECT_TRUE(k.remove("app.ai", "dora"));
    EXPECT_TRUE(k.remove("app.ai", "dora"));  // absent is fine
    EXPECT_FALSE(k.exists("app.ai", "dora"));
}

TEST(SimulatedKeychain, UnavailableStoreFailsEveryOperation) {
    SimulatedKeychain k;
    ASSERT_TRUE(k.store("s", "a", "x"));
    // The switch refuses calls without touching the items: neither the store of "y" nor the
    // removal takes effect, so "x" is read again once it is off.
    k.unavailable = true;
    EXPECT_FALSE(k.available());
    EXPECT_FALSE(k.exists("s", "a"));
    EXPECT_FALSE(k.read("s", "a"));
    EXPECT_FALSE(k.store("s", "a", "y"));
    EXPECT_FALSE(k.remove("s", "a"));
    k.unavailable = false;
    EXPECT_EQ(k.read("s", "a"), "x");
}

// A private session bus of its own (dbus-daemon), listening at `listen`, that can start the services named.
class PrivateBus {
public:
    PrivateBus(const std::filesystem::path& folder, const std::string& listen, std::vector<std::string> startable)
        : services_(folder / "services") {
        // Makes `folder` as well, which bus.conf and bus.log need below.
        std::filesystem::create_directories(services_);
        // The bus lists a name as startable from its file alone. The command need not work,
        // because available() reads the list and never starts the service.
        for (const auto& name : startable)
            std::ofstream(services_ / (name + ".service")) << "[D-BUS Service]\nName=" << name << "\nExec=/bin/false\n";
        auto config = folder / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>" << listen << "</listen><servicedir>"
                              << services_.string()
                              << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>";
        // Carries the address the daemon prints. When the pipe or the spawn fails, address() stays
        // empty, which is how a caller learns of it.
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string log = (folder / "bus.log").string();  // its complaints stay out of the test output
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string configArg = "--config-file=" + config.string();
        // With --nofork the daemon stays the process that was spawned, so pid_ is the one to
        // signal and reap.
        char* argv[] = {const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"),
                        const_cast<char*>("--print-address"), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's writing end is closed by now, so a daemon that exits without printing ends
        // the loop at end of file instead of blocking it. The address is the text before the first
        // newline.
        char c;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
    }
    ~PrivateBus() {
        if (owner_) g_object_unref(owner_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

    // Takes `name` on a connection held for the bus's life.
    bool own(const std::string& name) {
        // The bus takes a name back when its owner's connection closes, so the connection is kept
        // in owner_ until the destructor.
        owner_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!owner_) return false;
        GVariant* reply = g_dbus_connection_call_sync(owner_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1;  // primary owner
    }

private:
    std::filesystem::path services_;
    // Stays -1 without a daemon. The destructor's test for a positive value matters: kill() with
    // -1 would signal every process the user may signal.
    pid_t pid_ = -1;
    std::string address_;
    GDBusConnection* owner_ = nullptr;
};

// A plain bus still offers one startable name, org.example.other, so the check has to look for the
// right name and not just for any.
enum class Bus { none, plain, activatable, owned };

struct AvailabilityCase {
    const char* name;
    Bus bus;
    bool viaRuntimeFolder;  // no bus address: the socket "bus" in XDG_RUNTIME_DIR
    bool expected;
};

class SecretServiceAvailability : public testing::TempDirTest,
                                  public ::testing::WithParamInterface<AvailabilityCase> {};

TEST_P(SecretServiceAvailability, FollowsTheSessionBus) {
    const auto& c = GetParam();
    auto runtime = dirs.root() / "runtime";
    std::filesystem::create_directories(runtime);
    // Declared before the environment guards, so it is destroyed after them.
    std::optional<PrivateBus> bus;
    if (c.bus != Bus::none) {
        // The runtime folder case needs the socket at a fixed path, runtime/bus, where the
        // keychain looks. Otherwise the daemon picks a socket name in the test's folder and prints
        // it.
        bus.emplace(dirs.root() / "bus",
                    c.viaRuntimeFolder ? "unix:path=" + (runtime / "bus").string() : "unix:dir=" + dirs.root().string(),
                    std::vector<std::string>{c.bus == Bus::activatable ? "org.freedesktop.secrets" : "org.example.other"});
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        if (c.bus == Bus::owned) {
            ASSERT_TRUE(bus->own("org.freedesktop.secrets"));
        }
    }
    std::string address = bus && !c.viaRuntimeFolder ? bus->address() : "";
    ondrel::testing::ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", address.empty() ? nullptr : address.c_str());
    // Set in every case, so that the bus of the desktop running the tests is not found through its
    // own runtime folder.
    ondrel::testing::ScopedEnv runtimeFolder("XDG_RUNTIME_DIR", runtime.c_str());
    ondrel::testing::ScopedEnv display("DISPLAY", nullptr);  // nothing to launch a bus for
    // This also needs libsecret to load, so rows expecting true fail on a machine without it.
    EXPECT_EQ(Keychain::system()->available(), c.expected);
}

// StartableService, for example, has no owner for the name, so the first bus query says no and the
// list of startable names gives the true.
INSTANTIATE_TEST_SUITE_P(Buses, SecretServiceAvailability,
                         ::testing::Values(AvailabilityCase{"NoBus", Bus::none, false, false},
                                           AvailabilityCase{"BusWithoutService", Bus::plain, false, false},
                                           AvailabilityCase{"StartableService", Bus::activatable, false, true},
                                           AvailabilityCase{"RunningService", Bus::owned, false, true},
                                           AvailabilityCase{"RuntimeFolderBus", Bus::owned, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new installation's secret service asks for a keyring's password before it stores anything: a store whose
// prompt the user dismisses fails, and does not wait for ever. libsecret keeps its bus for the process: a
// process of its own.
TEST(SecretServiceKeychain, AStoreWhosePromptIsDismissedFails) {
    // The threadsafe style runs the test binary anew for the child, so it does not inherit bus
    // connections or threads from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Gives the child's exit code. Failures are counted and printed here, because expectations
    // that fail in the child would not reach the parent's results.
    auto check = []() -> int {
        int failures = 0;
        auto expect = [&](bool ok, const char* what) {
            if (!ok) std::fprintf(stderr, "failed: %s\n", what), ++failures;
        };
        ondrel::testing::PrivateBus bus;
        ondrel::testing::SecretServiceStandIn secrets(bus.address(), std::chrono::seconds(30));
        expect(secrets.running(), "the stand-in runs");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        auto keychain = Keychain::system();
        expect(keychain->available(), "the service is on the bus");
        expect(!keychain->read("Ondrel Test", "account"), "nothing is found");

        // Shared with the thread, which may outlive this function when the store never returns.
        auto stored = std::make_shared<std::promise<bool>>();
        auto answer = stored->get_future();
        // Detached, since joining a stuck store would hang the test.
        std::thread([stored, keychain] { stored->set_value(keychain->store("Ondrel Test", "account", "secret")); }).detach();
        // One deadline covers both waits: if the prompt takes 5 seconds to open, 15 are left for
        // the answer.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        expect(secrets.waitForPrompt(std::chrono::seconds(20)), "the store opens the service's prompt");
        // A zero wait only polls: a timeout means the store has not returned yet.
        expect(answer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout, "and waits for it");
        secrets.dismiss();
        if (answer.wait_until(bound) != std::future_status::ready) {
            std::fprintf(stderr, "failed: the store still waits after its prompt was dismissed\n");
            return 1;  // its thread is left stuck in the call
        }
        // Reached only with the answer ready, so get() does not block.
        expect(!answer.get(), "the store fails");
        return failures == 0 ? 0 : 1;
    };
    EXPECT_EXIT(std::exit(check()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ondrel::platform::system
