// A private X server (Xvfb) and, on request, a private D-Bus session bus for the desktop backends' tests.
// The server picks a free display number itself (-displayfd), so tests may run in parallel. While the
// object lives, DISPLAY (and DBUS_SESSION_BUS_ADDRESS) point at them; the user's own session is never used.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/run_loop.h"

extern char** environ;

namespace ondrel::testing {

class PrivateProcess {
public:
    PrivateProcess() = default;
    PrivateProcess(const PrivateProcess&) = delete;
    PrivateProcess& operator=(const PrivateProcess&) = delete;
    ~PrivateProcess() { stop(); }

    // Starts `args` with a pipe whose descriptor replaces "{fd}" in them and returns the first line the
    // program writes there; empty on failure.
    std::string start(std::vector<std::string> args, int timeoutMs = 20000) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {};
        const bool started = spawn(std::move(args), fds[1]);
        close(fds[1]);
        if (!started) {
            close(fds[0]);
            return {};
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, timeoutMs) == 1) {
            char buf[256];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, size_t(n));
        }
        close(fds[0]);
        if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
        else line.clear();
        if (line.empty()) stop();
        return line;
    }

    // Starts `args`, which tell nothing back; false when the program could not be started.
    bool run(std::vector<std::string> args) { return spawn(std::move(args), -1); }

    // Ends the program and everything in its process group (services a bus activated outlive the bus).
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    // With `pipeEnd` the program's descriptor 200 is that end, which "{fd}" in `args` names.
    bool spawn(std::vector<std::string> args, int pipeEnd) {
        // The child's end keeps its number but loses close-on-exec in the child only.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int childFd = 200;
        if (pipeEnd >= 0) posix_spawn_file_actions_adddup2(&actions, pipeEnd, childFd);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            posix_spawn_file_actions_adddup2(&actions, devnull, 1);
            posix_spawn_file_actions_adddup2(&actions, devnull, 2);
        }
        for (auto& a : args)
            if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(childFd));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A process group of its own: what the program starts (a bus activates services) is ended with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        int rc = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (devnull >= 0) close(devnull);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    pid_t pid_ = -1;
};

// Turns `loop` until `done` holds: a server answers in its own time, so this looks again whenever work
// ran and at least every few milliseconds, up to `limit`.
inline bool waitForServer(platform::runtime::RunLoop& loop, const std::function<bool()>& done,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
        if (loop.runUntil(done, std::chrono::milliseconds(20))) return true;
    return done();
}

// A private D-Bus session bus (dbus-daemon) while the object lives; its address is empty when it did not start.
class PrivateBus {
public:
    PrivateBus() : address_(daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"})) {}
    const std::string& address() const { return address_; }

private:
    PrivateProcess daemon_;
    std::string address_;
};

// The test process's one private bus, which DBUS_SESSION_BUS_ADDRESS names from the first call on.
inline const std::string& sharedBusAddress() {
    static PrivateBus bus;
    static const bool named = !bus.address().empty() && setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
    (void)named;
    return bus.address();
}

class XServer {
public:
    explicit XServer(bool withSessionBus = false) {
        std::string number = xvfb_.start({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                          "-noreset", "+extension", "XInputExtension", "+extension", "XTEST"});
        if (number.empty()) return;
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        // The desktop backend speaks X11 here, whatever session the test was started from.
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        // Scale factors come from the desktop's settings (none here: 1), as on a user's desktop.
        unsetenv("GDK_SCALE");
        unsetenv("GDK_DPI_SCALE");
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
        if (withSessionBus) {
            bus_.emplace();
            if (!bus_->address().empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        } else {
            // No bus: nothing in the backend may reach the user's session bus.
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ondrel-test-bus", 1);
        }
    }

    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& busAddress() const {
        static const std::string none;
        return bus_ ? bus_->address() : none;
    }

private:
    PrivateProcess xvfb_;
    std::optional<PrivateBus> bus_;
    std::string display_;
};

// The test process's one X server: GTK opens its display once. The first call decides whether it comes
// with a session bus.
inline XServer& sharedXServer(bool withSessionBus = false) {
    static XServer server(withSessionBus);
    return server;
}

}  // namespace ondrel::testing
