// The shortcut recorder on a real X server (Xvfb) through the GTK backend and the X hot keys, with keys
// typed through XTest and another client taking the focus.
#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/settingswindow/settings_view.h"
#include "app/settingswindow/shortcut_field.h"
#include "platform/ui/graphics.h"
#include "platform/system/global_keys.h"
#include "platform/ui/controls.h"
// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ondrel::coordinator_test {
namespace {

ondrel::platform::ui::WindowOptions windowOptions(std::string title, ondrel::platform::ui::Size size) {
    ondrel::platform::ui::WindowOptions options;
    options.title = std::move(title);
    options.size = size;
    return options;
}

namespace ui = platform::ui;
using ui::Query;
using Role = AppModel::ShortcutRole;

// Lives at namespace scope because an Xlib error handler gets no user pointer through which to
// reach the fixture.
int grabErrors = 0;
// Counts BadAccess, the error for a combination another client has grabbed. Other errors are
// swallowed uncounted, and Xlib ignores the returned value.
int countErrors(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) ++grabErrors;
    return 0;
}

// Runs the field against real X hot keys. The tests inject input through x_ and then wait on the
// loop for its effect, because the input travels through the X server and arrives later as events.
class ShortcutFieldX11Test : public AppModelTest {
protected:
    void SetUp() override {
        desktop_.emplace(loop());
        ASSERT_EQ(desktop_->problem(), "");
        backend_ = desktop_->backend();
        x_ = desktop_->x();
        // Installed before a test calls make(), so that the model is built with the X hot keys in
        // place.
        platform.keys = platform::system::GlobalKeys::x11(loop());
        ASSERT_TRUE(platform.keys);
    }
    // The order matters: the window's builder uses the raw model pointer, so the window goes
    // before the model. The extra X window needs x_, which comes from the desktop, so the desktop
    // goes last. The model may be absent if a test failed early.
    void TearDown() override {
        window_.reset();
        if (model) model->stop(std::nullopt);
        model.reset();
        if (other_) XDestroyWindow(x_, other_);
        backend_.reset();
        desktop_.reset();
    }

    bool waitFor(const std::function<bool()>& done) { return desktop_->waitFor(done); }

    // The field for `role` beside a text field, in a focused window.
    void open(Role role) {
        AppModel* m = model.get();
        window_ = std::make_unique<ui::Window>(
            [this, m, role] {
                // The text field reads and writes typed_ through the two closures, so typed_ shows
                // which keys got past the recorder.
                return ui::VStack(ui::HorizontalAlignment::leading, 12.0,
                                  {ui::View(ShortcutField{*m, role}), ui::TextField("typed", {[this] { return typed_; }, [this](std::string s) { typed_ = std::move(s); }}).id("field")})
                    .padding(16);
            },
            windowOptions("Keys", {360, 160}));
        window_->setFrame({100, 500, 360, 160});
        window_->show();
        // Both conditions are needed before input is injected: a drawn frame gives the elements
        // their places, and an active application receives the keys.
        ASSERT_TRUE(waitFor([&] { return backend_->framesDrawn(*window_) > 0 && ui::Application::isActive(); }));
    }
    void click(const std::string& id) {
        auto frame = window_->host().get(Query::id(id)).frame();
        int x = 0, y = 0;
        ::Window child;
        // XTest moves the pointer in root coordinates while the element's frame is relative to the
        // window. With the window's origin at (100, 500), a centre at (180, 40) becomes (280,
        // 540).
        XTranslateCoordinates(x_, backend_->xWindowOf(*window_), DefaultRootWindow(x_), int(frame.midX()), int(frame.midY()), &x, &y, &child);
        XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
    }
    // Looks the key code up in the current keyboard map, so it suits keys whose mapping a test
    // leaves alone.
    void keyEvent(KeySym sym, bool down) {
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), down, CurrentTime);
        XFlush(x_);
    }
    // Takes the physical key directly, for the test that changes which symbol the key produces.
    void keyCode(unsigned code, bool down) {
        XTestFakeKeyEvent(x_, code, down, CurrentTime);
        XFlush(x_);
    }
    // Presses the held keys in order and releases them in reverse. Control and Alt with s gives
    // Control down, Alt down, s down, s up, Alt up, Control up.
    void chord(std::vector<KeySym> held, KeySym key) {
        for (KeySym h : held) keyEvent(h, true);
        keyEvent(key, true);
        keyEvent(key, false);
        for (auto it = held.rbegin(); it != held.rend(); ++it) keyEvent(*it, false);
    }
    // Judges by the tooltip, which shows the state as of the last render; a caller that needs the
    // present state renders first.
    bool recording() { return window_->host().get(Query::id("shortcut")).tooltip() == "按 esc 取消"; }
    void startRecording() {
        click("shortcut");
        ASSERT_TRUE(waitFor([&] {
            window_->host().render();
            return recording();
        }));
    }
    std::optional<std::string> error() {
        window_->host().render();
        auto e = window_->host().find(Query::id("error"));
        return e ? std::optional(e->text()) : std::nullopt;
    }
    // Whether this test's own client could grab the combination (false: someone else holds it).
    bool grabbable(KeySym sym, unsigned modifiers) {
        // Starts from zero for each probe, so an earlier refusal does not count against this one.
        grabErrors = 0;
        auto previous = XSetErrorHandler(countErrors);
        const KeyCode code = XKeysymToKeycode(x_, sym);
        XGrabKey(x_, code, modifiers, DefaultRootWindow(x_), False, GrabModeAsync, GrabModeAsync);
        // XGrabKey returns before the server has answered. The sync brings a BadAccess in while
        // countErrors is still installed; without it the error could reach the previous handler
        // and the probe would report true.
        XSync(x_, False);
        // Gives the key back at once, otherwise the probe itself would keep the application from
        // grabbing it later.
        XUngrabKey(x_, code, modifiers, DefaultRootWindow(x_));
        XSync(x_, False);
        XSetErrorHandler(previous);
        return grabErrors == 0;
    }

    std::optional<ondrel::testing::GtkOnXServer> desktop_;
    std::shared_ptr<ui::gtk::GtkBackend> backend_;
    // Borrowed from desktop_ and valid only as long as that is.
    Display* x_ = nullptr;
    ::Window other_ = 0;
    std::unique_ptr<ui::Window> window_;
    std::string typed_;
};

