/*
 * Drives the GTK backend on an X server and checks what the outside world then sees: pixels,
 * window properties, shapes, input focus, GTK widgets and messages on the session bus. A test
 * takes the backend and a separate X connection from the fixture, shows a window of the kit's
 * views, sends input through XTest or client messages on that connection, and polls with waitFor,
 * since the effects arrive later through the run loop. Small classes on the same connection play
 * the desktop's other parties: a drag source, a settings daemon and a system tray. Dialogs block
 * their caller, so a timer started beforehand presses their buttons and keys. Whatever outlasts a
 * test, such as the main menu, desktop settings or key mappings, is put back before the next one.
 */
#include "platform/ui/gtk/gtk_backend.h"

// Before Xlib, whose macros (None, Bool...) would rename GoogleTest's own names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/runtime/published.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/timer.h"
#include "platform/ui/controls.h"
#include "platform/ui/gtk/bitmap_surface.h"
#include "platform/system/url_scheme.h"
#include "testing/support/desktop_stand_ins.h"
#include "testing/support/fake_opener.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/support/gtk_on_x_server.h"

// GTK and GLib keep no frame pointers, so the quick unwinder stops a leak's stack at g_malloc, and
// scripts/lsan.supp could not tell GTK's own leaks from ours: this program unwinds fully instead.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=64"; }

namespace ondrel::platform::ui::gtk {
namespace {

using namespace std::chrono_literals;

// Gives a test its own run loop, a desktop on the X server, the backend installed there and an X
// connection to act as another client. The helpers send input and return at once; a test waits
// with waitFor for whatever that input should cause.
class GtkBackendTest : public ::testing::Test {
protected:
    // The assertion on problem() leaves this function early, so backend_ and x_ stay null when the
    // desktop could not be set up. GoogleTest then skips the test body but still calls TearDown,
    // which must cope with that half-made state.
    void SetUp() override {
        // A GTK call on a dead widget or a wrong type fails the run instead of going by as a log line.
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL));
        // The main loop is a process-wide setting: the one found here is kept for TearDown to put
        // back. It is replaced before the desktop is built on loop_, so both refer to the same
        // loop.
        previousLoop_ = runtime::RunLoop::setMain(&loop_);
        desktop_.emplace(loop_, true);
        ASSERT_EQ(desktop_->problem(), "");
        backend_ = desktop_->backend();
        x_ = desktop_->x();
    }
    // Undoes SetUp in reverse: this fixture's reference to the backend goes first, then the
    // desktop, and the previous main loop returns last. loop_ is still alive throughout, as a
    // member of the fixture.
    void TearDown() override {
        backend_.reset();
        desktop_.reset();
        runtime::RunLoop::setMain(previousLoop_);
    }

    bool waitFor(const std::function<bool()>& done) { return desktop_->waitFor(done); }
    bool waitForDrawn(Window& w) { return desktop_->waitForDrawn(w); }
    bool isViewable(Window& w) { return desktop_->viewable(w); }
    // Pixels of the window on the X server that differ from the kit's own render of its content.
    // `scale`: the desktop's pixels per point.
    int differingPixels(Window& w, const std::string& screenshotName = {}, int scale = 1) {
        return desktop_->differingPixels(w, screenshotName, scale);
    }

    // Reads a window property that holds a list of atoms and returns their names in order. A
    // missing property, or one of another type, gives an empty list, so callers check for
    // emptiness before taking the first entry. At most 64 atoms are read, the length limit being
    // in 32-bit units.
    std::vector<std::string> atomList(::Window id, const char* property) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<std::string> out;
        if (XGetWindowProperty(x_, id, XInternAtom(x_, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            // Xlib hands back items of format 32 as an array of long, whatever the width of long,
            // and an Atom has that same width; this is why the cast is right on 64-bit systems
            // too.
            auto* atoms = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(x_, atoms[i]);
                out.push_back(name);
                // Xlib allocates each name and the property data, and both are the caller's to
                // release; the name was copied into the string just before.
                XFree(name);
            }
            XFree(data);
        }
        return out;
    }

    // Screen position of a point of the window's content.
    std::pair<int, int> onScreen(Window& w, Point p) {
        // The server does the translation, so the result holds wherever the window really is. It
        // counts pixels from the top left of the screen, unlike the kit's bottom-up frames. The
        // point is passed on as pixels with its fraction cut off, which fits a desktop of one
        // pixel per point.
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(x_, backend_->xWindowOf(w), DefaultRootWindow(x_), int(p.x), int(p.y), &x, &y, &child);
        return {x, y};
    }

    // Moves the pointer to a point of the content, then presses and releases there. Button 1 is
    // the left one, 3 the right one, and 4 and 5 are the wheel, one notch for a press and release.
    // The flush is needed because Xlib buffers requests and nothing after this call may send them.
    void click(Window& w, Point p, unsigned button = 1) {
        auto [x, y] = onScreen(w, p);
        XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(x_, button, True, CurrentTime);
        XTestFakeButtonEvent(x_, button, False, CurrentTime);
        XFlush(x_);
    }

    void key(KeySym sym, std::vector<KeySym> held = {}) {
        for (KeySym h : held) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, h), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), False, CurrentTime);
        for (KeySym h : held) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, h), False, CurrentTime);
        XFlush(x_);
    }

    // Shows `w` at `frame`, then sets `shown` as a user's command does once the window is on screen: the X
    // window of the sheet it presents, 0 when none came.
    ::Window presentSheet(Window& w, Rect frame, runtime::Published<bool>& shown) {
        // The steps must keep this order: the sheet is presented only after its window has been
        // drawn, as it would be on a user's command. Failures come back as 0 instead of through
        // ASSERT, which cannot be used in a function that returns a value; callers check the
        // result against 0.
        w.setFrame(frame);
        w.show();
        if (!waitForDrawn(w)) return 0;
        shown.set(true);
        if (!waitFor([&] { return backend_->presentedXWindows(w).size() == 1; })) return 0;
        return ::Window(backend_->presentedXWindows(w)[0]);
    }

    // Declared before the desktop and the backend, so it is destroyed after them even if TearDown
    // did not clear them.
    runtime::RunLoop loop_;
    runtime::RunLoop* previousLoop_ = nullptr;
    // Optional because it needs loop_ to be the main loop first: SetUp builds it in place, and
    // TearDown can end it at a chosen moment rather than in the fixture's destructor.
    std::optional<testing::GtkOnXServer> desktop_;
    std::shared_ptr<GtkBackend> backend_;
    Display* x_ = nullptr;
};

WindowOptions options(std::string title, Size size) {
    WindowOptions o;
    o.title = std::move(title);
    o.size = size;
    return o;
}

// A picture with text in two scripts and three plain colour blocks, so a wrong channel order, a
// shifted row or a missing glyph would change pixels. The outer frame may grow to 10000 points
// both ways, which lets it fill the window with the content held at the top left.
View sampleContent(const std::string& caption) {
    return VStack(HorizontalAlignment::leading, 8.0,
                  {Text(caption).font(Font::system(22)).foregroundColor(Color::primary()),
                   HStack({Rectangle().fill(Color::systemRed()).frame(60, 40),
                           Rectangle().fill(Color::systemGreen()).frame(60, 40),
                           Rectangle().fill(Color::systemBlue()).frame(60, 40)}),
                   Text("第二行 second line").foregroundColor(Color::secondary())})
        .padding(16)
        .frame(View::FlexFrame{.maxWidth = 10000, .maxHeight = 10000, .alignment = Alignment::topLeading()});
}

