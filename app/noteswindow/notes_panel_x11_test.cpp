// The notes panel on a real X server (Xvfb) through the GTK backend.
#include "app/coordinator/app_model_test_fixture.h"
#include "app/noteswindow/notes_window_controller.h"
#include "app/speakers/views/speaker_views.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "testing/support/x_server.h"
// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ondrel {
namespace {

namespace ui = platform::ui;

testing::XServer& xServer() {
    static testing::XServer server;
    return server;
}

class NotesPanelX11Test : public coordinator_test::AppModelTest {
protected:
    void SetUp() override {
        if (!xServer().running()) GTEST_FAIL() << "Xvfb did not start";
        backend_ = ui::gtk::GtkBackend::create(platform::runtime::RunLoop::main());
        ASSERT_TRUE(backend_) << "no X display";
        headless_ = ui::Backend::install(backend_);
        x_ = XOpenDisplay(xServer().display().c_str());
        ASSERT_TRUE(x_);
        make();
    }
    void TearDown() override {
        if (x_) XCloseDisplay(x_);
        if (backend_) ui::Backend::install(headless_);
        backend_.reset();
        runUntilIdle();
    }
    bool waitFor(const std::function<bool()>& done) {
        return testing::waitForServer(platform::runtime::RunLoop::main(), [&] {
            XSync(x_, False);
            return done();
        });
    }
    ::Window xWindow(const NotesWindowController& c) { return ::Window(backend_->xWindowOf(*c.panel())); }
    int mapState(::Window id) {
        XWindowAttributes a;
        return XGetWindowAttributes(x_, id, &a) ? a.map_state : -1;
    }
    std::vector<std::string> states(::Window id) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<std::string> out;
        if (XGetWindowProperty(x_, id, XInternAtom(x_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(x_, reinterpret_cast<Atom*>(data)[i]);
                out.push_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return out;
    }
    bool has(const std::vector<std::string>& list, const char* s) { return std::find(list.begin(), list.end(), s) != list.end(); }

    std::shared_ptr<ui::gtk::GtkBackend> backend_;
    std::shared_ptr<ui::Backend> headless_;
    Display* x_ = nullptr;
};

TEST_F(NotesPanelX11Test, ThePanelFloatsOnEveryDesktopOutOfTheTaskbarWithoutTakingTheFocus) {
    for (bool onTop : {true, false}) {
        SCOPED_TRACE(onTop ? "notesOnTop absent" : "notesOnTop false");
        if (!onTop) defaults->setBool("notesOnTop", false);
        NotesWindowController c(*model);
        c.show(true);
        ASSERT_TRUE(waitFor([&] { return xWindow(c) && mapState(xWindow(c)) == IsViewable; }));
        const ::Window id = xWindow(c);
        const auto st = states(id);
        EXPECT_EQ(has(st, "_NET_WM_STATE_ABOVE"), onTop);
        EXPECT_TRUE(has(st, "_NET_WM_STATE_STICKY")) << "on all desktops";
        EXPECT_TRUE(has(st, "_NET_WM_STATE_SKIP_TASKBAR"));
        XWMHints* hints = XGetWMHints(x_, id);
        ASSERT_TRUE(hints);
        EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "shown without taking the keyboard";
        XFree(hints);
        ::Window focus;
        int revert;
        XGetInputFocus(x_, &focus, &revert);
        EXPECT_NE(focus, id);
        // Where the server put it: the default frame on the 1280 x 800 screen, 16 pt from the right edge.
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(x_, id, &a));
        int rx = 0, ry = 0;
        ::Window child;
        XTranslateCoordinates(x_, id, DefaultRootWindow(x_), 0, 0, &rx, &ry, &child);
        EXPECT_EQ(rx + a.width, 1280 - 16);
        EXPECT_EQ(a.width, 460);
        c.hide();
        ASSERT_TRUE(waitFor([&] { return mapState(id) != IsViewable; }));
    }
}

TEST_F(NotesPanelX11Test, IconifiedByTheDesktopThePanelIsHiddenInstead) {
    NotesWindowController c(*model);
    c.show(true);
    // Drawn: GTK has seen the window mapped too, so an unmap now is the desktop's.
    ASSERT_TRUE(waitFor([&] { return xWindow(c) && mapState(xWindow(c)) == IsViewable && backend_->framesDrawn(*c.panel()) > 0; }));
    const ::Window id = xWindow(c);
    // Without a window manager, a window unmapped by another client counts as iconified by the desktop.
    XUnmapWindow(x_, id);
    ASSERT_TRUE(waitFor([&] { return !c.isVisible(); }));
    EXPECT_FALSE(c.panel()->isMiniaturized());
    EXPECT_FALSE(model->notesShown.peek());
    ASSERT_TRUE(waitFor([&] { return mapState(id) == IsUnmapped; }));
    c.show(true);
    EXPECT_TRUE(waitFor([&] { return mapState(xWindow(c)) == IsViewable; })) << "shown again normally";
}

TEST_F(NotesPanelX11Test, ClosingTheInlineSpeakerEditorGivesTheKeyboardBackToTheOtherApplication) {
    auto focused = [&] {
        ::Window id = 0;
        int revert = 0;
        XGetInputFocus(x_, &id, &revert);
        return id;
    };
    // Another application's window has the keyboard.
    ::Window other = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 200, 200, 0, 0, 0);
    XMapWindow(x_, other);
    ASSERT_TRUE(waitFor([&] { return mapState(other) == IsViewable; }));
    XSetInputFocus(x_, other, RevertToPointerRoot, CurrentTime);
    NotesWindowController::install(*model);
    NotesWindowController& c = *NotesWindowController::of(*model);
    c.show(true);
    ASSERT_TRUE(waitFor([&] { return xWindow(c) && mapState(xWindow(c)) == IsViewable && backend_->framesDrawn(*c.panel()) > 0; }));
    ASSERT_EQ(focused(), other);
    // The panel takes the keyboard for a field (the inline editor's name field).
    c.panel()->makeKey();
    ASSERT_TRUE(waitFor([&] { return focused() == xWindow(c); }));
    runUntilIdle();
    EXPECT_FALSE(ui::Application::isActive()) << "a panel that does not activate Ondrel has the keyboard";
    std::optional<int64_t> editing = 0;
    SpeakerStrip::closeInline({[&] { return editing; }, [&](std::optional<int64_t> v) { editing = v; }});
    EXPECT_EQ(editing, std::nullopt);
    EXPECT_TRUE(waitFor([&] { return focused() == other; })) << "the keyboard went back";
    EXPECT_TRUE(waitFor([&] { return !c.panel()->isKey(); }));
    c.hide();
    XDestroyWindow(x_, other);
    XSync(x_, False);
}

}  // namespace
}  // namespace ondrel
