/*
 * Exercises system-wide hot keys and the listen-only key monitor, once over a real X server and
 * once with the in-memory version. In the X11 tests a second client connection plays the keyboard,
 * the rival application and the focused window, while the keys under test report through callbacks
 * that run on the loop. Those tests therefore run the loop until the expected events arrive before
 * reading what was heard. Silence is checked by syncing the server and then running the loop for a
 * short fixed time. The in-memory version calls its callbacks directly and needs no loop.
 */
#include "platform/system/global_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/runtime/run_loop.h"
#include "testing/support/x_server.h"

namespace ondrel::platform::system {
namespace {

using namespace std::chrono_literals;

class X11GlobalKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::sharedXServer().running()) << "Xvfb did not start";
        keys_ = GlobalKeys::x11(loop_);
        ASSERT_TRUE(keys_);
        x_ = XOpenDisplay(testing::sharedXServer().display().c_str());
        ASSERT_TRUE(x_);
    }
    // Runs even when an ASSERT in SetUp failed, so x_ may still be null here.
    void TearDown() override {
        keys_.reset();
        if (x_) XCloseDisplay(x_);
    }

    bool waitFor(const std::function<bool()>& done) { return testing::waitForServer(loop_, done); }

    // Xlib buffers requests, and waitFor runs only the loop, not this connection. Without the
    // flush the fake key could sit in the client's buffer while the test waits for it.
    void fake(KeySym sym, bool down) {
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), down, CurrentTime);
        XFlush(x_);
    }

    runtime::RunLoop loop_;
    std::shared_ptr<GlobalKeys> keys_;
    Display* x_ = nullptr;
};

TEST_F(X11GlobalKeysTest, AHotKeyFiresOnPressAndReleaseWhateverTheLockKeys) {
    std::vector<std::pair<std::uint32_t, bool>> heard;
    keys_->onHotKey = [&](std::uint32_t id, bool down) { heard.push_back({id, down}); };
    // Command-Option-S: Control and Alt with S on this desktop.
    ASSERT_EQ(keys_->registerHotKey(7, 1, 0x100 | 0x800), GlobalKeys::Result::ok);
    // Num Lock is part of the modifier state X compares with a grab, so a grab for Control+Alt
    // alone would miss the key while the lock is on.
    struct Case {
        const char* name;
        std::vector<KeySym> locks;
    };
    for (auto c : {Case{"plain", {}}, Case{"Num Lock on", {XK_Num_Lock}}}) {
        SCOPED_TRACE(c.name);
        heard.clear();
        // A press and release toggles the lock. The same pair after the hot key toggles it back,
        // so the server's state does not leak into later tests.
        for (KeySym l : c.locks) fake(l, true), fake(l, false);
        fake(XK_Control_L, true);
        fake(XK_Alt_L, true);
        fake(XK_s, true);
        fake(XK_s, false);
        fake(XK_Alt_L, false);
        fake(XK_Control_L, false);
        for (KeySym l : c.locks) fake(l, true), fake(l, false);
        ASSERT_TRUE(waitFor([&] { return heard.size() == 2; })) << heard.size();
        EXPECT_EQ(heard[0], (std::pair<std::uint32_t, bool>{7, true}));
        EXPECT_EQ(heard[1], (std::pair<std::uint32_t, bool>{7, false}));
    }
    // Two silent cases in one go: S without its modifiers while the key is still registered, then
    // the full combination after it was unregistered.
    heard.clear();
    fake(XK_s, true);
    fake(XK_s, false);
    keys_->unregisterHotKey(7);
    fake(XK_Control_L, true);
    fake(XK_Alt_L, true);
    fake(XK_s, true);
    fake(XK_s, false);
    fake(XK_Alt_L, false);
    fake(XK_Control_L, false);
    XSync(x_, False);
    // The predicate never holds, so the loop runs the full 100 ms and a stray event has time to
    // show up.
    loop_.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(heard.empty()) << "S alone and an unregistered key reach nobody here";
}

TEST_F(X11GlobalKeysTest, AKeyAnotherApplicationHoldsIsTaken) {
    auto code = XKeysymToKeycode(x_, XK_F5);
    // X lets one client at a time grab a given key and modifier pair. The sync makes sure the
    // server has this grab before the other connection asks for the same one.
    XGrabKey(x_, code, ControlMask, DefaultRootWindow(x_), False, GrabModeAsync, GrabModeAsync);
    XSync(x_, False);
    EXPECT_EQ(keys_->registerHotKey(1, 96, 0x100), GlobalKeys::Result::taken) << "Control-F5 is held by another client";
    EXPECT_EQ(keys_->registerHotKey(2, 97, 0x100), GlobalKeys::Result::ok) << "Control-F6 is free";
    // No key has code 999, so the answer is `unavailable`, which keeps an unknown key apart from a
    // combination that is merely taken.
    EXPECT_EQ(keys_->registerHotKey(3, 999, 0), GlobalKeys::Result::unavailable);
}