TEST_F(ShortcutFieldX11Test, RightAltAloneBecomesTheTalkKeyAlsoAsAltGr) {
    AppModel& m = make();
    // Starts from a different key, so that reaching Shortcut(61, 0) proves a recording and not a
    // value left from before.
    m.settings().talkKey.set(Shortcut(1, 2304));
    open(Role::talk);
    // Read while the key still carries Alt_R; after the remapping below, a lookup by that symbol
    // could not be relied on to find it.
    const unsigned rightAlt = XKeysymToKeycode(x_, XK_Alt_R);
    startRecording();
    keyCode(rightAlt, true);
    keyCode(rightAlt, false);
    ASSERT_TRUE(waitFor([&] { return m.settings().talkKey.peek() == Shortcut(61, 0); }));
    EXPECT_FALSE(m.shortcutsSuspended);

    // The same physical key as AltGr (the layouts that type a third level with it).
    m.settings().talkKey.set(Shortcut(1, 2304));
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(x_, &min, &max);
    KeySym* old = XGetKeyboardMapping(x_, KeyCode(rightAlt), 1, &per);
    // Copied before XFree releases Xlib's array, because the old symbols are needed again to
    // restore the map.
    std::vector<KeySym> saved(old, old + per);
    XFree(old);
    // Fills each of the key's columns, so the symbol is the same whichever modifiers are down.
    std::vector<KeySym> level3(size_t(per), XK_ISO_Level3_Shift);
    XChangeKeyboardMapping(x_, int(rightAlt), per, level3.data(), 1);
    XSync(x_, False);
    ASSERT_TRUE(waitFor([&] { return XkbKeycodeToKeysym(x_, KeyCode(rightAlt), 0, 0) == XK_ISO_Level3_Shift; }));
    loop().runUntil([] { return false; }, std::chrono::milliseconds(100));  // GTK reads the new map
    window_->host().render();
    startRecording();
    keyCode(rightAlt, true);
    keyCode(rightAlt, false);
    // Kept in a variable and checked only after the map is restored: the keyboard map belongs to
    // the server and would otherwise stay changed for whatever runs next on it.
    const bool stored = waitFor([&] { return m.settings().talkKey.peek() == Shortcut(61, 0); });
    XChangeKeyboardMapping(x_, int(rightAlt), per, saved.data(), 1);
    XSync(x_, False);
    EXPECT_TRUE(stored) << "AltGr on the right Alt key is the right Option key";
}

TEST_F(ShortcutFieldX11Test, ControlAltSIsRecordedAndNothingReachesTheTextField) {
    AppModel& m = make();
    open(Role::toggle);
    // Gives the text field the focus first; without it, an empty typed_ would not show that the
    // recorder swallowed the keys.
    click("field");
    ASSERT_TRUE(waitFor([&] { return window_->host().focusedIdentity().has_value(); }));
    startRecording();
    chord({XK_Control_L, XK_Alt_L}, XK_s);
    ASSERT_TRUE(waitFor([&] { return m.settings().toggleKey.peek() == Shortcut(1, 2304); }));
    // The setting alone would not prove the change took effect, so the grabs are probed too: the
    // new combination must be held and the former one free.
    EXPECT_FALSE(grabbable(XK_s, ControlMask | Mod1Mask)) << "the new key is grabbed";
    EXPECT_TRUE(grabbable(XK_s, Mod4Mask | Mod1Mask)) << "the old key is given back";
    // A letter alone ends the next recording with the refusal; the text field got nothing either time.
    startRecording();
    chord({}, XK_a);
    ASSERT_TRUE(waitFor([&] { return !recording(); }));
    EXPECT_EQ(error(), "请包含 Ctrl 或 Super，否则会影响正常打字");
    EXPECT_EQ(typed_, "");
    // A plain letter arriving in the field shows that the monitor was removed when the recording
    // ended.
    chord({}, XK_b);
    EXPECT_TRUE(waitFor([&] { return typed_ == "b"; })) << "typing reaches the field again";
}