TEST_F(GtkBackendTest, AShownWindowPutsTheKitsPixelsOnTheXServer) {
    Window w([] { return sampleContent("字幕 Subtitles"); }, options("Sample", {320, 160}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    // GoogleTest evaluates the streamed message only when the check fails, so the pixels are
    // compared once more just for the report.
    EXPECT_TRUE(waitFor([&] { return differingPixels(w) == 0; })) << differingPixels(w) << " pixels differ";
    // The count was checked above and is dropped here; this call is made for the name it passes.
    differingPixels(w, "window");
}

TEST_F(GtkBackendTest, APublishedChangeReachesTheScreen) {
    runtime::Published<std::string> line("first line");
    Window w([&] { return sampleContent(line.get()); }, options("Live", {320, 160}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    ASSERT_TRUE(waitFor([&] { return differingPixels(w) == 0; }));
    // Matching pixels on the server would also be seen if the change had no effect at all, since
    // both sides would then show the old line. Two snapshots of the content, compared at the end,
    // rule that out.
    auto before = w.host().snapshot(1);
    line.set("second, longer line");
    ASSERT_TRUE(waitFor([&] { return differingPixels(w) == 0; })) << differingPixels(w, "changed") << " pixels differ";
    auto after = w.host().snapshot(1);
    EXPECT_NE(before->png(), after->png()) << "the change shows";
}

TEST_F(GtkBackendTest, ChangesWithinAFrameAreRenderedTogetherByItsPaint) {
    runtime::Published<int> changes(0);
    Window w([&] { return sampleContent("change " + std::to_string(changes.get())); }, options("Changes", {320, 160}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    ASSERT_TRUE(waitFor([&] { return differingPixels(w) == 0; }));
    // Taken once the window has settled, so the renders of its first appearance do not count
    // towards the limit below.
    const int renders = w.host().renderCount();
    // Four changes on four turns of the loop, a millisecond apart: the paint due now and the next one
    // render them, not a render each.
    std::vector<runtime::Timer> timers;
    // The vector keeps the timers alive while the loop runs them. The lambda copies i because it
    // runs after this loop has moved on.
    for (int i = 1; i <= 4; ++i)
        timers.push_back(runtime::Timer::after(std::chrono::milliseconds(i), [&changes, i] { changes.set(i); }, loop_));
    // The fourth change alone is not enough to stop at: a render may still be due for it. Waiting
    // until none is needed makes the count final, so four changes that cost a render each would
    // show as 4 against the limit of 2.
    ASSERT_TRUE(waitFor([&] { return changes.get() == 4 && !w.host().needsRender(); }));
    EXPECT_LE(w.host().renderCount() - renders, 2);
    EXPECT_TRUE(waitFor([&] { return differingPixels(w) == 0; })) << differingPixels(w, "changed") << " pixels differ";
}

// Shows one window per set of options and reads back from the server what a window manager would
// go by. The listed states must be present but others may be too; an empty list is stricter and
// demands that the window has no state at all.
TEST_F(GtkBackendTest, WindowOptionsBecomeWindowManagerHints) {
    struct Case {
        const char* name;
        WindowOptions options;
        std::vector<std::string> states;
        std::string type;
    };
    WindowOptions bar = options("Bar", {300, 60});
    bar.level = WindowLevel::floating;
    bar.titled = false;
    // The assignments chain from right to left, so all six options become true. Together with the
    // floating level and the missing title bar they describe an overlay that takes neither focus
    // nor clicks.
    bar.panel = bar.nonActivating = bar.canJoinAllSpaces = bar.transparent = bar.ignoresMouseEvents = true;
    WindowOptions tool = options("Tool", {200, 100});
    tool.panel = true;
    std::vector<Case> cases = {
        {"titled", options("Main", {300, 200}), {}, "_NET_WM_WINDOW_TYPE_NORMAL"},
        {"floating panel", bar,
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"},
         "_NET_WM_WINDOW_TYPE_DOCK"},
        {"utility panel", tool,
         {"_NET_WM_STATE_SKIP_TASKBAR"}, "_NET_WM_WINDOW_TYPE_UTILITY"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w([] { return Text("x"); }, c.options);
        w.show();
        ASSERT_TRUE(waitForDrawn(w));
        auto id = backend_->xWindowOf(w);
        auto states = atomList(id, "_NET_WM_STATE");
        for (auto& s : c.states) EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << s;
        if (c.states.empty()) {
            EXPECT_TRUE(states.empty());
        }
        auto types = atomList(id, "_NET_WM_WINDOW_TYPE");
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), c.type);
        XWindowAttributes a;
        XGetWindowAttributes(x_, id, &a);
        // Depth 32 carries an alpha channel beside the three colours; 24 has none. A window's
        // depth is fixed when X creates it, so transparency has to be known by then.
        EXPECT_EQ(a.depth, c.options.transparent ? 32 : 24);
        int rects = 0, ordering = 0;
        // A window that never had an input shape set reports one rectangle, its whole area. A
        // count of zero therefore means that an empty shape was set on purpose, and clicks fall
        // through to what lies below. An empty list may come back as null, hence the test before
        // freeing.
        if (XRectangle* r = XShapeGetRectangles(x_, id, ShapeInput, &rects, &ordering)) XFree(r);
        EXPECT_EQ(rects == 0, c.options.ignoresMouseEvents) << "click-through has an empty input shape";
        char* name = nullptr;
        XFetchName(x_, id, &name);
        EXPECT_STREQ(name ? name : "", c.options.title.c_str());
        if (name) XFree(name);
        w.close();
        // Waits until the window has left the screen, so the next case starts without it.
        EXPECT_TRUE(waitFor([&] { return !isViewable(w); }));
    }
}

// Without a compositing manager a transparent window is cut to where its content shows; the shape
// follows each change, also where only part of the content was drawn again.
TEST_F(GtkBackendTest, ATransparentWindowsShapeFollowsItsContent) {
    // The test rests on there being no compositing manager, as only then is a transparent window
    // cut to its content. With one running, the comparison below would be about something else.
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    struct Block {
        double x, width, height;
        bool operator==(const Block&) const = default;
    };
    runtime::Published<Block> block(Block{10, 80, 30});
    runtime::Published<std::string> caption("字幕");
    WindowOptions o = options("Bar", {300, 80});
    o.transparent = o.titled = true;
    Window w(
        [&] {
            const Block b = block.get();
            return ZStack(Alignment::topLeading(),
                          {Rectangle().fill(Color::systemBlue()).frame(b.width, b.height).offset(b.x, 4),
                           Text(caption.get()).font(Font::system(18)).offset(200, 40)})
                .frame(View::FlexFrame{.maxWidth = 10000, .maxHeight = 10000, .alignment = Alignment::topLeading()});
        },
        o);
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    const ::Window id = backend_->xWindowOf(w);
    // The shape of the content drawn whole: its pixels at least a quarter opaque, so also the fainter
    // edges of the text's strokes. And the one the server holds.
    auto expected = [&] {
        // Walks every row and collects its runs of sufficiently opaque pixels. With the block at x
        // 10 and 80 wide, the first inner loop stops at 10 and the second at 90, which adds a run
        // of 80 by 1. At the end of a row both loops may stop at the width, leaving an empty run
        // that is skipped. The caller owns the region returned.
        auto shot = w.host().snapshot(1);
        cairo_region_t* r = cairo_region_create();
        for (int y = 0; y < shot->height(); ++y)
            for (int x = 0; x < shot->width();) {
                while (x < shot->width() && shot->pixel(x, y).a < 0.25) ++x;
                const int from = x;
                while (x < shot->width() && shot->pixel(x, y).a >= 0.25) ++x;
                const cairo_rectangle_int_t run{from, y, x - from, 1};
                if (x > from) cairo_region_union_rectangle(r, &run);
            }
        return r;
    };
    // Rebuilds the window's bounding shape from the rectangles the server lists. The caller owns
    // this region as well.
    auto onServer = [&] {
        int count = 0, ordering = 0;
        cairo_region_t* r = cairo_region_create();
        if (XRectangle* rects = XShapeGetRectangles(x_, id, ShapeBounding, &count, &ordering)) {
            for (int i = 0; i < count; ++i) {
                const cairo_rectangle_int_t c{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
                cairo_region_union_rectangle(r, &c);
            }
            XFree(rects);
        }
        return r;
    };
    // Compared as regions and not as lists of rectangles, because the server is free to split the
    // same area differently from the row-by-row runs above.
    auto same = [&] {
        cairo_region_t *a = expected(), *b = onServer();
        const bool equal = cairo_region_equal(a, b);
        cairo_region_destroy(a);
        cairo_region_destroy(b);
        return equal;
    };
    ASSERT_TRUE(waitFor(same));
    // The changes run in this order, each starting from the picture the last one left. The first
    // moves the block from 10..90 to 120..200, so the old and new places do not touch and the old
    // one must be cut away. The second reaches 120..280 and down to 64, over the caption at 200,
    // 40, which the third has to leave standing alone again.
    const std::function<void()> changes[] = {
        [&] { block.set({120, 80, 30}); },  // moved away from where it was
        [&] { block.set({120, 160, 60}); },  // grown
        [&] { block.set({130, 20, 10}); },  // shrunk
        [&] { caption.set("第二行 second"); },  // another part alone
        [&] { block.set({0, 0, 0}); },  // gone
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        // The frame count from before the change is part of the condition: the shape is judged
        // only after a newer frame has been drawn and no damage is left to draw. That keeps a
        // match from before the change from ending the wait.
        const int frames = backend_->framesDrawn(w);
        changes[i]();
        EXPECT_TRUE(waitFor([&] { return backend_->framesDrawn(w) > frames && !w.host().hasDamage() && same(); }));
    }
}

// Checks the two conversions between the kit and X for a window frame: the vertical axis is turned
// over, and the minimum size is handed to the window manager as a hint.
TEST_F(GtkBackendTest, FramesRunBottomUpAndKeepTheMinimumSize) {
    WindowOptions o = options("F", {300, 200});
    o.minSize = Size{250, 150};
    Window w([] { return Text("x"); }, o);
    w.setFrame({100, 300, 300, 200});
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    auto screen = backend_->screens().at(0);
    EXPECT_EQ(screen.frame, (Rect{0, 0, 1280, 800}));
    auto [x, y] = onScreen(w, {0, 0});
    EXPECT_EQ(x, 100);
    // The kit measures y from the bottom of the screen to the window's lower edge, X from the top
    // to its upper edge. On a screen 800 high, a window at 300 that is 200 tall has its top at 500
    // from below, which is 300 from above.
    EXPECT_EQ(y, 800 - 300 - 200);
    XSizeHints hints;
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x_, backend_->xWindowOf(w), &hints, &supplied));
    // The size fields mean something only when their flag is set, so the flag is checked along
    // with the numbers.
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 250);
    EXPECT_EQ(hints.min_height, 150);
}

TEST_F(GtkBackendTest, AScreensNumberIsItsRandROutput) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x_, DefaultRootWindow(x_), True, &count);
    ASSERT_TRUE(monitors && count > 0 && monitors[0].noutput > 0);
    // Copied out before the list is freed, since the outputs array is part of the memory
    // XRRGetMonitors returned.
    const RROutput output = monitors[0].outputs[0];
    XRRFreeMonitors(monitors);
    ASSERT_NE(output, 0u);
    EXPECT_EQ(backend_->screens().at(0).number, int(output)) << "the connector, not the place in the list";
}

TEST_F(GtkBackendTest, AClickedLinkOpensThroughTheDesktopsOpenerWhichTellsWhenNothingOpensIt) {
    ondrel::testing::ScopedTempDirs dirs;
    std::vector<std::string> failed;
    // The handler is process-wide and refers to a local vector, so it has to be taken out again
    // before this test returns, as the last line does.
    system::setOpenFailureHandler([&](const std::string& target) { failed.push_back(target); });
    TextRun link{"the site"};
    link.link = "https://example.com/page";
    Window w([&] { return Text({link}).padding(10); }, options("Link", {200, 60}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    // The opener that succeeds comes first and the list of failures is never cleared. The final
    // count of one therefore covers both passes: a late report from the successful one would have
    // turned up by then as a second entry.
    for (int exitCode : {0, 3}) {
        SCOPED_TRACE(exitCode);
        // A fresh opener in a folder of its own for each exit code, so what the first one recorded
        // cannot satisfy the wait of the second pass.
        ondrel::testing::FakeOpener opener(dirs.root() / std::to_string(exitCode), exitCode);
        const Rect text = w.host().get(Query::text("the site")).frame();
        click(w, {text.midX(), text.midY()});
        ASSERT_TRUE(waitFor([&] { return opener.opened().has_value(); }));
        EXPECT_EQ(opener.opened(), "https://example.com/page");
        if (exitCode != 0) {
            EXPECT_TRUE(waitFor([&] { return !failed.empty(); }));
            EXPECT_EQ(failed, std::vector<std::string>{"https://example.com/page"});
        }
    }
    EXPECT_EQ(failed.size(), 1u) << "the link that opened told nothing";
    system::setOpenFailureHandler(nullptr);
}

// Follows real input through the whole way in: a click to a button's action, a click that focuses
// a text field, keys to its binding, and a key equivalent to the main menu ahead of the field.
TEST_F(GtkBackendTest, ClicksAndKeysReachTheContent) {
    int taps = 0, saves = 0;
    std::string text;
    Binding<std::string> field{[&] { return text; }, [&](std::string v) { text = std::move(v); }};
    MainMenu::set({MenuItem::sub("File", {MenuItem::button("Save", [&] { ++saves; }).key("s")})});
    Window w(
        [&] {
            return VStack({Button("Press", [&] { ++taps; }).frame(120, 40), TextField("Name", field).frame(200, 30)})
                .padding(10);
        },
        options("Input", {260, 120}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    Rect button = w.host().get(Query::role("button")).frame();
    click(w, {button.midX(), button.midY()});
    EXPECT_TRUE(waitFor([&] { return taps == 1; })) << "the button ran its action";

    Rect input = w.host().get(Query::role("textField")).frame();
    click(w, {input.midX(), input.midY()});
    // Keys sent before the field has the focus would not reach it, so the test stops here if the
    // click did not give it.
    ASSERT_TRUE(waitFor([&] { return w.host().focusedIdentity().has_value(); }));
    key(XK_h);
    key(XK_i, {XK_Shift_L});
    EXPECT_TRUE(waitFor([&] { return text == "hI"; })) << text;

    key(XK_s, {XK_Control_L});
    EXPECT_TRUE(waitFor([&] { return saves == 1; })) << "Control-S answers the menu's Command-S";
    EXPECT_EQ(text, "hI") << "a key equivalent types nothing";
    // The main menu is shared by the whole process and its action refers to a local counter, so it
    // is emptied before that counter goes away.
    MainMenu::set({});
}

// Wheel turns arrive in X as presses of buttons 5 and 4. Content that moves towards its end goes
// up, so the first row's y gets smaller; one notch back must land on exactly the starting offset,
// with no remainder left over.
TEST_F(GtkBackendTest, TheWheelScrollsTowardsTheEndAndBack) {
    Window w(
        [] {
            std::vector<View> rows;
            for (int i = 0; i < 100; ++i) rows.push_back(Text("row " + std::to_string(i)).id(std::to_string(i)));
            return ScrollView(VStack(HorizontalAlignment::leading, 4.0, rows));
        },
        options("Scroll", {200, 200}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    const double top = w.host().get(Query::text("row 0")).frame().y;
    click(w, {100, 100}, 5);  // the wheel turned towards the user
    ASSERT_TRUE(waitFor([&] { return w.host().get(Query::text("row 0")).frame().y < top; }));
    click(w, {100, 100}, 4);
    EXPECT_TRUE(waitFor([&] { return w.host().get(Query::text("row 0")).frame().y == top; }));
}

// A scrolled pane's pixels moved on the server must be the kept copy's, also where the server did not have
// the pixels it moved: under another window, off the screen; and with an opaque bar in front at its top,
// whose pixels stay where they are.
TEST_F(GtkBackendTest, ScrolledPixelsOnTheServerStayTheKeptCopys) {
    // The three situations differ in which pixels the server really has when it is asked to move
    // them. Where part of the window is covered or off the screen there is nothing to move, and
    // that part has to come from the backend's own copy.
    enum class Hidden { nothing, byAnotherWindow, offTheScreen };
    const std::pair<Hidden, bool> cases[] = {
        {Hidden::nothing, false}, {Hidden::byAnotherWindow, false}, {Hidden::offTheScreen, false}, {Hidden::nothing, true}, {Hidden::byAnotherWindow, true}};
    for (const auto& c : cases) {
        // Named apart: a lambda does not capture a structured binding with every compiler.
        const Hidden hidden = c.first;
        const bool bar = c.second;
        SCOPED_TRACE(std::to_string(int(hidden)) + (bar ? " under a bar" : ""));
        Window w(
            [bar] {
                // Sixty rows of 24 points make 1440 points in a window of 200, far more than the
                // wheel turns below use up. The background repeats only after seven rows, 168
                // points, so a strip left behind by a smaller distance shows up as a wrong colour.
                std::vector<View> rows;
                for (int i = 0; i < 60; ++i)
                    rows.push_back(Text("row " + std::to_string(i))
                                       .frame(View::FlexFrame{.maxWidth = 10000, .alignment = Alignment::leading()})
                                       .frame(std::nullopt, 24.0)
                                       .background(Color::rgb255(0x204080u * unsigned(i % 7) & 0xffffffu))
                                       .id(std::to_string(i)));
                View scroll = ScrollView(VStack(HorizontalAlignment::leading, 0.0, rows));
                if (!bar) return scroll;
                // The bar's height of 30.5 ends between two pixel rows at one pixel per point, so
                // its lower edge does not fall on a whole pixel. That is the harder case for
                // deciding which rows may be moved and which must be drawn again.
                return scroll.overlay(Text("bar").frame(View::FlexFrame{.maxWidth = 10000}).frame(std::nullopt, 30.5).background(Color::whiteColor()),
                                      Alignment::top());
            },
            options("Scroll", {200, 200}));
        const Rect shown{100, 300, 200, 200};
        w.setFrame(shown);
        w.show();
        ASSERT_TRUE(waitForDrawn(w));
        ASSERT_TRUE(waitFor([&] { return differingPixels(w) == 0; }));
        // The lower half hidden: the wheel below moves it up into the upper half.
        ::Window cover = 0;
        // The window spans x 100 to 300 and y 300 to 500 on the screen. The cover starts at the
        // content's point 0, 100 less 20 pixels, so it takes x 80 to 340 and y 400 to 540: the
        // whole lower half with a margin. Being override-redirect, it is placed as asked with no
        // window manager involved.
        if (hidden == Hidden::byAnotherWindow) {
            auto [x, y] = onScreen(w, {0, 100});
            XSetWindowAttributes a{};
            a.override_redirect = True;
            a.background_pixel = 0x00ff00;
            cover = XCreateWindow(x_, DefaultRootWindow(x_), x - 20, y, 260, 140, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
            XMapRaised(x_, cover);
        } else if (hidden == Hidden::offTheScreen) {
            // A frame at y -100 with height 200 has its upper edge 100 above the bottom, which is
            // 700 from the top of the 800 pixel screen. The lower half of the window then lies
            // below the screen's edge.
            w.setFrame({shown.x, -100, shown.width, shown.height});
            ASSERT_TRUE(waitFor([&] { return onScreen(w, {0, 0}).second == 700; }));
        }
        XSync(x_, False);
        // Three notches down, one back and one down again, so pixels are moved both ways. The
        // point 100, 50 is in the upper half, which stays reachable in all the cases.
        for (unsigned button : {5u, 5u, 5u, 4u, 5u}) {
            const double before = w.host().get(Query::text("row 0")).frame().y;
            const int frames = backend_->framesDrawn(w);
            click(w, {100, 50}, button);
            // Each notch must have moved the rows and been drawn, with nothing pending, before the
            // next is sent. Otherwise several could be merged into a single larger move and the
            // small steps would go untested.
            ASSERT_TRUE(waitFor([&] {
                return w.host().get(Query::text("row 0")).frame().y != before && backend_->framesDrawn(w) > frames &&
                       !w.host().hasDamage() && !w.host().needsRender();
            }));
        }
        // Uncovering the window, or bringing it back on the screen, makes its hidden part visible
        // for the first time since the scrolling. The comparison that follows shows whether that
        // part was kept up to date.
        if (cover) XDestroyWindow(x_, cover);
        if (hidden == Hidden::offTheScreen) w.setFrame(shown);
        EXPECT_TRUE(waitFor([&] { return differingPixels(w) == 0; })) << differingPixels(w, "scrolled") << " pixels differ";
    }
}

TEST_F(GtkBackendTest, LocalMonitorsSeeKeyCodesAndModifierChanges) {
    std::vector<Event> seen;
    // The monitor returns the event it was given, so it only watches and the event goes on to its
    // window. It sees every kind of event but records two, which leaves key releases out; this is
    // why the list below holds Return, F1, and then the Alt key going down and up.
    auto token = EventMonitor::addLocal(kAnyEvent, [&](const Event& e) -> std::optional<Event> {
        if (e.type == Event::Type::keyDown || e.type == Event::Type::flagsChanged) seen.push_back(e);
        return e;
    });
    Window w([] { return Text("keys"); }, options("Keys", {200, 80}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    auto [x, y] = onScreen(w, {10, 10});
    // The pointer is put over the window before the keys are sent, as no click gives this window
    // the keyboard.
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    key(XK_Return);
    key(XK_F1);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Alt_R), True, CurrentTime);
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Alt_R), False, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 4; })) << seen.size();
    EXPECT_EQ(seen[0].keyCode, 36);
    EXPECT_EQ(seen[0].characters, "\r");
    EXPECT_EQ(seen[1].keyCode, 122);
    EXPECT_EQ(seen[2].type, Event::Type::flagsChanged);
    EXPECT_EQ(seen[2].keyCode, 61) << "the right Alt key is the right Option key";
    EXPECT_TRUE(seen[2].modifiers.option);
    EXPECT_EQ(seen[2].flags, Event::Flags::option | Event::Flags::rightOption) << "with the right Option device bit";
    EXPECT_FALSE(seen[3].modifiers.option);
    EXPECT_EQ(seen[3].flags, 0u);
    EventMonitor::remove(token);
}

// Two presses one pixel apart must still count as a double click, so the click count reaches 2
// although the pointer moved a little.
TEST_F(GtkBackendTest, PressesCountDoubleClicksAndThePointerIsFoundOnTheScreen) {
    std::vector<int> counts;
    auto token = EventMonitor::addLocal(maskOf(Event::Type::leftMouseDown), [&](const Event& e) -> std::optional<Event> {
        counts.push_back(e.clickCount);
        return e;
    });
    Window w([] { return Text("clicks"); }, options("Clicks", {200, 80}));
    w.setFrame({100, 500, 200, 80});
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    click(w, {20, 20});
    click(w, {21, 20});
    ASSERT_TRUE(waitFor([&] { return counts.size() == 2; }));
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    auto at = backend_->pointerLocation();
    ASSERT_TRUE(at);
    // The window's top is 800 - 500 - 80 = 220 pixels below the screen's top, and the second click
    // is 20 below that, at 240. Counted from the bottom this is 560; x is the window's 100 plus
    // 21.
    EXPECT_EQ(*at, (Point{121, 800 - (800 - 500 - 80) - 20}));
    EventMonitor::remove(token);
}

// Focus is moved by hand with XSetInputFocus between two windows of the backend and one of a
// foreign client. The application should count as active whenever the focus is on one of its own
// windows, and a passage from one of them to the other must not count as a new activation.
TEST_F(GtkBackendTest, TheApplicationIsActiveWhileOneOfItsWindowsHasTheFocus) {
    // Another client's window, to hold the focus while ours do not.
    ::Window other = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 900, 500, 100, 100, 0, 0, 0);
    XMapWindow(x_, other);
    // X refuses to focus a window that is not viewable and answers with an error, so the foreign
    // window has to be mapped before it is used, as the other two are once they have been drawn.
    XSync(x_, False);
    auto focusOn = [&](::Window id) {
        XSetInputFocus(x_, id, RevertToParent, CurrentTime);
        XFlush(x_);
    };
    auto focused = [&] {
        ::Window id = 0;
        int revert = 0;
        XGetInputFocus(x_, &id, &revert);
        return id;
    };
    int became = 0;
    auto sub = Application::didBecomeActive().connect([&] { ++became; });
    Window a([] { return Text("a"); }, options("A", {200, 100}));
    Window b([] { return Text("b"); }, options("B", {200, 100}));
    a.setFrame({100, 500, 200, 100});
    b.setFrame({400, 500, 200, 100});
    a.show();
    b.show();
    ASSERT_TRUE(waitForDrawn(a));
    ASSERT_TRUE(waitForDrawn(b));
    focusOn(other);
    ASSERT_TRUE(waitFor([] { return !Application::isActive(); })) << "another application has the focus";
    // Showing the windows may already have activated the application, so counting starts afresh
    // from the known inactive state.
    became = 0;

    Application::activate();
    ASSERT_TRUE(waitFor([&] { return Application::isActive(); }));
    EXPECT_EQ(focused(), backend_->xWindowOf(b)) << "the front-most window takes the focus";
    EXPECT_EQ(became, 1);

    // The focus goes from b to a and then to the foreign window. Waiting for the application to
    // become inactive makes sure both moves were handled before the count is checked: it must
    // still be 1 from the activation above.
    focusOn(backend_->xWindowOf(a));
    focusOn(other);
    ASSERT_TRUE(waitFor([] { return !Application::isActive(); }));
    EXPECT_EQ(became, 1) << "the focus passing between our own windows did not count";
    focusOn(backend_->xWindowOf(a));
    ASSERT_TRUE(waitFor([&] { return became == 2; })) << "a click back into our window activates us again";
    XDestroyWindow(x_, other);
    XSync(x_, False);
}

// Under a window manager, as on a user's desktop: the window it gives the keyboard to is the key window,
// and a click on a window that is not key brings it forward and counts.
TEST_F(GtkBackendTest, AfterAWindowClosesTheFirstClickInTheOneBeneathCounts) {
    // Created before the windows, so the manager is still there when they are destroyed at the end
    // of the test.
    testing::WindowManager manager(x_);
    ASSERT_TRUE(waitFor([&] { return manager.running(); })) << "openbox did not start";
    int clicks = 0;
    Window main([&] { return Rectangle().fill(Color::systemBlue()).onTapGesture([&] { ++clicks; }); }, options("Main", {300, 200}));
    Window about([] { return Text("about"); }, options("About", {200, 120}));
    main.setFrame({100, 400, 300, 200});
    about.setFrame({600, 400, 200, 120});
    main.show();

    ASSERT_TRUE(waitForDrawn(main));
    // Asks the window manager which window is active. The check that it names one at all matters
    // because xWindowOf gives 0 for a window that has none, and two zeros would otherwise pass for
    // a match.
    auto front = [&](Window& w) { return waitFor([&] { return manager.active() && manager.active() == ::Window(backend_->xWindowOf(w)); }); };
    ASSERT_TRUE(front(main));
    about.show();
    ASSERT_TRUE(waitForDrawn(about));
    ASSERT_TRUE(front(about));
    EXPECT_FALSE(main.isKey());

    // Closed as Ctrl+W closes it: the window manager hands the keyboard back.
    about.close();
    ASSERT_TRUE(front(main)) << "the window manager gives the keyboard to the window beneath";
    EXPECT_TRUE(waitFor([&] { return main.isKey(); })) << "the window with the keyboard is the key window";
    click(main, {150, 100});
    EXPECT_TRUE(waitFor([&] { return clicks == 1; })) << "the first click after the close";

    // A click on a window behind another one of ours: it comes forward, takes the keyboard and hears it.
    about.show();
    ASSERT_TRUE(front(about));
    // Both halves are waited for: the other window becoming key and this one ceasing to be. Only
    // then does the next click test a window that really is behind and not key.
    ASSERT_TRUE(waitFor([&] { return about.isKey() && !main.isKey(); }));
    click(main, {150, 100});
    EXPECT_TRUE(waitFor([&] { return clicks == 2; })) << "the click that brings the window forward";
    EXPECT_TRUE(front(main));
    EXPECT_TRUE(waitFor([&] { return main.isKey() && !about.isKey(); }));
}

// Another application dragging a URI list over our windows by the XDND protocol, on the test's own
// connection: `pump` answers the target's requests and records its replies.
class XdndSource {
public:
    // The source's window is never mapped; it serves as the identity of the drag. It owns the
    // XdndSelection so that the target can ask for the dragged data, and the server drops that
    // ownership when the window is destroyed.
    XdndSource(Display* x, std::string uris) : x_(x), uris_(std::move(uris)) {
        window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(x_, atom("XdndSelection"), window_, CurrentTime);
    }
    ~XdndSource() { XDestroyWindow(x_, window_); }

    void enter(::Window target) {
        target_ = target;
        // The fields follow the XDND protocol: the source window, the protocol version 5 in the
        // top byte, then up to three offered types in the message itself. One type is offered here
        // and the other two places are left at zero.
        send("XdndEnter", {long(window_), 5L << 24, long(atom("text/uri-list")), 0, 0});
    }
    // Moves to a point of the root window; the target answers with a status.
    void moveTo(int x, int y) {
        // Forgets earlier replies, so that answered() speaks for this move and not for one before
        // it. The root coordinates travel packed in a single value, x in the upper 16 bits and y
        // in the lower.
        statuses_ = 0;
        send("XdndPosition", {long(window_), 0, (long(x) << 16) | y, CurrentTime, long(atom("XdndActionCopy"))});
    }
    void drop() { send("XdndDrop", {long(window_), 0, CurrentTime, 0, 0}); }
    void leave() { send("XdndLeave", {long(window_), 0, 0, 0, 0}); }

    // Handles what the server sent the source; true once a status came for the last move.
    void pump() {
        // Takes events until none is waiting and never blocks, so it can be called from a waitFor
        // condition. The data requests have to be served here as well: the target may want the
        // list before it replies, and both sides run on the same thread.
        while (XPending(x_)) {
            XEvent e;
            XNextEvent(x_, &e);
            if (e.type == SelectionRequest) answer(e.xselectionrequest);
            if (e.type != ClientMessage) continue;
            if (e.xclient.message_type == atom("XdndStatus")) {
                ++statuses_;
                // The lowest bit of the second field says yes or no in both replies: whether a
                // drop would be taken here, and later whether it was.
                accepted_ = e.xclient.data.l[1] & 1;
            } else if (e.xclient.message_type == atom("XdndFinished")) {
                finished_ = e.xclient.data.l[1] & 1;
            }
        }
    }
    // The comma runs pump first and then looks at the count, so each poll also serves the target's
    // requests.
    bool answered() { return pump(), statuses_ > 0; }
    bool accepted() const { return accepted_; }
    // Whether the target took the drop, once it said.
    std::optional<bool> finished() { return pump(), finished_; }

private:
    Atom atom(const char* name) { return XInternAtom(x_, name, False); }
    void send(const char* type, std::array<long, 5> data) {
        // Zeroed first, so that unused fields are sent as zero. An event sent with no mask goes to
        // the client that created the target window.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target_;
        e.xclient.message_type = atom(type);
        e.xclient.format = 32;
        for (size_t i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
        XSendEvent(x_, target_, False, NoEventMask, &e);
        XFlush(x_);
    }
    // Answers a request for the dragged data. The data is written to the property the requestor
    // named before the notification is sent, because the requestor reads it as soon as that
    // arrives. A type other than the URI list is refused by leaving the property as None, which
    // still ends the requestor's wait.
    void answer(const XSelectionRequestEvent& r) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == atom("text/uri-list")) {
            XChangeProperty(x_, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uris_.data()), int(uris_.size()));
            reply.xselection.property = r.property;
        }
        XSendEvent(x_, r.requestor, False, NoEventMask, &reply);
        XFlush(x_);
    }

    Display* x_;
    std::string uris_;
    ::Window window_ = 0, target_ = 0;
    int statuses_ = 0;
    bool accepted_ = false;
    // Empty until the target sends its final message, which keeps a drop that was refused apart
    // from one that has not been answered yet.
    std::optional<bool> finished_;
};

// Plays complete drags in three variants. Escapes in the URIs must be decoded as UTF-8: %20
// becomes a space and %E4%BC%9A the single character 会. A point beside the view and a list without
// local files must both end as drops that were not taken.
TEST_F(GtkBackendTest, FilesDroppedFromAnotherApplicationReachTheDropDestination) {
    struct Case {
        const char* name;
        std::string uris;
        Point at;
        std::vector<std::string> delivered;  // what the destination got; empty: nothing
        bool taken;
    };
    const std::vector<Case> cases = {
        {"local files on the destination", "file:///tmp/a%20b.wav\r\nfile:///tmp/%E4%BC%9A.m4a\r\n", {50, 50},
         {"/tmp/a b.wav", "/tmp/会.m4a"}, true},
        {"beside the destination", "file:///tmp/a.wav\r\n", {250, 50}, {}, false},
        {"no local file among the items", "https://example.com/a.wav\r\n", {50, 50}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> delivered;
        Point droppedAt{};
        runtime::Published<bool> targeted(false);
        std::vector<bool> targetedSeen;
        // Records the changes of the targeted flag in order. The end state alone would be false
        // both for a drag that was never noticed and for one that was properly finished.
        auto sub = targeted.sink([&](const bool& v) { targetedSeen.push_back(v); });
        Window w(
            [&] {
                return HStack(
                    {Rectangle()
                         .fill(Color::systemBlue())
                         .frame(100, 100)
                         .dropDestination(
                             [&](const std::vector<std::string>& paths, Point at) {
                                 delivered = paths;
                                 droppedAt = at;
                                 return true;
                             },
                             Binding<bool>{[&] { return targeted.get(); }, [&](bool v) { targeted.set(v); }}),
                     Spacer()});
            },
            options("Drop", {300, 100}));
        w.setFrame({100, 500, 300, 100});
        w.show();
        ASSERT_TRUE(waitForDrawn(w));
        XdndSource source(x_, c.uris);
        source.enter(backend_->xWindowOf(w));
        auto [x, y] = onScreen(w, c.at);
        source.moveTo(x, y);
        ASSERT_TRUE(waitFor([&] { return source.answered(); }));
        // All cases offer the same type, so the answer can only differ by what the list contains.
        // The drop beside the destination is accepted at this stage as well, since the window as a
        // whole takes files, and is turned down only when it is dropped.
        EXPECT_EQ(source.accepted(), c.uris.starts_with("file:")) << "files are offered to the window";
        source.drop();
        ASSERT_TRUE(waitFor([&] { return source.finished().has_value(); }));
        EXPECT_EQ(*source.finished(), c.taken);
        EXPECT_EQ(delivered, c.delivered);
        if (c.taken) {
            // The destination starts at the window's origin, so the point it is given equals the
            // one in the window.
            EXPECT_EQ(droppedAt, c.at);
            EXPECT_EQ(targetedSeen, (std::vector<bool>{true, false})) << "targeted while over it, until the drop";
        }
        EXPECT_FALSE(targeted.get());
    }
}

// After a leave there is no drop to clear the flag, so the leave itself has to do it. The test
// first waits until the view is targeted; without that, the final state would be true from the
// beginning.
TEST_F(GtkBackendTest, ADragThatLeavesUntargetsTheDestination) {
    runtime::Published<bool> targeted(false);
    bool dropped = false;
    Window w(
        [&] {
            return Rectangle().fill(Color::systemBlue()).frame(100, 100).dropDestination(
                [&](const std::vector<std::string>&, Point) { return dropped = true; },
                Binding<bool>{[&] { return targeted.get(); }, [&](bool v) { targeted.set(v); }});
        },
        options("Leave", {100, 100}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    XdndSource source(x_, "file:///tmp/a.wav\r\n");
    source.enter(backend_->xWindowOf(w));
    auto [x, y] = onScreen(w, {50, 50});
    source.moveTo(x, y);
    ASSERT_TRUE(waitFor([&] { return source.answered() && targeted.get(); }));
    source.leave();
    EXPECT_TRUE(waitFor([&] { return !targeted.get(); }));
    EXPECT_FALSE(dropped);
}

// The desktop's settings daemon: owns the screen's XSETTINGS selection and publishes integer settings.
class XSettingsStandIn {
public:
    // The settings are written before the selection is taken and the MANAGER message is sent to
    // the root window. A client reads them as soon as it learns of the new owner, so it must find
    // a complete property at that moment.
    explicit XSettingsStandIn(Display* x) : x_(x) {
        window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
        publish();
        XSetSelectionOwner(x_, atom("_XSETTINGS_S0"), window_, CurrentTime);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = DefaultRootWindow(x_);
        e.xclient.message_type = atom("MANAGER");
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = long(atom("_XSETTINGS_S0"));
        e.xclient.data.l[2] = long(window_);
        XSendEvent(x_, DefaultRootWindow(x_), False, StructureNotifyMask, &e);
        XSync(x_, False);
    }
    ~XSettingsStandIn() {
        XDestroyWindow(x_, window_);
        XSync(x_, False);
    }
    // Keeps the earlier values and publishes them all again, as the property holds the complete
    // set. A setting left out of it would look to the clients as if it had been withdrawn.
    void set(const std::string& name, int value) {
        values_[name] = value;
        ++serial_;
        publish();
    }

private:
    Atom atom(const char* name) { return XInternAtom(x_, name, False); }
    // Writes the XSETTINGS format: the byte order, three bytes of padding, the serial and the
    // number of settings, then a record for each. A record has its type, a spare byte, the name's
    // length in 16 bits, the name padded to four bytes, a serial and the value.
    // Net/DoubleClickTime has 19 characters and gets one byte of padding, so its record takes 4 +
    // 20 + 4 + 4 = 32 bytes.
    void publish() {
        std::string data;
        // Copies the number's bytes as they lie in memory, which is why the first byte of the data
        // has to state this machine's byte order.
        auto put32 = [&](std::uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
        const std::uint16_t probe = 1;
        data.push_back(*reinterpret_cast<const char*>(&probe) == 1 ? LSBFirst : MSBFirst);  // our own byte order
        data.append(3, '\0');
        put32(serial_);
        put32(std::uint32_t(values_.size()));
        for (const auto& [name, value] : values_) {
            data.push_back(0);  // an integer
            data.push_back(0);
            std::uint16_t length = std::uint16_t(name.size());
            data.append(reinterpret_cast<const char*>(&length), 2);
            data += name;
            // The outer remainder turns a padding of four into none: a name of 20 characters gets
            // 0 bytes, one of 19 gets 1.
            data.append((4 - name.size() % 4) % 4, '\0');
            put32(serial_);
            put32(std::uint32_t(value));
        }
        XChangeProperty(x_, window_, atom("_XSETTINGS_SETTINGS"), atom("_XSETTINGS_SETTINGS"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        XSync(x_, False);
    }

    Display* x_;
    ::Window window_ = 0;
    std::uint32_t serial_ = 0;
    std::map<std::string, int> values_;
};

// Reads an integer property of GTK's settings object. The variable must be a gint, since
// g_object_get writes through an untyped pointer and cannot check it; the null ends the argument
// list.
int gtkSetting(const char* name) {
    gint v = 0;
    g_object_get(gtk_settings_get_default(), name, &v, nullptr);
    return v;
}

// Adds a settings daemon to the fixture, so a test can change what the desktop prescribes while
// the backend runs. GTK keeps its settings for the whole process, which is why the defaults are
// put back after each test.
class DesktopSettingsTest : public GtkBackendTest {
protected:
    void SetUp() override {
        GtkBackendTest::SetUp();
        // A fatal failure in the base class's SetUp ends that function alone and this one goes on,
        // so the connection has to be checked before it is used.
        if (x_) settings_ = std::make_unique<XSettingsStandIn>(x_);
    }
    // Sets one of the desktop's settings and waits until GTK took it.
    void setting(const char* xsetting, const char* gtkName, int value) {
        // The new value reaches GTK as an event on its own connection, some time after it was
        // published. A test that sent input straight away could still be measured by the old
        // value.
        settings_->set(xsetting, value);
        ASSERT_TRUE(waitFor([&] { return gtkSetting(gtkName) == value; })) << xsetting;
    }
    void TearDown() override {
        // The next tests find GTK's own defaults again.
        if (settings_) {
            // Put back while the daemon, the backend and the loop are all still there, because the
            // waits below need them to see the values arrive. The scale factor is checked through
            // the backend's screen instead of a GTK property.
            settings_->set("Gdk/WindowScalingFactor", 1);
            setting("Net/DoubleClickTime", "gtk-double-click-time", 400);
            setting("Net/DoubleClickDistance", "gtk-double-click-distance", 5);
            setting("Net/DndDragThreshold", "gtk-dnd-drag-threshold", 8);
            EXPECT_TRUE(waitFor([&] { return backend_->screens().at(0).scale == 1; }));
            settings_.reset();
        }
        GtkBackendTest::TearDown();
    }
    std::unique_ptr<XSettingsStandIn> settings_;
};

TEST_F(DesktopSettingsTest, DoubleClicksAreTimedAndSpacedByTheDesktop) {
    struct Case {
        const char* name;
        int time, distance;  // the desktop's double click
        unsigned delayMs;    // between the clicks
        int dx;              // how far apart they are
        std::vector<int> counts;
    };
    // The first two cases have the same 300 ms between the clicks and differ in the time allowed,
    // 150 or 1000. The last two have the same 10 pixels and differ in the distance allowed, 20 or
    // 5. The outcome can therefore only come from the desktop's setting.
    const Case cases[] = {
        {"slower than a short double-click time", 150, 5, 300, 0, {1, 1}},
        {"within a long double-click time", 1000, 5, 300, 0, {1, 2}},
        {"within a wide double-click distance", 1000, 20, 0, 10, {1, 2}},
        {"beyond a narrow double-click distance", 1000, 5, 0, 10, {1, 1}},
    };
    std::vector<int> counts;
    auto token = EventMonitor::addLocal(maskOf(Event::Type::leftMouseDown), [&](const Event& e) -> std::optional<Event> {
        counts.push_back(e.clickCount);
        return e;
    });
    Window w([] { return Text("clicks"); }, options("Clicks", {200, 80}));
    w.setFrame({100, 500, 200, 80});
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    double left = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setting("Net/DoubleClickTime", "gtk-double-click-time", c.time);
        setting("Net/DoubleClickDistance", "gtk-double-click-distance", c.distance);
        counts.clear();
        // Each case clicks further right, so none continues the last one's double click.
        auto [x, y] = onScreen(w, {left, 20});
        // The cases start at 10, 50, 90 and 130 in a window 200 wide. Even after a second click 10
        // pixels to the right, the next case begins at least 30 away, more than the widest
        // distance of 20.
        left += 40;
        XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XTestFakeMotionEvent(x_, -1, x + c.dx, y, CurrentTime);
        // The server waits before the second press: its time stamp is that much later.
        XTestFakeButtonEvent(x_, 1, True, c.delayMs);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
        ASSERT_TRUE(waitFor([&] { return counts.size() == 2; }));
        EXPECT_EQ(counts, c.counts);
    }
    EventMonitor::remove(token);
}

TEST_F(DesktopSettingsTest, APressBecomesADragBeyondTheDesktopsThreshold) {
    // The threshold of 30 lies between the two moves below, at 20 and at 40 pixels from the press.
    setting("Net/DndDragThreshold", "gtk-dnd-drag-threshold", 30);
    std::vector<double> moved;
    Window w([&] { return Rectangle().fill(Color::systemBlue()).frame(300, 100).onDrag([&](const DragValue& v) {
                     moved.push_back(v.translation.width);
                 }); },
             options("Drag", {300, 100}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    auto [x, y] = onScreen(w, {20, 50});
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeMotionEvent(x_, -1, x + 20, y, CurrentTime);
    XTestFakeMotionEvent(x_, -1, x + 40, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(waitFor([&] { return !moved.empty(); }));
    // The first report also shows where the distance is measured from: it says 40, counted from
    // the press, and not the 10 points beyond the threshold.
    EXPECT_EQ(moved.front(), 40) << "20 points is still a press where the desktop says 30";
}

// Changes the scale while the window is already on screen. The screen's 1280 by 800 pixels become
// 640 by 400 points, and the window of 320 points has to grow to 640 pixels and be drawn afresh at
// that resolution.
TEST_F(DesktopSettingsTest, TheDesktopsScaleFactorDrawsSharperPixels) {
    Window w([] { return sampleContent("缩放 Scale"); }, options("Scaled", {320, 160}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    settings_->set("Gdk/WindowScalingFactor", 2);
    ASSERT_TRUE(waitFor([&] { return backend_->screens().at(0).scale == 2; }));
    EXPECT_EQ(backend_->screens().at(0).frame, (Rect{0, 0, 640, 400})) << "the screen in points";
    XWindowAttributes a;
    ASSERT_TRUE(waitFor([&] { return XGetWindowAttributes(x_, backend_->xWindowOf(w), &a) && a.width == 640; }))
        << "two pixels a point";
    EXPECT_TRUE(waitFor([&] { return differingPixels(w, {}, 2) == 0; })) << differingPixels(w, "scaled", 2) << " pixels differ";
    differingPixels(w, "window-scale2", 2);
}

// Saves what the server shows of `window` (the root window when null) into ONDREL_SCREENSHOT_DIR, when set.
void saveScreenshot(const std::string& name, GdkWindow* window = nullptr, int x = 0, int y = 0, int width = 0, int height = 0) {
    // Without the variable nothing is read from the server or written, so the pictures never
    // influence a test's result.
    const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR");
    if (!dir) return;
    if (!window) window = gdk_get_default_root_window();
    // A width of zero stands for the whole window; a height passed along with it is replaced too.
    // Callers that want a part of the window give all four numbers.
    if (!width) width = gdk_window_get_width(window), height = gdk_window_get_height(window);
    if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(window, x, y, width, height)) {
        gdk_pixbuf_save(pb, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
        g_object_unref(pb);
    }
}

// Waits for a GTK top-level of `type` to be mapped and returns it.
GtkWidget* mappedToplevel(GType type) {
    // Looks once and gives null when no such window is mapped, so callers ask again on a timer. If
    // several match, the last in the list is returned. The list is the caller's to free but the
    // widgets in it are not, so the result stays GTK's.
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

TEST_F(GtkBackendTest, AnAlertAnswersItsButtonsAndKeys) {
    // Three buttons and no other wishes: Return is expected to answer 0, the first, and Escape 2,
    // the last. The second alert moves Return to button 1, so that its destructive button 0 is not
    // what Return presses.
    const Alert remove{.style = Alert::Style::critical,
                       .messageText = "删除这条记录？",
                       .informativeText = "This cannot be undone.",
                       .buttons = {"Delete", "Keep", "Cancel"}};
    const Alert endMeeting{.messageText = "结束这场会议？",
                           .informativeText = "已记录 00:12:34 · 56 句。结束后停止收听。",
                           .buttons = {"结束会议", "继续记录"},
                           .returnButton = 1,
                           .destructiveButton = 0};
    struct Case {
        const char* name;
        const Alert& alert;
        KeySym key;         // 0: a click on `clicked`
        int clicked;
        int expected;
        const char* screenshot;
    };
    const Case cases[] = {
        {"Return: the first button", remove, XK_Return, 0, 0, "alert"},
        {"Escape: the last button", remove, XK_Escape, 0, 2, nullptr},
        {"Return: the button it is given to, past a destructive one", endMeeting, XK_Return, 0, 1, "alert-destructive"},
        {"Escape cancels", endMeeting, XK_Escape, 0, 1, nullptr},
        {"a click on the destructive button", endMeeting, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool pressed = false;
        int ticksShown = 0;
        std::vector<bool> destructive;
        // The timer has to exist before runAlert, which does not return until the alert is
        // answered; it fires in the loop that runs meanwhile. Once it has pressed something it
        // does nothing more, so a dialog that is slow to close is not answered twice.
        runtime::Timer watch = runtime::Timer::every(10ms, [&] {
            if (pressed) return;
            GtkWidget* dialog = mappedToplevel(GTK_TYPE_MESSAGE_DIALOG);
            if (!dialog) return;
            // A few ticks on screen first, so the picture shows it drawn.
            if (++ticksShown < 10) return;
            pressed = true;
            // The buttons' positions in the alert serve as GTK's response numbers, which is how a
            // button's widget is found here. The styles are noted while the dialog exists, as its
            // widgets are gone once runAlert has returned.
            for (int i = 0; i < int(c.alert.buttons.size()); ++i)
                destructive.push_back(gtk_style_context_has_class(
                    gtk_widget_get_style_context(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i)),
                    GTK_STYLE_CLASS_DESTRUCTIVE_ACTION));
            GdkWindow* gdk = gtk_widget_get_window(dialog);
            if (c.screenshot) saveScreenshot(c.screenshot, gdk);
            if (c.key) {
                // No window manager gives the dialog the keyboard here.
                XSetInputFocus(x_, gdk_x11_window_get_xid(gdk), RevertToParent, CurrentTime);
                key(c.key);
                return;
            }
            GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.clicked);
            int bx = 0, by = 0, ox = 0, oy = 0;
            // Two steps lead to screen coordinates: the button's centre within the dialog, then
            // the origin of the dialog's window on the screen.
            gtk_widget_translate_coordinates(button, dialog, gtk_widget_get_allocated_width(button) / 2,
                                             gtk_widget_get_allocated_height(button) / 2, &bx, &by);
            gdk_window_get_origin(gdk, &ox, &oy);
            XTestFakeMotionEvent(x_, -1, ox + bx, oy + by, CurrentTime);
            XTestFakeButtonEvent(x_, 1, True, CurrentTime);
            XTestFakeButtonEvent(x_, 1, False, CurrentTime);
            XFlush(x_);
        }, loop_);
        EXPECT_EQ(backend_->runAlert(c.alert), c.expected);
        // Expects the destructive style on the button the alert names and on no other. If the
        // dialog never appeared, the noted list is empty and this comparison fails as well.
        std::vector<bool> marked(c.alert.buttons.size(), false);
        if (c.alert.destructiveButton) marked[size_t(*c.alert.destructiveButton)] = true;
        EXPECT_EQ(destructive, marked) << "the destructive button is drawn as one";
    }
}

// The keys alone: the window manager gives the alert the keyboard, Tab and Shift+Tab move among its
// buttons with the focus shown, and Space or Return presses the focused one.
TEST_F(GtkBackendTest, AnAlertsButtonsAreReachedAndPressedByKeysWithTheFocusShown) {
    testing::WindowManager manager(x_);
    ASSERT_TRUE(waitFor([&] { return manager.running(); })) << "openbox did not start";
    const Alert remove{.style = Alert::Style::critical, .messageText = "删除这条记录？", .buttons = {"删除", "保留", "取消"}};
    const Alert endMeeting{.messageText = "结束这场会议？", .buttons = {"结束会议", "继续记录"}, .returnButton = 1, .destructiveButton = 0};
    struct Case {
        const char* name;
        const Alert& alert;
        std::vector<bool> moves;  // a Tab each, with Shift when true
        KeySym press;
        int expected;
    };
    // The first alert starts at button 0. Shift+Tab goes to 1 and again to 2, and a Tab from there
    // returns to 1, so the buttons stand from right to left in the order they were given. The
    // second alert starts at button 1, where its Return is, and one Tab reaches 0.
    const Case cases[] = {
        {"Shift+Tab to the button left of the first, Space", remove, {true}, XK_space, 1},
        {"twice, Return presses the focused one", remove, {true, true}, XK_Return, 2},
        {"Tab back from the left-most, Space", remove, {true, true, false}, XK_space, 1},
        {"from the default past the destructive button, Space", endMeeting, {false}, XK_space, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ticks = 0;
        bool moved = false, pressed = false, shown = false;
        runtime::Timer watch = runtime::Timer::every(10ms, [&] {
            GtkWidget* dialog = mappedToplevel(GTK_TYPE_MESSAGE_DIALOG);
            // Counts only the ticks with a dialog on screen and lets nine of them pass, which
            // gives GTK time to draw it.
            if (pressed || !dialog || ++ticks < 10) return;
            GdkWindow* gdk = gtk_widget_get_window(dialog);
            if (!moved) {
                // The keys go wherever the keyboard focus is, so they are held back until the
                // window manager has made the dialog its active window.
                if (manager.active() != gdk_x11_window_get_xid(gdk)) return;
                moved = true;
                for (bool shift : c.moves) key(XK_Tab, shift ? std::vector<KeySym>{XK_Shift_L} : std::vector<KeySym>{});
                // The moves and the press happen on different ticks, since GTK must handle the
                // Tabs before the focus can be examined.
                return;
            }
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
            // The right button having the focus is not enough; GTK must also be drawing the focus
            // ring, without which someone using the keys could not tell where they are.
            shown = focus == gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.expected) && gtk_widget_has_visible_focus(focus);
            // Pressed once the focus is there, or after a while regardless (the answer then tells).
            if (!shown && ticks < 300) return;
            pressed = true;
            if (shown && c.expected == 1 && &c.alert == &remove) saveScreenshot("alert-focus", gdk);
            key(c.press);
        }, loop_);
        EXPECT_EQ(backend_->runAlert(c.alert), c.expected);
        EXPECT_TRUE(shown) << "the focus is on the button and shown";
    }
}

TEST_F(GtkBackendTest, FilePanelsAreTheDesktopsFileChooserAnsweringWithWhatWasChosen) {
    // The process number in the name keeps test programs that run side by side out of each other's
    // folder.
    const std::filesystem::path folder = "/tmp/ondrel-panel-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.m4a") << "x";
    std::ofstream(folder / "b.txt") << "x";
    struct Case {
        const char* name;
        bool save;
        // Three meanings share this field: a path is typed and confirmed, a single space stands
        // for pressing Return at once, and an empty string for Escape.
        std::string typed;  // keys typed into the dialog, then Return; empty: Escape
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"a path typed into the open panel", false, (folder / "a.m4a").string(), (folder / "a.m4a").string()},
        {"Escape cancels the open panel", false, "", std::nullopt},
        {"Return saves under the name it was given", true, " ", (folder / "notes.txt").string()},
    };
    // The window the user chose the command in, which each dialog belongs to.
    Window w([] { return Text("Export").padding(20); }, options("Record", {300, 200}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ticksShown = 0;
        bool typed = false;
        ::Window transientFor = 0;
        // The dialog runs in a nested turn of the loop: this drives it from there, as a user would.
        runtime::Timer drive = runtime::Timer::every(20ms, [&] {
            GtkWidget* dialog = mappedToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
            if (!dialog || typed || ++ticksShown < 10) return;
            typed = true;
            GdkWindow* gdk = gtk_widget_get_window(dialog);
            // Read while the dialog is up, because the hint goes away with its window. The check
            // after the dialog closes compares it with the window shown at the start.
            XGetTransientForHint(x_, gdk_x11_window_get_xid(gdk), &transientFor);
            if (!c.save && !c.typed.empty()) saveScreenshot("open-panel", gdk);
            XSetInputFocus(x_, gdk_x11_window_get_xid(gdk), RevertToParent, CurrentTime);
            if (c.typed.empty()) return key(XK_Escape);
            if (c.typed != " ")
                for (char ch : c.typed) key(KeySym(static_cast<unsigned char>(ch)));
            key(XK_Return);
        }, loop_);
        if (c.save) {
            SavePanelOptions o;
            o.title = "保存 Save";
            o.nameFieldValue = "notes.txt";
            o.directory = folder.string();
            EXPECT_EQ(backend_->runSavePanel(o), c.chosen);
        } else {
            OpenPanelOptions o;
            o.title = "打开 Open";
            o.allowedExtensions = {"m4a"};
            o.directory = folder.string();
            auto chosen = backend_->runOpenPanel(o);
            // The open panel answers with a list even for a single file, so the expected path is
            // wrapped in one; a cancelled panel gives no list at all, not an empty one.
            EXPECT_EQ(chosen, c.chosen ? std::optional(std::vector{*c.chosen}) : std::nullopt);
        }
        EXPECT_TRUE(typed) << "the dialog showed";
        EXPECT_EQ(transientFor, backend_->xWindowOf(w)) << "over the key window";
        EXPECT_FALSE(mappedToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) << "and went away";
    }
    std::filesystem::remove_all(folder);
}

// The mapped menu GTK shows now, if any.
GtkWidget* mappedMenu() {
    // GTK puts a popup menu inside a top-level window of its own, so the search looks at the child
    // of each window. It asks whether the menu itself is mapped, because that window can outlive
    // the menu's time on the screen.
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data)); child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
            found = child;
    g_list_free(all);
    return found;
}

TEST_F(GtkBackendTest, AContextMenuIsARealMenuWithChecksSeparatorsAndKeys) {
    std::vector<std::string> chosen;
    bool closed = false;
    Window w(
        [&] {
            return Text("右键 Right-click me")
                .padding(30)
                .contextMenu({MenuItem::button("复制 Copy", [&] { chosen.push_back("copy"); }).key("c"),
                              MenuItem::separator(),
                              MenuItem::button("置顶 On top", [&] { chosen.push_back("top"); }).check(true)},
                             [&] { closed = true; });
        },
        options("Menu", {300, 120}));
    w.setFrame({100, 500, 300, 120});
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    const Rect label = w.host().get(Query::text("右键 Right-click me")).frame();
    const Point at{label.midX(), label.midY()};
    click(w, at, 3);
    GtkWidget* menu = nullptr;
    // The content's own record of the open menu comes first, then the GTK widget made from it.
    // Waiting for them separately tells which of the two is missing when the test fails.
    ASSERT_TRUE(waitFor([&] { return w.host().openMenu() != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return (menu = mappedMenu()) != nullptr; }));
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 3u);
    auto* copy = GTK_WIDGET(g_list_nth_data(items, 0));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(g_list_nth_data(items, 1)));
    auto* top = GTK_WIDGET(g_list_nth_data(items, 2));
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(top));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top)));
    guint accel = 0;
    GdkModifierType mods{};
    // The shortcut is read from the label that displays it. The item was given a plain "c", which
    // stands for Command with C, and GTK must show Control in its place.
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(copy))), &accel, &mods);
    EXPECT_EQ(accel, guint(GDK_KEY_c));
    EXPECT_EQ(mods, GDK_CONTROL_MASK) << "Command-C shows as Control-C";
    g_list_free(items);
    // A widget that has not been laid out yet reports a width of 1, and a click aimed at its
    // centre would miss the item.
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_allocated_width(copy) > 1; }));
    saveScreenshot("menu", gtk_widget_get_window(gtk_widget_get_toplevel(menu)));
    // The pointer picks "Copy" as a user would.
    int ox = 0, oy = 0, ix = 0, iy = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(menu)), &ox, &oy);
    gtk_widget_translate_coordinates(copy, gtk_widget_get_toplevel(menu), gtk_widget_get_allocated_width(copy) / 2,
                                     gtk_widget_get_allocated_height(copy) / 2, &ix, &iy);
    XTestFakeMotionEvent(x_, -1, ox + ix, oy + iy, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(waitFor([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen[0], "copy");
    EXPECT_TRUE(waitFor([&] { return closed && !mappedMenu(); }));

    // Escape closes it without a choice.
    closed = false;
    click(w, at, 3);
    ASSERT_TRUE(waitFor([&] { return mappedMenu() != nullptr; }));
    key(XK_Escape);
    EXPECT_TRUE(waitFor([&] { return closed && !mappedMenu(); }));
    EXPECT_EQ(chosen.size(), 1u);
}

// Follows a sheet from the button that opens it to the one that closes it. The server must
// describe it as a modal dialog that belongs to its window, and the binding must be false again
// after its own button was pressed.
TEST_F(GtkBackendTest, ASheetHangsFromItsWindowAsAModalDialog) {
    runtime::Published<bool> shown(false);
    Binding<bool> presented{[&] { return shown.get(); }, [&](bool v) { shown.set(v); }};
    Window w(
        [&] {
            (void)shown.get();
            return VStack({Button("Share", [&] { shown.set(true); }).frame(100, 30), Spacer()})
                .padding(10)
                .sheet(presented, [&] {
                    return VStack(HorizontalAlignment::leading, 10.0,
                                  {Text("分享这场会议").font(Font::system(18)), Button("完成 Done", [&] { shown.set(false); }).frame(120, 30)})
                        .padding(20);
                });
        },
        options("Sheet", {400, 300}));
    w.setFrame({100, 300, 400, 300});
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    Rect share = w.host().get(Query::text("Share")).frame();
    click(w, {share.midX(), share.midY()});
    ASSERT_TRUE(waitFor([&] { return backend_->presentedXWindows(w).size() == 1; }));
    ::Window sheet = backend_->presentedXWindows(w)[0];
    auto types = atomList(sheet, "_NET_WM_WINDOW_TYPE");
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "_NET_WM_WINDOW_TYPE_DIALOG");
    ::Window parent = 0;
    ASSERT_TRUE(XGetTransientForHint(x_, sheet, &parent));
    EXPECT_EQ(parent, backend_->xWindowOf(w)) << "it belongs to its window";
    auto states = atomList(sheet, "_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_MODAL"), states.end());
    int sx = 0, sy = 0;
    ::Window child;
    XTranslateCoordinates(x_, sheet, DefaultRootWindow(x_), 0, 0, &sx, &sy, &child);
    auto [wx, wy] = onScreen(w, {0, 0});
    EXPECT_EQ(sy, wy) << "hangs from the top of the window";
    // Belongs to the presentation and is of use only while the sheet is shown; nothing below
    // touches it after the click that closes it.
    Host& content = *w.host().presentations().at(0).host;
    Rect done = content.get(Query::text("完成 Done")).frame();
    saveScreenshot("sheet", nullptr, wx, wy, 400, 300);
    // The button's frame is relative to the sheet's content, so the sheet's own position on the
    // screen is added to it.
    XTestFakeMotionEvent(x_, -1, sx + int(done.midX()), sy + int(done.midY()), CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    EXPECT_TRUE(waitFor([&] { return !shown.get() && backend_->presentedXWindows(w).empty(); }));
}

TEST_F(GtkBackendTest, ASheetFollowsItsContentsSizeAtEveryRender) {
    runtime::Published<bool> shown(false);
    runtime::Published<int> rows(1);
    Binding<bool> presented{[&] { return shown.get(); }, [&](bool v) { shown.set(v); }};
    Window w(
        [&] {
            (void)shown.get();
            return View(Rectangle().fill(Color::windowBackground())).sheet(presented, [&] {
                std::vector<View> items;
                for (int i = 1; i <= rows.get(); ++i)
                    items.push_back(Text("第 " + std::to_string(i) + " 行 Row").font(Font::system(16)).frame(260, 36, Alignment::leading()));
                items.push_back(HStack(VerticalAlignment::center, 8.0, {Button("More", [&] { rows.set(rows.peek() + 3); }), Button("Fewer", [&] { rows.set(1); })}));
                return VStack(HorizontalAlignment::leading, 8.0, std::move(items)).padding(20);
            });
        },
        options("Growing sheet", {500, 420}));
    const ::Window sheet = presentSheet(w, {100, 200, 500, 420}, shown);
    ASSERT_NE(sheet, 0u);
    Host& content = *w.host().presentations().at(0).host;
    auto [wx, wy] = onScreen(w, {0, 0});
    // Grown twice past its first size, then back to one row, then grown with a draw of GTK's coming before
    // the window is fitted: each time the server's window has the content's size, hangs from the same place
    // and shows the content alone.
    struct Step {
        const char* button;
        int rows;
        bool drawnFirst = false;
    };
    // Each step starts from the rows the last one left: 1, then 4 and 7 by adding three twice,
    // then back to 1. The last step sets 3 directly, without a button, and draws the widget before
    // the window had a chance to follow.
    const Step steps[] = {{nullptr, 1}, {"More", 4}, {"More", 7}, {"Fewer", 1}, {nullptr, 3, true}};
    for (const auto& step : steps) {
        // Named, not bound: clang cannot capture a structured binding in the lambdas below.
        const char* button = step.button;
        const int count = step.rows;
        const bool drawnFirst = step.drawnFirst;
        SCOPED_TRACE(count);
        if (drawnFirst) {
            rows.set(count);
            gpointer widget = nullptr;
            // GDK keeps the widget that owns a window as the window's user data, which leads from
            // the X window back to the GTK widget.
            gdk_window_get_user_data(gdk_x11_window_lookup_for_display(gdk_display_get_default(), sheet), &widget);
            ASSERT_TRUE(widget);
            // Draws the widget into a picture in memory, so its drawing code runs now, ahead of
            // the turn of the loop that would resize the window. The picture itself is thrown
            // away.
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 500, 400);
            cairo_t* cr = cairo_create(surface);
            gtk_widget_draw(GTK_WIDGET(widget), cr);
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
        if (button) {
            Rect b = content.get(Query::text(button)).frame();
            desktop_->click(sheet, {b.midX(), b.midY()});
            ASSERT_TRUE(waitFor([&] { return rows.peek() == count; }));
        }
        // A window has whole pixels, so a content size with a fraction is rounded up; rounding
        // down would cut off its last row or column.
        const Size want{std::ceil(content.drawnSize().width), std::ceil(content.drawnSize().height)};
        EXPECT_TRUE(waitFor([&] { return desktop_->geometry(sheet).size() == want; }))
            << desktop_->geometry(sheet).height << " pixels tall on the server, its content " << want.height;
        const Rect g = desktop_->geometry(sheet);
        EXPECT_EQ(g.y, wy) << "hangs from the top of its window";
        // Half of the window's 500 points. One pixel of tolerance is needed, as a sheet whose
        // width is odd cannot be centred exactly.
        EXPECT_NEAR(g.midX(), wx + 250, 1) << "centred on it";
        // Starts at -1, which is no possible count from a comparison that ran through, so the
        // message can tell a missing comparison from differing pixels.
        int differing = -1;
        EXPECT_TRUE(waitFor([&] {
            return (differing = desktop_->differingPixels(sheet, content, Color::controlBackground(), 1)) == 0;
        })) << differing << " pixels differ";
    }
    desktop_->differingPixels(sheet, content, Color::controlBackground(), 1, "sheet-shrunk");
}

// A keycode the server's keyboard leaves unused, which the test may give a symbol of its own.
KeyCode unusedKeycode(Display* x) {
    // Searches down from the highest keycode for one whose symbols are all empty. The result 0
    // means that there is none, which cannot be confused with a key, as X keycodes start at 8.
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(x, &min, &max);
    for (int code = max; code >= min; --code) {
        KeySym* syms = XGetKeyboardMapping(x, KeyCode(code), 1, &per);
        const bool unused = std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
        XFree(syms);
        if (unused) return KeyCode(code);
    }
    return 0;
}

// Edits a text field inside a sheet through the server's keyboard, including a composed character,
// and then cancels the sheet with Escape while the field still has the focus.
TEST_F(GtkBackendTest, KeysEditASheetsFieldAsAWindowsDoAndEscapeCancelsIt) {
    runtime::Published<bool> shown(false);
    Binding<bool> presented{[&] { return shown.get(); }, [&](bool v) { shown.set(v); }};
    std::string text;
    Binding<std::string> field{[&] { return text; }, [&](std::string v) { text = std::move(v); }};
    Window w(
        [&] {
            (void)shown.get();
            return View(Rectangle().fill(Color::windowBackground())).sheet(presented, [&] {
                return VStack(HorizontalAlignment::leading, 10.0,
                              {TextField("Password", field).frame(240, 30),
                               Button("Cancel", ButtonRole::cancel, [&] { shown.set(false); }).keyboardShortcut(Key::escape)})
                    .padding(20);
            });
        },
        options("Typing sheet", {420, 300}));
    const ::Window sheet = presentSheet(w, {100, 300, 420, 300}, shown);
    ASSERT_NE(sheet, 0u);
    Host& content = *w.host().presentations().at(0).host;
    Rect input = content.get(Query::role("textField")).frame();
    desktop_->click(sheet, {input.midX(), input.midY()});
    ASSERT_TRUE(waitFor([&] { return content.focusedEditing() != nullptr; }));

    // A dead key of its own on a free keycode: the input method composes with it.
    const KeyCode deadKey = unusedKeycode(x_);
    ASSERT_NE(deadKey, 0);
    KeySym acute = XK_dead_acute;
    XChangeKeyboardMapping(x_, deadKey, 1, &acute, 1);
    XSync(x_, False);
    // GTK learns of the new mapping by an event. Until its key table lists the symbol, a press of
    // that key would be translated by the old table and mean nothing.
    ASSERT_TRUE(waitFor([&] {
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        const bool known = gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_dead_acute, &keys, &count);
        g_free(keys);
        return known;
    }));

    // From here to the end of the test this name hides the kit's own Key, which the content above
    // uses for its shortcut.
    struct Key {
        KeySym sym;
        std::vector<KeySym> held = {};
    };
    struct Step {
        const char* what;
        std::vector<Key> keys;
        std::string text;
    };
    // One text is carried through all the steps. From "xquart" with the caret after x, Right
    // passes q and Delete takes u, giving "xqart". In "xqarty", Left goes before y, Shift-Home
    // selects "xqart" and z replaces it, giving "zy". The last step composes é, two bytes in
    // UTF-8.
    const Step steps[] = {
        {"typed", {{XK_q}, {XK_u}, {XK_a}, {XK_r}, {XK_t}, {XK_z}}, "quartz"},
        {"Backspace deletes before the caret", {{XK_BackSpace}}, "quart"},
        {"Home, then typing at the start", {{XK_Home}, {XK_x}}, "xquart"},
        {"an arrow, then Delete after the caret", {{XK_Right}, {XK_Delete}}, "xqart"},
        {"End, then typing at the end", {{XK_End}, {XK_y}}, "xqarty"},
        {"Shift-Home selects to the start; typing replaces the selection", {{XK_Left}, {XK_Home, {XK_Shift_L}}, {XK_z}}, "zy"},
        {"Control-A selects all; Backspace deletes it", {{XK_a, {XK_Control_L}}, {XK_BackSpace}}, ""},
        {"a dead key composes through the input method", {{acute}, {XK_e}}, "\xC3\xA9"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const Key& k : step.keys) {
            // This key is sent by its number, since the test put the symbol there itself. The
            // accent must show as text in composition before the letter follows, which the check
            // on the field's preedit confirms.
            if (k.sym == acute) {
                XTestFakeKeyEvent(x_, deadKey, True, CurrentTime);
                XTestFakeKeyEvent(x_, deadKey, False, CurrentTime);
                XFlush(x_);
                EXPECT_TRUE(waitFor([&] { return content.focusedEditing() && !content.focusedEditing()->preedit().empty(); }))
                    << "the composition shows in the field";
                continue;
            }
            key(k.sym, k.held);
        }
        EXPECT_TRUE(waitFor([&] { return text == step.text; })) << "[" << text << "]";
        // Keys such as Backspace and Delete have control characters as their text, and these must
        // edit the field and not end up in it. The cast matters: the bytes of é are negative as
        // signed characters and would pass for control characters.
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }));
    }
    KeySym none = NoSymbol;
    // The mapping belongs to the server and not to this connection, so it would stay in force for
    // whatever uses the server next.
    XChangeKeyboardMapping(x_, deadKey, 1, &none, 1);
    XSync(x_, False);

    key(XK_Escape);
    EXPECT_TRUE(waitFor([&] { return !shown.peek() && backend_->presentedXWindows(w).empty(); })) << "Escape cancels the sheet";
}

