// The real `ondrel` executable on a private X server and session bus, driven from outside as a user and
// the desktop would: its windows, status item, second starts, opened files, keys and signals.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/support/app_on_desktop.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::AppOnDesktop;

constexpr const char* kGuide = "欢迎使用Ondrel";
constexpr const char* kMain = "Ondrel";

class OndrelOnDesktopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop.ready()) << "Xvfb, the session bus or its stand-ins did not start"; }
    void TearDown() override {
        if (HasFailure()) std::cerr << "ondrel's log:\n" << desktop.log() << "\nits output:\n" << desktop.output();
    }

    // The status item's first registration with the host.
    bool registered() {
        return desktop.waitFor([&] { return !desktop.watcher().registered.empty(); });
    }
    std::optional<AppOnDesktop::XWindow> waitForWindow(const std::string& title) {
        std::optional<AppOnDesktop::XWindow> w;
        desktop.waitFor([&] { return bool(w = desktop.window(title)); });
        return w;
    }
    bool gone(const std::string& title) {
        return desktop.waitFor([&] { return !desktop.window(title); });
    }
    // A reply of the status item to the host, in the order asked.
    GVariant* reply(size_t index) {
        desktop.waitFor([&] { return desktop.watcher().replies.size() > index; });
        return desktop.watcher().replies.size() > index ? desktop.watcher().replies[index] : nullptr;
    }
    void pressCtrlQ(::Window target) {
        Display* x = desktop.display();
        XSetInputFocus(x, target, RevertToParent, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Control_L), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_q), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_q), False, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Control_L), False, CurrentTime);
        XFlush(x);
    }
    void onboarded() {
        std::filesystem::create_directories(desktop.home() / ".config" / "Ondrel");
        std::ofstream(desktop.home() / ".config" / "Ondrel" / "defaults-dev.json") << R"({"onboarded": true})";
    }

    AppOnDesktop desktop;
};

TEST_F(OndrelOnDesktopTest, AFirstLaunchFromTheStatusItemToTheMainWindowAndQuit) {
    const auto started = AppOnDesktop::Clock::now();
    const pid_t app = desktop.start();
    ASSERT_GT(app, 0);

    // The status item registers, titled as a development build.
    ASSERT_TRUE(registered());
    const std::string item = desktop.watcher().registered.front();
    desktop.watcher().get(item, "Title");
    GVariant* title = reply(0);
    ASSERT_TRUE(title);
    GVariant* value = nullptr;
    g_variant_get(title, "(v)", &value);
    EXPECT_STREQ(g_variant_get_string(value, nullptr), " DEV");
    g_variant_unref(value);

    // The guide shows after a moment, never before 0.8 s.
    auto guide = waitForWindow(kGuide);
    ASSERT_TRUE(guide);
    EXPECT_GE(AppOnDesktop::Clock::now() - started, 800ms);
    EXPECT_EQ(std::pair(guide->width, guide->height), std::pair(860, 640));
    EXPECT_FALSE(desktop.window(kMain)) << "no main window while the guide shows";
    ASSERT_TRUE(desktop.waitFor([&] { return desktop.drawn(guide->id); }));
    desktop.screenshot(guide->id, "ondrel-guide");

    // The status item's Activate opens the panel at the point the host was clicked, and closes it again.
    desktop.watcher().call(item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1200, 12));
    std::optional<AppOnDesktop::XWindow> panel;
    ASSERT_TRUE(desktop.waitFor([&] { return bool(panel = desktop.popup()) && desktop.edgeDrawn(panel->id); })) << "the panel opens";
    desktop.screenshot(panel->id, "ondrel-panel");
    EXPECT_GT(panel->width, 200);
    EXPECT_GE(panel->y, 12) << "below the point the host was clicked at";
    desktop.watcher().call(item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1200, 12));
    EXPECT_TRUE(desktop.waitFor([&] { return !desktop.popup(); })) << "a second Activate closes it";

    // Closing the guide opens the main window at its size, with its minimum for the window manager.
    desktop.close(guide->id);
    auto main = waitForWindow(kMain);
    ASSERT_TRUE(main);
    EXPECT_TRUE(gone(kGuide));
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1220, 740));
    EXPECT_EQ(desktop.minimumSize(main->id), std::pair(820, 520));
    EXPECT_EQ(desktop.logCount("activation policy → accessory"), 1);

    // A second start hands over and ends; the running one raises its main window over another client's.
    Display* x = desktop.display();
    ::Window cover = XCreateSimpleWindow(x, DefaultRootWindow(x), main->x, main->y, 400, 300, 0, 0, 0xffffff);
    XMapRaised(x, cover);
    ASSERT_TRUE(desktop.waitFor([&] { return desktop.windows().back().id == cover; }));
    EXPECT_EQ(desktop.exitStatus(desktop.start()), 0);
    EXPECT_TRUE(desktop.waitFor([&] { return desktop.windows().back().id == main->id; })) << "the main window comes to the front";
    XDestroyWindow(x, cover);

    // A file given to a start beside it becomes one record of the running instance.
    std::ofstream(desktop.home() / "a.m4a") << "not really sound";
    EXPECT_EQ(desktop.exitStatus(desktop.start({"a.m4a"})), 0);
    EXPECT_TRUE(desktop.waitFor([&] { return desktop.logCount("import: queued") == 1; }));
    ASSERT_TRUE(desktop.waitFor([&] { return desktop.drawn(main->id); }));
    desktop.screenshot(main->id, "ondrel-main");

    // Ctrl+Q quits with status 0.
    pressCtrlQ(main->id);
    EXPECT_EQ(desktop.exitStatus(app), 0);
    EXPECT_EQ(desktop.logCount("import: queued"), 1);
}

TEST_F(OndrelOnDesktopTest, ALoginLaunchShowsNoWindowAndATerminationSignalEndsIt) {
    onboarded();
    const pid_t app = desktop.start({"--launched-as-login-item"});
    ASSERT_GT(app, 0);
    ASSERT_TRUE(registered());
    // A round trip to the item: the launch sequence, which would have shown a window, ran long before.
    desktop.watcher().get(desktop.watcher().registered.front(), "Title");
    ASSERT_TRUE(reply(0));
    EXPECT_TRUE(desktop.windows().empty());
    ::kill(app, SIGTERM);
    EXPECT_EQ(desktop.exitStatus(app), 0);
}

TEST_F(OndrelOnDesktopTest, ALaterLaunchOpensTheMainWindowAndASignalEndsIt) {
    onboarded();
    const pid_t app = desktop.start();
    ASSERT_GT(app, 0);
    auto main = waitForWindow(kMain);
    ASSERT_TRUE(main);
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1220, 740));
    EXPECT_FALSE(desktop.window(kGuide));
    ::kill(app, SIGTERM);
    EXPECT_EQ(desktop.exitStatus(app), 0);
}

TEST_F(OndrelOnDesktopTest, ATerminationSignalWhileTheRecordsLoadEndsIt) {
    onboarded();
    // A record file that is a pipe holds the load until someone writes to it; nobody does.
    const auto folder = desktop.home() / ".local" / "share" / "Ondrel Dev" / "Sessions" / "held";
    std::filesystem::create_directories(folder);
    const auto file = folder / "session.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const pid_t app = desktop.start();
    ASSERT_GT(app, 0);
    // The write end opens only once the application holds the pipe open for reading, inside the load.
    int writer = -1;
    ASSERT_TRUE(desktop.waitFor([&] { return (writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ::kill(app, SIGTERM);
    EXPECT_EQ(desktop.exitStatus(app, 10s), 0);
    ::close(writer);
}

}  // namespace
}  // namespace ondrel