TEST_F(X11GlobalKeysTest, TheMonitorHearsTheRightAltKeyWithoutTakingIt) {
    std::vector<GlobalKeys::KeyEvent> heard;
    keys_->onKey = [&](const GlobalKeys::KeyEvent& k) { heard.push_back(k); };
    ASSERT_EQ(keys_->startMonitor(), GlobalKeys::Result::ok);
    // Another client with the keyboard focus still gets the key: the monitor swallows nothing.
    ::Window other = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 50, 50, 0, 0, 0);
    // Key events reach this window only if selected, and X refuses the focus to a window that is
    // not viewable, so selecting and mapping come before XSetInputFocus.
    XSelectInput(x_, other, KeyPressMask | KeyReleaseMask);
    XMapWindow(x_, other);
    XSync(x_, False);
    XSetInputFocus(x_, other, RevertToParent, CurrentTime);
    fake(XK_Alt_R, true);
    ASSERT_TRUE(waitFor([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard[0].keyCode, 61);
    EXPECT_TRUE(heard[0].down);
    EXPECT_TRUE(heard[0].isModifierKey);
    // The mask already includes the key that was just pressed; on the release below it is back to
    // 0.
    EXPECT_EQ(heard[0].modifiers, 0x800);
    EXPECT_TRUE(keys_->isKeyDown(61)) << "the key's state now";
    fake(XK_Alt_R, false);
    ASSERT_TRUE(waitFor([&] { return heard.size() == 2; }));
    EXPECT_FALSE(heard[1].down);
    EXPECT_EQ(heard[1].modifiers, 0);
    EXPECT_FALSE(keys_->isKeyDown(61));
    int delivered = 0;
    while (XPending(x_)) {
        XEvent ev;
        XNextEvent(x_, &ev);
        // Some events, such as MappingNotify, arrive without being selected, so only key events
        // are counted.
        if (ev.type == KeyPress || ev.type == KeyRelease) ++delivered;
    }
    EXPECT_EQ(delivered, 2) << "the focused client heard the press and the release";

    keys_->stopMonitor();
    fake(XK_Alt_R, true);
    fake(XK_Alt_R, false);
    XSync(x_, False);
    loop_.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(heard.size(), 2u) << "a stopped monitor hears nothing";
}

TEST(SimulatedGlobalKeys, PlaysHotKeysAndTheMonitor) {
    SimulatedGlobalKeys keys;
    std::vector<std::pair<std::uint32_t, bool>> hot;
    std::vector<GlobalKeys::KeyEvent> heard;
    keys.onHotKey = [&](std::uint32_t id, bool down) { hot.push_back({id, down}); };
    keys.onKey = [&](const GlobalKeys::KeyEvent& k) { heard.push_back(k); };
    // Entries are key code and modifiers together: key 1 with 0x100 is refused, yet key 1 with
    // 0x1800 (Control 0x1000 and Option 0x800) is free.
    keys.takenByOthers.insert({1, 0x100});
    EXPECT_EQ(keys.registerHotKey(1, 1, 0x100), GlobalKeys::Result::taken);
    EXPECT_EQ(keys.registerHotKey(2, 1, 0x1800), GlobalKeys::Result::ok);
    EXPECT_EQ(keys.startMonitor(), GlobalKeys::Result::ok);
    keys.press(1, 0x1800);
    // Released without modifiers, the hot key still reports its release, as when the user lets go
    // of the modifiers first.
    keys.release(1);
    EXPECT_EQ(hot, (std::vector<std::pair<std::uint32_t, bool>>{{2, true}, {2, false}}));
    keys.press(61);
    EXPECT_TRUE(keys.isKeyDown(61));
    // Press and release of key 1, then the press of 61. That last press was given no modifiers, so
    // its 0x800 comes from the key itself.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].modifiers, 0x800);
    keys.available = false;
    EXPECT_EQ(keys.startMonitor(), GlobalKeys::Result::unavailable);
    EXPECT_EQ(keys.registerHotKey(3, 1, 0), GlobalKeys::Result::unavailable);
}

}  // namespace
}  // namespace ondrel::platform::system