TEST_F(ShortcutFieldX11Test, FocusMovingToAnotherClientEndsTheRecordingAndGrabsBothKeysAgain) {
    AppModel& m = make();
    m.settings().speakEnabled.set(true);
    m.settings().talkKey.set(Shortcut(2, 2304));  // D with Control and Alt: a hot key
    m.applyTalkKey();
    m.applyToggleKey();
    open(Role::toggle);
    // Establishes that both keys are held beforehand; only then do the probes during the recording
    // show that they were released.
    ASSERT_FALSE(grabbable(XK_d, ControlMask | Mod1Mask));
    ASSERT_FALSE(grabbable(XK_s, Mod4Mask | Mod1Mask));
    startRecording();
    EXPECT_TRUE(grabbable(XK_d, ControlMask | Mod1Mask)) << "suspended while recording";
    EXPECT_TRUE(grabbable(XK_s, Mod4Mask | Mod1Mask));
    other_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 700, 300, 100, 100, 0, 0, 0);
    XMapWindow(x_, other_);
    // X refuses the input focus to a window that is not viewable, so the map request has to be
    // processed before XSetInputFocus.
    XSync(x_, False);
    XSetInputFocus(x_, other_, RevertToParent, CurrentTime);
    ASSERT_TRUE(waitFor([&] { return !ui::Application::isActive(); }));
    // Brings the tooltip up to date, since recording() reads it.
    window_->host().render();
    EXPECT_FALSE(recording());
    EXPECT_FALSE(m.shortcutsSuspended);
    EXPECT_FALSE(grabbable(XK_d, ControlMask | Mod1Mask));
    EXPECT_FALSE(grabbable(XK_s, Mod4Mask | Mod1Mask));
}

// Every page on the X server; with ONDREL_SCREENSHOT_DIR set, each is kept there as "settings-<section>.png".
TEST_F(ShortcutFieldX11Test, EveryPageReachesTheScreen) {
    AppModel& m = make();
    output("ondrel-mic", "Ondrel Microphone", 1);
    ui::Window w([&m] { return ui::View(SettingsView(m, m.settings(), m.installer())); },
                 windowOptions("Settings", {640, 600}));
    w.setFrame({50, 100, 640, 600});
    w.show();
    // A drawn frame is not enough: XGetImage fails on a window that is not viewable, so the map
    // state is checked as well.
    ASSERT_TRUE(waitFor([&] {
        XWindowAttributes a;
        return backend_->framesDrawn(w) > 0 && XGetWindowAttributes(x_, backend_->xWindowOf(w), &a) && a.map_state == IsViewable;
    }));
    for (auto section : allSettingsSections) {
        m.setSettingsSection(section);
        // Waiting for the count to pass this value keeps the picture from being that of the
        // previous section.
        const int before = backend_->framesDrawn(w);
        ASSERT_TRUE(waitFor([&] { return backend_->framesDrawn(w) > before; })) << rawValue(section);
        loop().runUntil([] { return false; }, std::chrono::milliseconds(50));
        XImage* image = XGetImage(x_, backend_->xWindowOf(w), 0, 0, 640, 600, AllPlanes, ZPixmap);
        ASSERT_TRUE(image);
        // The title's ink: dark pixels where the title is drawn.
        int dark = 0;
        // Looks at a 160 by 32 area, 5120 pixels, and counts those whose lowest byte is below
        // 0x40. More than 30 are required, so a few stray dark pixels do not pass for a title.
        for (int y = 28; y < 60; ++y)
            for (int x = 40; x < 200; ++x)
                if ((XGetPixel(image, x, y) & 0xff) < 0x40) ++dark;
        EXPECT_GT(dark, 30) << rawValue(section);
        if (const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR")) {
            ui::Bitmap shot(640, 600);
            auto ctx = shot.context(1);
            // Copies the picture pixel by pixel; the mask drops what lies above the 24 colour
            // bits.
            for (int y = 0; y < 600; ++y)
                for (int x = 0; x < 640; ++x)
                    ctx->fill(ui::Path::rect({double(x), double(y), 1, 1}), ui::Fill(ui::Color::rgb255(unsigned(XGetPixel(image, x, y) & 0xffffff))));
            shot.writePng((std::filesystem::path(dir) / ("settings-" + std::string(rawValue(section)) + ".png")).string());
        }
        XDestroyImage(image);
    }
}

}  // namespace
}  // namespace ondrel::coordinator_test
