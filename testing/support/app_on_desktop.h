// The real `ondrel` executable on a private desktop, for end-to-end tests and start-up benchmarks: Xvfb, a
// session bus with a status-icon host and a notification server, a temporary home and a debug channel of
// its own (so its log and instance socket are its own). Waits are predicates with real-time deadlines,
// checked whenever the stand-ins' bus traffic ran and at least every 10 ms.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/build_dir.h"
#include "testing/support/desktop_stand_ins.h"
#include "testing/support/x_server.h"

extern char** environ;

namespace ondrel::testing {

class AppOnDesktop {
public:
    using Clock = std::chrono::steady_clock;

    struct XWindow {
        ::Window id = 0;
        std::string title;
        int x = 0, y = 0, width = 0, height = 0;
        bool overrideRedirect = false;
    };

    AppOnDesktop() : x_(true) {
        if (!x_.running() || x_.busAddress().empty()) return;
        watcher_.emplace(x_.busAddress());
        notifications_.emplace(x_.busAddress());
        if (!waitFor([&] { return watcher_->owned && notifications_->owned; }, std::chrono::seconds(20))) return;
        display_ = XOpenDisplay(x_.display().c_str());
        // The application's windows come and go between our requests: a request on one that went fails,
        // which Xlib would otherwise answer by ending this process.
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        char pattern[] = "/tmp/ondrel-desktop-XXXXXX";
        if (!display_ || !mkdtemp(pattern)) return;
        home_ = pattern;
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        channel_ = "desktop-test-" + std::to_string(::getpid());
        logPath_ = "/tmp/ondrel-dev-debug-" + channel_ + ".log";
        std::filesystem::remove(logPath_);
    }
    ~AppOnDesktop() {
        for (auto& [pid, _] : running_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (display_) XCloseDisplay(display_);
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
        if (!logPath_.empty()) std::filesystem::remove(logPath_, ec);
    }
    AppOnDesktop(const AppOnDesktop&) = delete;
    AppOnDesktop& operator=(const AppOnDesktop&) = delete;

    bool ready() const { return display_ && !home_.empty(); }
    Display* display() const { return display_; }
    const std::filesystem::path& home() const { return home_; }
    WatcherStandIn& watcher() { return *watcher_; }
    // The debug channel the application runs on (its log and sockets are named after it).
    const std::string& channel() const { return channel_; }
    // The audio backend the application is started with ("sim" unless told; "pulse" reaches the server
    // PULSE_SERVER names, a private daemon's).
    void useAudio(std::string backend) { audio_ = std::move(backend); }
    // The relay the application calls (a stand-in's loopback address); none answers unless told.
    void useRelay(std::string url) { relay_ = std::move(url); }
    NotificationServerStandIn& notifications() { return *notifications_; }

    // Starts build/bin/ondrel (or `program`, an installed copy) with `args` in the home folder; its output
    // goes to a file there.
    pid_t start(const std::vector<std::string>& args = {}, const std::filesystem::path& program = {}) {
        std::vector<std::string> argv{(program.empty() ? buildDir() / "bin" / "ondrel" : program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> rawArgs;
        for (auto& a : argv) rawArgs.push_back(a.data());
        rawArgs.push_back(nullptr);
        std::vector<std::string> env = environment();
        std::vector<char*> rawEnv;
        for (auto& e : env) rawEnv.push_back(e.data());
        rawEnv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = (home_ / "output.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
        pid_t pid = -1;
        if (posix_spawn(&pid, rawArgs[0], &actions, nullptr, rawArgs.data(), rawEnv.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) running_[pid] = Clock::now();
        return pid;
    }

    // The exit status of `pid` once it ended (-1 after a signal), none when it still runs at the deadline.
    std::optional<int> exitStatus(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::optional<int> result;
        waitFor(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                running_.erase(pid);
                result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            limit);
        return result;
    }

    // Turns GLib's default context (the stand-ins) until `done` holds or `limit` passed.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        const guint tick = g_timeout_add(10, +[](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
        bool held = done();
        while (!held && Clock::now() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
            if (display_) XSync(display_, False);
            held = done();
        }
        g_source_remove(tick);
        return held;
    }

    // The root window's viewable children, bottom to top.
    std::vector<XWindow> windows() const {
        std::vector<XWindow> out;
        ::Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
            out.push_back({children[i], title(children[i]), a.x, a.y, a.width, a.height, bool(a.override_redirect)});
        }
        if (children) XFree(children);
        return out;
    }
    std::optional<XWindow> window(const std::string& title) const {
        for (auto& w : windows())
            if (w.title == title) return w;
        return std::nullopt;
    }
    // A viewable window that no window manager places: a popover or a menu.
    std::optional<XWindow> popup() const {
        for (auto& w : windows())
            if (w.overrideRedirect) return w;
        return std::nullopt;
    }

    // Asks a window to close as a window manager's close button does.
    void close(::Window id) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = id;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, id, False, NoEventMask, &e);
        XFlush(display_);
    }

    // The minimum size a window asks its window manager for.
    std::pair<int, int> minimumSize(::Window id) const {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(display_, id, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
        return {hints.min_width, hints.min_height};
    }

    // Whether the window shows more than one colour (its content was drawn).
    bool drawn(::Window id) const {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, id, &a) || a.map_state != IsViewable) return false;
        XImage* image = XGetImage(display_, id, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!image) return false;
        bool differs = false;
        const unsigned long first = XGetPixel(image, 0, 0);
        for (int y = 0; y < a.height && !differs; y += 4)
            for (int x = 0; x < a.width && !differs; ++x) differs = XGetPixel(image, x, y) != first;
        XDestroyImage(image);
        return differs;
    }