// Where GTK was asked to place an input method's candidates, observed on the context class itself.
std::optional<GdkRectangle> imCursor;
// Holds GTK's own function while the test's hook stands in its place. Both this and the recorded
// rectangle are outside the test because the class slot takes a plain function pointer, which a
// lambda with captures cannot become.
void (*gtkSetCursorLocation)(GtkIMContext*, GdkRectangle*) = nullptr;

TEST_F(GtkBackendTest, TheInputMethodsCandidatesFollowTheCaret) {
    auto* klass = GTK_IM_CONTEXT_CLASS(g_type_class_ref(GTK_TYPE_IM_MULTICONTEXT));
    // The hook is put into the class, so it applies to every multicontext in the process and
    // catches the placement whichever context the backend uses. It passes the call on, and the
    // reference to the class keeps it loaded until the slot is restored below.
    gtkSetCursorLocation = klass->set_cursor_location;
    klass->set_cursor_location = [](GtkIMContext* im, GdkRectangle* r) {
        imCursor = *r;
        gtkSetCursorLocation(im, r);
    };
    std::string text;
    Binding<std::string> field{[&] { return text; }, [&](std::string v) { text = std::move(v); }};
    Window w([&] { return TextField("Name", field).frame(240, 30).padding(20); }, options("IM", {280, 70}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    Rect input = w.host().get(Query::role("textField")).frame();
    click(w, {input.midX(), input.midY()});
    ASSERT_TRUE(waitFor([&] { return w.textInputActive() && imCursor.has_value(); }));
    const int before = imCursor->x;
    key(XK_w);
    key(XK_i);
    // Typing two letters moves the caret to the right, so waiting for a larger x makes sure that
    // the rectangle examined comes from after the typing.
    ASSERT_TRUE(waitFor([&] { return text == "wi" && imCursor->x > before; }));
    Rect caret = *w.caretRect();
    EXPECT_EQ(imCursor->x, int(caret.x)) << "at the caret, in the window's coordinates";
    EXPECT_EQ(imCursor->y, int(caret.y));
    // The caret's values are cut to whole numbers, and the height is kept at 1 or more so that the
    // rectangle never becomes empty.
    EXPECT_EQ(imCursor->height, std::max(1, int(caret.height)));
    klass->set_cursor_location = gtkSetCursorLocation;
    g_type_class_unref(klass);
}

// Checks a popover's place, its pixels, that a click within it leaves it open, and that a click
// elsewhere on the screen closes it and sets the binding back to false.
TEST_F(GtkBackendTest, APopoverOpensInAWindowOfItsOwnAndClosesOnAClickOutside) {
    runtime::Published<bool> shown(false);
    int inside = 0;
    Binding<bool> presented{[&] { return shown.get(); }, [&](bool v) { shown.set(v); }};
    Window w(
        [&] {
            (void)shown.get();  // the content depends on it: a change builds it again
            return VStack({Button("Open", [&] { shown.set(true); })
                               .frame(100, 30)
                               .popover(presented,
                                        [&] {
                                            return VStack({Text("弹出 Popover").font(Font::system(18)),
                                                           Button("Inside", [&] { ++inside; }).frame(100, 30)})
                                                .padding(12);
                                        }),
                           Spacer()})
                .padding(10);
        },
        options("Popover", {300, 240}));
    w.setFrame({100, 400, 300, 240});
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    Rect open = w.host().get(Query::text("Open")).frame();
    click(w, {open.midX(), open.midY()});
    ASSERT_TRUE(waitFor([&] { return backend_->presentedXWindows(w).size() == 1; }));
    ::Window popup = backend_->presentedXWindows(w)[0];
    Host& content = *w.host().presentations().at(0).host;
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(x_, popup, &a));
    Rect anchor = w.host().presentations().at(0).anchor;
    auto [wx, wy] = onScreen(w, {anchor.midX(), anchor.maxY()});
    int px = 0, py = 0;
    ::Window child;
    XTranslateCoordinates(x_, popup, DefaultRootWindow(x_), 0, 0, &px, &py, &child);
    EXPECT_NEAR(px + a.width / 2.0, wx, 1) << "centred on what it points at";
    // X counts downwards, so the popover's top lies 4 pixels under the lower edge of the button it
    // belongs to.
    EXPECT_EQ(py, wy + 4) << "just below it";
    auto expected = content.snapshot(1);
    XImage* image = XGetImage(x_, popup, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    Rgba bg = Color::controlBackground().resolve();
    int differing = 0;
    // Inside the popover's edge.
    for (int y = 1; y + 1 < a.height && y < expected->height(); ++y)
        for (int x = 1; x + 1 < a.width && x < expected->width(); ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            Rgba e = expected->pixel(x, y);
            // The snapshot has transparent parts while the server's window is opaque, so the
            // expected value is the content laid over the popover's background: where alpha is 0
            // it is the background's red alone. Only the red channel is compared, with a
            // difference of up to 3 allowed for rounding.
            int r = int(std::lround((e.r * e.a + bg.r * (1 - e.a)) * 255));
            if (std::abs(int((pixel >> 16) & 0xff) - r) > 3) ++differing;
        }
    saveScreenshot("popover", nullptr, 80, 140, 360, 320);
    XDestroyImage(image);
    EXPECT_EQ(differing, 0) << "the popover shows its content's pixels";

    Rect button = content.get(Query::text("Inside")).frame();
    XTestFakeMotionEvent(x_, -1, px + int(button.midX()), py + int(button.midY()), CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(waitFor([&] { return inside == 1; }));
    EXPECT_TRUE(shown.get());

    // The window covers x 100 to 400 and y 160 to 400 on the screen, so this point is outside both
    // it and the popover.
    XTestFakeMotionEvent(x_, -1, 1000, 700, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(waitFor([&] { return !shown.get() && backend_->presentedXWindows(w).empty(); }));
    EXPECT_EQ(inside, 1);
}

TEST_F(GtkBackendTest, APresentedPopoverOpensOnTheSideItsArrowPointsFrom) {
    for (Edge edge : {Edge::top, Edge::bottom, Edge::leading, Edge::trailing}) {
        SCOPED_TRACE(int(edge));
        runtime::Published<bool> shown(false);
        Binding<bool> presented{[&] { return shown.get(); }, [&](bool v) { shown.set(v); }};
        Window w(
            [&] {
                (void)shown.get();
                return VStack({Spacer(), Text("Anchor").frame(80, 30).popover(presented, [] { return Text("箭头 Arrow").padding(12); }, edge),
                               Spacer()})
                    .frame(View::FlexFrame{.maxWidth = 10000, .maxHeight = 10000});
            },
            options("Edges", {400, 300}));
        // Placed with 250 pixels or more free on each side of the window, so there is room for the
        // popover whichever edge is asked for.
        w.setFrame({300, 250, 400, 300});
        w.show();
        ASSERT_TRUE(waitForDrawn(w));
        shown.set(true);
        ASSERT_TRUE(waitFor([&] { return backend_->presentedXWindows(w).size() == 1; }));
        const auto& pres = w.host().presentations().at(0);
        // The expected place is computed by the presentation from the content's ideal size, in the
        // window's coordinates. The test thus checks that the X window goes where the kit says,
        // and separately that the anchor's centre stays uncovered.
        Rect want = pres.placement(pres.host->idealSize());
        auto [wx, wy] = onScreen(w, {want.x, want.y});
        int px = 0, py = 0;
        ::Window child;
        XTranslateCoordinates(x_, backend_->presentedXWindows(w)[0], DefaultRootWindow(x_), 0, 0, &px, &py, &child);
        EXPECT_NEAR(px, wx, 1);
        EXPECT_NEAR(py, wy, 1);
        // The anchor stays uncovered on every side.
        auto [ax, ay] = onScreen(w, {pres.anchor.midX(), pres.anchor.midY()});
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(x_, backend_->presentedXWindows(w)[0], &a));
        EXPECT_FALSE(ax >= px && ax < px + a.width && ay >= py && ay < py + a.height);
        // The popover must be gone before the pass ends, as the binding and the flag it refers to
        // are local to this pass.
        shown.set(false);
        ASSERT_TRUE(waitFor([&] { return backend_->presentedXWindows(w).empty(); }));
    }
}

// This popover stands at a rectangle on the screen and belongs to no window. Control-Q must find
// its way to the main menu while a plain k stays with the popover's button, and the last count
// confirms that the k did not reach the menu.
TEST_F(GtkBackendTest, APanelPopoverPassesTheMainMenusKeysOn) {
    int quits = 0, typed = 0;
    MainMenu::set({MenuItem::sub("App", {MenuItem::button("Quit", [&] { ++quits; }).key("q")})});
    Popover popover([&] { return Button("面板 Panel", [&] { ++typed; }).keyboardShortcut("k").padding(16); });
    popover.show({600, 700, 24, 24}, RectEdge::minY);
    ASSERT_TRUE(waitFor([&] { return backend_->xWindowOf(popover) != 0; }));
    key(XK_q, {XK_Control_L});
    EXPECT_TRUE(waitFor([&] { return quits == 1; })) << "Control-Q in the panel reaches the main menu";
    key(XK_k);
    EXPECT_TRUE(waitFor([&] { return typed == 1; })) << "and plain keys its content";
    EXPECT_EQ(quits, 1);
    popover.close();
    MainMenu::set({});
}

TEST_F(GtkBackendTest, AWindowOutlivesTheBackend) {
    Window w([] { return Text("menu").padding(20).contextMenu({MenuItem::button("Copy", [] {})}); }, options("Late", {200, 100}));
    w.show();
    ASSERT_TRUE(waitForDrawn(w));
    // The backend is taken out and the test's reference to it dropped, then the loop runs dry so
    // that work posted earlier happens while the window is still alive. What follows must work on
    // the kit's side alone.
    desktop_->uninstall();
    backend_.reset();
    loop_.runUntilIdle();
    // The content opens its menu with no desktop left to show it.
    EXPECT_TRUE(w.host().rightClickAt(w.host().get(Query::text("menu")).frame().origin()));
    EXPECT_TRUE(w.host().openMenu());
}

TEST_F(GtkBackendTest, TheClipboardRoundTrips) {
    backend_->setPasteboardString("剪贴板 clipboard");
    EXPECT_EQ(backend_->pasteboardString(), "剪贴板 clipboard");
}

// Plays a desktop panel over the session bus: the item registers with a watcher, hands out its
// icon, and reports left and right clicks that arrive as method calls.
TEST_F(GtkBackendTest, TheStatusItemRegistersWithTheWatcherAndAnswersItsClicks) {
    testing::WatcherStandIn watcher(testing::sharedXServer().busAddress());
    ASSERT_TRUE(waitFor([&] { return watcher.owned; })) << watcher.failure;
    StatusItem item;
    std::vector<bool> clicks;
    Popover popover([] { return Text("状态 Status popover").padding(16); });
    // The flag tells the right button from the left. A left click opens the popover at the item's
    // frame, so the popover's position later shows whether that frame followed the panel's click.
    item.onClick = [&](bool right) {
        clicks.push_back(right);
        if (!right) popover.show(item.buttonFrame(), RectEdge::minY);
    };
    item.setToolTip("Ondrel");
    item.setImage(Image::drawn({18, 18}, [](GraphicsContext& g, Rect r) {
        g.fill(Path::ellipse(r), Fill(Color::systemRed()));
        return true;
    }));
    ASSERT_TRUE(waitFor([&] { return !watcher.registered.empty(); }));
    EXPECT_EQ(watcher.registered.front(), backend_->statusItemBusName());

    watcher.call(watcher.registered.front(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    ASSERT_TRUE(waitFor([&] { return watcher.replies.size() == 1; }));
    ASSERT_TRUE(watcher.replies[0]);
    GVariant* boxed = nullptr;
    // The reply is a tuple around a variant, and the variant holds the list of pixmaps. Unpacking
    // it gives a reference of its own, released further down along with the one to the bytes.
    g_variant_get(watcher.replies[0], "(v)", &boxed);
    ASSERT_EQ(g_variant_n_children(boxed), 2u) << "a small and a large pixmap";
    gint w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(boxed, 1, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, 44);
    EXPECT_EQ(h, 44);
    gsize n = 0;
    // Points into the memory of the variant, so the pixels are examined before that is released.
    // Four bytes for each of 44 by 44 pixels make 7744.
    auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
    ASSERT_EQ(n, 44u * 44u * 4u);
    // Row 22, column 22 of 44 pixels a row is pixel 990, at byte 3960. The ellipse fills the
    // middle and leaves the corners free, so these two pixels tell a drawn icon from a blank or a
    // fully painted one.
    const unsigned char* centre = data + (22 * 44 + 22) * 4;
    EXPECT_EQ(centre[0], 255) << "opaque in the middle (alpha first)";
    EXPECT_GT(centre[1], 200) << "red";
    EXPECT_EQ(data[0], 0) << "clear in the corner";
    g_variant_unref(bytes);
    g_variant_unref(boxed);

    watcher.call(watcher.registered.front(), "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 300, 10));
    ASSERT_TRUE(waitFor([&] { return clicks.size() == 1; }));
    EXPECT_FALSE(clicks[0]);
    // The panel passes 10 counted from the top of the screen, which is 790 from the bottom on a
    // screen 800 high.
    EXPECT_EQ(backend_->statusItemClickPoint(), (Point{300, 790})) << "the panel's point, bottom up";
    // The popover opens at the point the panel was clicked.
    ASSERT_TRUE(waitFor([&] { return backend_->xWindowOf(popover) != 0; }));
    {
        ::Window id = backend_->xWindowOf(popover);
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(x_, id, &a));
        int px = 0, py = 0;
        ::Window child;
        XTranslateCoordinates(x_, id, DefaultRootWindow(x_), 0, 0, &px, &py, &child);
        EXPECT_NEAR(px + a.width / 2.0, 300, 1);
        EXPECT_EQ(py, 10 + 12 + 4) << "below the clicked point";
        XTestFakeMotionEvent(x_, -1, 900, 600, CurrentTime);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
        ASSERT_TRUE(waitFor([&] { return !popover.isShown(); })) << "a click outside closes it";
        EXPECT_EQ(backend_->xWindowOf(popover), 0u);
    }
    watcher.call(watcher.registered.front(), "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 300, 10));
    ASSERT_TRUE(waitFor([&] { return clicks.size() == 2; }));
    EXPECT_TRUE(clicks[1]);
    // Every reply is in before the stand-in goes.
    ASSERT_TRUE(waitFor([&] { return watcher.replies.size() == 3; }));
}

// A system tray on the test's own connection: owns the screen's tray selection, announces itself, and
// embeds the icons that ask to dock (XEmbed).
class TrayStandIn {
public:
    // `alpha`: it asks its icons for a 32-bit visual; `foreground`: the glyph colour it asks for (16-bit channels).
    explicit TrayStandIn(Display* x, bool alpha = true, std::optional<std::array<unsigned long, 3>> foreground = std::nullopt)
        : x_(x) {
        ::Window root = DefaultRootWindow(x_);
        XVisualInfo argb;
        XSetWindowAttributes attrs{};
        attrs.background_pixel = 0x204060;
        window_ = XCreateWindow(x_, root, 600, 0, 200, 30, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
        // The property holds four colours of three channels each, and the same one is written to
        // all four, so the outcome does not depend on which of them an icon picks.
        if (foreground) {
            std::array<unsigned long, 12> colours{};
            for (size_t i = 0; i < colours.size(); ++i) colours[i] = (*foreground)[i % 3];
            XChangeProperty(x_, window_, atom("_NET_SYSTEM_TRAY_COLORS"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(colours.data()), int(colours.size()));
        }
        // The visual is offered only if the server has one with 32 bits. Like the colours, it is
        // set before the tray announces itself, so an icon that docks at once already finds it.
        if (alpha && XMatchVisualInfo(x_, DefaultScreen(x_), 32, TrueColor, &argb)) {
            unsigned long id = argb.visualid;
            XChangeProperty(x_, window_, atom("_NET_SYSTEM_TRAY_VISUAL"), XA_VISUALID, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&id), 1);
        }
        XMapWindow(x_, window_);
        XSetSelectionOwner(x_, atom("_NET_SYSTEM_TRAY_S0"), window_, CurrentTime);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = root;
        e.xclient.message_type = atom("MANAGER");
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = long(atom("_NET_SYSTEM_TRAY_S0"));
        e.xclient.data.l[2] = long(window_);
        XSendEvent(x_, root, False, StructureNotifyMask, &e);
        XSync(x_, False);
    }
    ~TrayStandIn() { release(); }
    // The tray quits: its icons go back to the root window.
    void release() {
        // Can be called twice: a test may end the tray early and the destructor then finds nothing
        // left to do.
        if (!window_) return;
        // Destroying a window destroys the windows inside it, and the icon belongs to the backend.
        // It is moved out first, so that it survives the tray as it does when a real one quits.
        if (icon_) XReparentWindow(x_, icon_, DefaultRootWindow(x_), 0, 0);
        XDestroyWindow(x_, window_);
        XSync(x_, False);
        window_ = 0;
    }
    // Embeds an icon that asked to dock; its X window once it did.
    ::Window pump() {
        // Handles the waiting requests without blocking and returns the icon known so far, 0
        // before the first one. Tests call it inside their wait conditions, because docking needs
        // this side to act as well.
        while (XPending(x_)) {
            XEvent e;
            XNextEvent(x_, &e);
            if (e.type != ClientMessage || e.xclient.message_type != atom("_NET_SYSTEM_TRAY_OPCODE") || e.xclient.data.l[1] != 0)
                continue;
            icon_ = ::Window(e.xclient.data.l[2]);
            // The icon is moved into the tray and given its size before it is mapped, so it never
            // appears elsewhere or in another size. The XEmbed message comes last and tells the
            // icon's owner that it now sits in this tray's window.
            XReparentWindow(x_, icon_, window_, 10, 3);
            XResizeWindow(x_, icon_, 24, 24);
            XMapWindow(x_, icon_);
            XEvent notify{};
            notify.xclient.type = ClientMessage;
            notify.xclient.window = icon_;
            notify.xclient.message_type = atom("_XEMBED");
            notify.xclient.format = 32;
            notify.xclient.data.l[0] = CurrentTime;
            notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
            notify.xclient.data.l[3] = long(window_);
            notify.xclient.data.l[4] = 0;
            XSendEvent(x_, icon_, False, NoEventMask, &notify);
            XSync(x_, False);
        }
        return icon_;
    }
    ::Window window() const { return window_; }

private:
    Atom atom(const char* name) { return XInternAtom(x_, name, False); }
    Display* x_;
    ::Window window_ = 0, icon_ = 0;
};

TEST_F(GtkBackendTest, WithoutAWatcherTheStatusItemDocksInTheSystemTray) {
    std::vector<std::string> lines;
    backend_->log = [&](const std::string& l) { lines.push_back(l); };
    TrayStandIn tray(x_);
    StatusItem item;
    std::vector<bool> clicks;
    Popover popover([] { return Text("托盘 Tray popover").padding(16); });
    item.onClick = [&](bool right) {
        clicks.push_back(right);
        if (!right) popover.show(item.buttonFrame(), RectEdge::minY);
    };
    item.setToolTip("Ondrel");
    item.setImage(Image::drawn({18, 18}, [](GraphicsContext& g, Rect r) {
        g.fill(Path::ellipse(r), Fill(Color::systemRed()));
        return true;
    }));
    ::Window icon = 0;
    // Pumping is part of the condition, as the icon's request can arrive on any turn. The icon
    // must also be viewable, because reading the pixels of a window that is not makes the server
    // answer with an error.
    ASSERT_TRUE(waitFor([&] {
        icon = tray.pump();
        XWindowAttributes a;
        return icon && XGetWindowAttributes(x_, icon, &a) && a.map_state == IsViewable;
    }));
    // The icon draws the item's image at the tray's size, with alpha over the tray.
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(x_, icon, &a));
    EXPECT_EQ(a.depth, 32) << "the tray's visual";
    unsigned long centre = 0, corner = 0;
    ASSERT_TRUE(waitFor([&] {
        icon = tray.pump();
        XImage* image = XGetImage(x_, icon, 0, 0, 24, 24, AllPlanes, ZPixmap);
        if (!image) return false;
        centre = XGetPixel(image, 12, 12), corner = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // The pixel has alpha in its top byte and red in the next. The middle must be opaque and
        // red while the corner has alpha 0, which shows that the icon brings no background of its
        // own.
        return ((centre >> 16) & 0xff) > 200 && ((centre >> 24) & 0xff) == 0xff && ((corner >> 24) & 0xff) == 0;
    })) << "red in the middle, clear in the corner: " << std::hex << centre << " " << corner;
    saveScreenshot("tray", nullptr, 600, 0, 200, 30);
    EXPECT_TRUE(lines.empty()) << "a tray is a way in: nothing to complain about";

    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(x_, icon, DefaultRootWindow(x_), 12, 12, &x, &y, &child);
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(waitFor([&] { return clicks.size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return backend_->xWindowOf(popover) != 0; }));
    EXPECT_FALSE(clicks[0]);
    EXPECT_EQ(backend_->statusItemClickPoint(), (Point{double(x), 800.0 - y})) << "where the icon was clicked";
    popover.close();
    // The popover's grab is gone from the server before the next press.
    XSync(static_cast<Display*>(backend_->xDisplay()), False);
    // The pointer is still over the icon from the first click, so the right button needs no new
    // move.
    XTestFakeButtonEvent(x_, 3, True, CurrentTime);
    XTestFakeButtonEvent(x_, 3, False, CurrentTime);
    XFlush(x_);
    ASSERT_TRUE(waitFor([&] { return clicks.size() == 2; }));
    EXPECT_TRUE(clicks[1]) << "the right button asks for the menu";
}

// A template glyph in the tray takes the panel's colours: the one the tray asks for over its own
// background, else the theme's foreground, on the theme's background where the tray draws none.
TEST_F(GtkBackendTest, TheTrayIconsTemplateGlyphTakesThePanelsColours) {
    // The theme's colours, as GTK gives them to a window.
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkStyleContext* style = gtk_widget_get_style_context(probe);
    GdkRGBA fg;
    gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &fg);
    // A theme's background may be more than a colour, so it is drawn into a single pixel and read
    // back. The flush makes sure that the drawing has reached the memory, and the mask drops the
    // top byte, which this format leaves undefined.
    cairo_surface_t* one = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(one);
    gtk_render_background(style, cr, 0, 0, 1, 1);
    cairo_destroy(cr);
    cairo_surface_flush(one);
    const uint32_t bg = *reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(one)) & 0xffffff;
    cairo_surface_destroy(one);
    gtk_widget_destroy(probe);
    auto rgb = [](double r, double g, double b) {
        return uint32_t(std::lround(r * 255)) << 16 | uint32_t(std::lround(g * 255)) << 8 | uint32_t(std::lround(b * 255));
    };
    struct Case {
        const char* name;
        bool alpha;
        std::optional<std::array<unsigned long, 3>> asked;
        uint32_t glyph;
        std::optional<uint32_t> corner;  // none: clear
    };
    // The tray gives 16 bits a channel and the pixels have 8, so 0xffff, 0xcccc and 0x3333 become
    // 0xffcc33. The last case asks for that same colour without offering an alpha visual, and
    // there the theme's two colours are expected in its place.
    const Case cases[] = {
        {"the tray's colour", true, std::array<unsigned long, 3>{0xffff, 0xcccc, 0x3333}, 0xffcc33, std::nullopt},
        {"the theme's foreground over the tray", true, std::nullopt, rgb(fg.red, fg.green, fg.blue), std::nullopt},
        {"the theme's colours without alpha", false, std::array<unsigned long, 3>{0xffff, 0xcccc, 0x3333},
         rgb(fg.red, fg.green, fg.blue), bg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayStandIn tray(x_, c.alpha, c.asked);
        StatusItem item;
        // The glyph is drawn in black, which none of the expected colours takes over: as a
        // template it lends only its shape. Its square covers the middle and stays off the edges,
        // so the centre pixel shows the glyph and the corner what lies behind it.
        item.setImage(Image::drawn({18, 18}, [](GraphicsContext& g, Rect r) {
                          g.fill(Path::rect(r.insetBy(3, 3)), Fill(Color::black()));
                          return true;
                      }).asTemplate(true));
        unsigned long centre = 0, corner = 0;
        EXPECT_TRUE(waitFor([&] {
            const ::Window icon = tray.pump();
            XWindowAttributes a;
            if (!icon || !XGetWindowAttributes(x_, icon, &a) || a.map_state != IsViewable) return false;
            XImage* image = XGetImage(x_, icon, 0, 0, 24, 24, AllPlanes, ZPixmap);
            if (!image) return false;
            centre = XGetPixel(image, 12, 12), corner = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            // Just the three colour channels are compared, as the top byte depends on the visual.
            // An expected corner that is empty asks for alpha 0 instead of a colour.
            const bool glyph = (centre & 0xffffff) == c.glyph;
            return glyph && (c.corner ? (corner & 0xffffff) == *c.corner : (corner >> 24) == 0);
        })) << std::hex << "glyph " << centre << ", corner " << corner;
    }
}

// The message is due when the item finds neither a watcher nor a tray. A later change to the item
// must not repeat it, and neither must a tray that comes and goes again, which is why the lines
// are compared at the very end.
TEST_F(GtkBackendTest, WithoutAWatcherTheStatusItemSaysSoOnce) {
    std::vector<std::string> lines;
    backend_->log = [&](const std::string& l) { lines.push_back(l); };
    StatusItem item;
    item.setToolTip("Ondrel");
    ASSERT_TRUE(waitFor([&] { return !lines.empty(); }));
    // A second change to the item gives the backend another occasion to complain, and running the
    // loop dry lets it happen before the tray appears.
    item.setTitle("again");
    loop_.runUntilIdle();
    {
        // A tray that starts later takes the icon in; once it quits, the icon is gone from the screen.
        TrayStandIn tray(x_);
        ASSERT_TRUE(waitFor([&] { return tray.pump() != 0; }));
        ::Window icon = tray.pump();
        ASSERT_TRUE(waitFor([&] {
            // Embedded as far as GTK knows too, so it sees the tray go.
            GList* all = gtk_window_list_toplevels();
            bool embedded = false;
            // An embedded icon is a GtkPlug, and GTK marks it as embedded only after it has
            // handled the tray's message. Ending the tray before that would leave GTK without the
            // loss this part is about.
            for (GList* l = all; l; l = l->next)
                embedded = embedded || (GTK_IS_PLUG(l->data) && gtk_plug_get_embedded(GTK_PLUG(l->data)));
            g_list_free(all);
            return embedded;
        }));
        tray.release();
        EXPECT_TRUE(waitFor([&] {
            XWindowAttributes a;
            // Either outcome will do: the icon's window no longer exists, or it is still there but
            // not shown.
            return !XGetWindowAttributes(x_, icon, &a) || a.map_state != IsViewable;
        }));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "status item: no StatusNotifierWatcher on the session bus and no system tray; the main window stays "
                         "the way in"}));
}

}  // namespace
}  // namespace ondrel::platform::ui::gtk