    // Whether a popover's frame is drawn: its hairline edge has one colour at all four corners (before, they
    // show whatever lies under it).
    bool edgeDrawn(::Window id) const {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, id, &a) || a.map_state != IsViewable) return false;
        XImage* image = XGetImage(display_, id, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!image) return false;
        const unsigned long corner = XGetPixel(image, 0, 0);
        const bool same = XGetPixel(image, a.width - 1, 0) == corner && XGetPixel(image, 0, a.height - 1) == corner &&
                          XGetPixel(image, a.width - 1, a.height - 1) == corner;
        XDestroyImage(image);
        return same;
    }

    // Saves what the X server shows of the window as a PNG in $ONDREL_SCREENSHOT_DIR, when that is set.
    void screenshot(::Window id, const std::string& name) const {
        const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR");
        XWindowAttributes a;
        if (!dir || !XGetWindowAttributes(display_, id, &a)) return;
        XImage* image = XGetImage(display_, id, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!image) return;
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
        auto* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                reinterpret_cast<uint32_t*>(data + y * stride)[x] = uint32_t(XGetPixel(image, x, y) & 0xffffff);
        cairo_surface_mark_dirty(surface);
        cairo_surface_write_to_png(surface, (std::filesystem::path(dir) / (name + ".png")).c_str());
        cairo_surface_destroy(surface);
        XDestroyImage(image);
    }

    // The application's debug log so far, and how many of its lines hold `text`.
    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int logCount(const std::string& text) const {
        std::istringstream lines(log());
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // What the application's processes wrote to standard output and error.
    std::string output() const {
        std::ifstream in(home_ / "output.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string title(::Window id) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display_, id, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    // This process's environment with the private desktop's and home's in place of the user's.
    std::vector<std::string> environment() const {
        std::map<std::string, std::string> env;
        for (char** e = environ; e && *e; ++e) {
            std::string item = *e;
            auto eq = item.find('=');
            if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
        }
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP",
                                 "ONDREL_API_ENV", "ONDREL_RELAY_BASE_URL"})
            env.erase(name);
        env["HOME"] = home_.string();
        env["XDG_RUNTIME_DIR"] = (home_ / "run").string();
        env["DISPLAY"] = x_.display();
        env["DBUS_SESSION_BUS_ADDRESS"] = x_.busAddress();
        env["ONDREL_DEBUG_CHANNEL"] = channel_;
        env["ONDREL_AUDIO"] = audio_;
        // Desktop settings stay in the process: nothing starts the user's settings service.
        env["GSETTINGS_BACKEND"] = "memory";
        // The texts the windows are found by, whatever language the test runs in.
        env["LANGUAGE"] = "zh_CN";
        // Unless told, nothing listens there: the relay's calls fail at once instead of leaving the machine.
        env["ONDREL_API_BASE_URL"] = relay_;
        std::vector<std::string> out;
        for (auto& [k, v] : env) out.push_back(k + "=" + v);
        return out;
    }

    XServer x_;
    std::optional<WatcherStandIn> watcher_;
    std::optional<NotificationServerStandIn> notifications_;
    Display* display_ = nullptr;
    std::filesystem::path home_;
    std::string channel_, logPath_;
    std::string audio_ = "sim";
    std::string relay_ = "http://127.0.0.1:9";
    std::map<pid_t, Clock::time_point> running_;
};

}  // namespace ondrel::testing
