// The subtitle bar on a real X server (Xvfb) through the GTK backend, with the pointer and buttons moved
// through XTest. Time on the run loop is virtual; X round trips are waited for.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/live/overlay_controller.h"
#include "platform/storage/defaults.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir_fixture.h"

// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

namespace ondrel {
namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::storage::Defaults;
using platform::storage::FileDefaults;

struct Pixel {
    int r, g, b;
};

class OverlayX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        previousLoop_ = platform::runtime::RunLoop::setMain(&loop_);
        desktop_.emplace(loop_);
        ASSERT_EQ(desktop_->problem(), "");
        backend_ = desktop_->backend();
        x_ = desktop_->x();
        defaultsPath_ = temp_.configHome() / "Ondrel" / "defaults.json";
        defaults_ = std::make_shared<FileDefaults>(defaultsPath_);
        defaults_->setBool("overlay.hintShown", true);
        Defaults::setStandard(defaults_);
        moveTo(5, 5);
    }
    void TearDown() override {
        for (::Window w : others_) XDestroyWindow(x_, w);
        Defaults::setStandard(std::make_shared<platform::storage::MemoryDefaults>());
        backend_.reset();
        desktop_.reset();
        platform::runtime::RunLoop::setMain(previousLoop_);
    }

    bool waitFor(const std::function<bool()>& done) { return desktop_->waitFor(done); }
    // Moves virtual time in poll-sized steps, letting the X server answer between them.
    void advance(platform::runtime::Duration d) {
        for (auto left = d; left > 0us; left -= 50ms) {
            loop_.advance(std::min<platform::runtime::Duration>(left, 50ms));
            XSync(x_, False);
            loop_.runUntil([] { return false; }, 2ms);
        }
    }

    // Another client's plain window, filled with one colour, hearing button presses.
    ::Window plainWindow(int x, int y, int w, int h, unsigned long rgb) {
        XSetWindowAttributes a{};
        a.background_pixel = rgb;
        a.event_mask = ButtonPressMask;
        ::Window win = XCreateWindow(x_, DefaultRootWindow(x_), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
        XMapWindow(x_, win);
        XSync(x_, False);
        others_.push_back(win);
        return win;
    }
    int pressesOn(::Window w) {
        XEvent ev;
        while (XCheckWindowEvent(x_, w, ButtonPressMask, &ev)) ++presses_[w];
        return presses_[w];
    }

    // Screen points (bottom-left origin) to X root pixels (top-left origin).
    int rootY(double y) { return 800 - int(std::lround(y * scale_)); }
    void moveTo(double x, double y) {
        XTestFakeMotionEvent(x_, -1, int(std::lround(x * scale_)), rootY(y), CurrentTime);
        XSync(x_, False);
    }
    void button(unsigned b, bool down) {
        XTestFakeButtonEvent(x_, b, down ? True : False, CurrentTime);
        XSync(x_, False);
    }
    void clickAt(ui::Point p, unsigned b = 1) {
        moveTo(p.x, p.y);
        button(b, true);
        button(b, false);
    }
    void key(KeySym sym) {
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), False, CurrentTime);
        XSync(x_, False);
    }

    ::Window barWindow(OverlayController& c) { return ::Window(backend_->xWindowOf(*c.panel)); }
    bool viewable(::Window w) {
        XWindowAttributes a;
        return w && XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable;
    }
    ui::Rect geometry(::Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, w, &a)) return {};
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return {double(x), double(y), double(a.width), double(a.height)};
    }
    int inputRects(::Window w) {
        int count = 0, ordering = 0;
        if (XRectangle* r = XShapeGetRectangles(x_, w, ShapeInput, &count, &ordering)) XFree(r);
        return count;
    }
    // Whether the server hands a press at `p` to `w`: the point lies in both its input shape and its
    // bounding shape (which is empty while a transparent window is faded without a compositor).
    bool takesPressAt(::Window w, ui::Point p) {
        const ui::Rect g = geometry(w);
        const int x = int(std::lround(p.x * scale_ - g.x)), y = rootY(p.y) - int(g.y);
        auto inside = [&](int kind) {
            int count = 0, ordering = 0;
            XRectangle* r = XShapeGetRectangles(x_, w, kind, &count, &ordering);
            bool in = false;
            for (int i = 0; i < count; ++i)
                in = in || (x >= r[i].x && x < r[i].x + r[i].width && y >= r[i].y && y < r[i].y + r[i].height);
            if (r) XFree(r);
            return in;
        };
        return inside(ShapeInput) && inside(ShapeBounding);
    }
    // Stacking order of the root's children, bottom first.
    std::vector<::Window> stacking() {
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        std::vector<::Window> out;
        if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n)) {
            out.assign(children, children + n);
            XFree(children);
        }
        return out;
    }
    bool above(::Window top, ::Window below) {
        auto order = stacking();
        auto a = std::find(order.begin(), order.end(), top), b = std::find(order.begin(), order.end(), below);
        return a != order.end() && b != order.end() && a > b;
    }
    // Another client (an open menu) holds the keyboard.
    bool keyboardHeldElsewhere() {
        int r = XGrabKeyboard(x_, DefaultRootWindow(x_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (r == GrabSuccess) XUngrabKeyboard(x_, CurrentTime);
        return r == AlreadyGrabbed;
    }
    ::Window focus() {
        ::Window w;
        int revert;
        XGetInputFocus(x_, &w, &revert);
        return w;
    }
    std::unique_ptr<OverlayController> shownBar(bool automatic) {
        auto c = std::make_unique<OverlayController>();
        c->mode = [automatic] { return OverlayController::Mode{automatic, 4}; };
        c->show();
        EXPECT_TRUE(waitFor([&] { return viewable(barWindow(*c)) && backend_->framesDrawn(*c->panel) > 0; }));
        return c;
    }
    // Rests the pointer on the bar until the server hands it the clicks there. The input shape comes
    // back at once, the bounding shape only with the undimmed frames after it.
    void restOn(OverlayController& c) {
        ui::Rect b = c.barFrame();
        moveTo(b.midX(), b.midY());
        advance(1s);
        ASSERT_TRUE(c.view.hover.peek());
        ASSERT_TRUE(waitFor([&] { return takesPressAt(barWindow(c), {b.midX(), b.midY()}); }));
    }
    nlohmann::json storedFile() {
        defaults_->flush();
        std::ifstream in(defaultsPath_);
        return nlohmann::json::parse(in, nullptr, false);
    }

    // The root window's pixels of a screen rectangle (screen points), kept as a PNG when asked.
    std::vector<std::vector<Pixel>> grab(ui::Rect r, const std::string& name) {
        const int x0 = int(r.x * scale_), y0 = rootY(r.maxY()), w = int(r.width * scale_), h = int(r.height * scale_);
        XImage* image = XGetImage(x_, DefaultRootWindow(x_), x0, y0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        std::vector<std::vector<Pixel>> out(static_cast<size_t>(h), std::vector<Pixel>(static_cast<size_t>(w)));
        if (!image) return out;
        ui::Bitmap shot(w, h);
        auto ctx = shot.context(1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned long px = XGetPixel(image, x, y);
                out[size_t(y)][size_t(x)] = {int((px >> 16) & 0xff), int((px >> 8) & 0xff), int(px & 0xff)};
                ctx->fill(ui::Path::rect({double(x), double(y), 1, 1}), ui::Fill(ui::Color::rgb255(unsigned(px & 0xffffff))));
            }
        XDestroyImage(image);
        if (const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR")) shot.writePng((fs::path(dir) / (name + ".png")).string());
        return out;
    }

    platform::runtime::RunLoop loop_{std::make_shared<platform::runtime::VirtualClock>()};
    platform::runtime::RunLoop* previousLoop_ = nullptr;
    std::optional<testing::GtkOnXServer> desktop_;
    std::shared_ptr<ui::gtk::GtkBackend> backend_;
    Display* x_ = nullptr;
    testing::ScopedTempDirs temp_;
    fs::path defaultsPath_;
    std::shared_ptr<FileDefaults> defaults_;
    std::vector<::Window> others_;
    std::map<::Window, int> presses_;
    // Pixels a point: the desktop's scale.
    int scale_ = 1;
};

TEST_F(OverlayX11Test, PassiveClicksReachTheWindowBeneathAndRestedOnesTheBar) {
    ::Window beneath = plainWindow(0, 0, 1280, 800, 0x3050c0);
    XSetInputFocus(x_, beneath, RevertToParent, CurrentTime);
    XSync(x_, False);
    int barPresses = 0;
    auto token = ui::EventMonitor::addLocal(ui::maskOf(ui::Event::Type::leftMouseDown), [&](const ui::Event& e) {
        ++barPresses;
        return std::optional<ui::Event>(e);
    });
    auto c = shownBar(false);
    EXPECT_EQ(focus(), beneath) << "showing the bar takes no focus";
    EXPECT_EQ(inputRects(barWindow(*c)), 0);

    ui::Rect b = c->barFrame();
    clickAt({b.midX(), b.midY()});
    EXPECT_TRUE(waitFor([&] { return pressesOn(beneath) == 1; }));
    loop_.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(barPresses, 0);

    restOn(*c);
    clickAt({b.midX() + 1, b.midY()});
    EXPECT_TRUE(waitFor([&] { return barPresses == 1; }));
    EXPECT_EQ(pressesOn(beneath), 1);
    EXPECT_EQ(focus(), beneath) << "a click on the bar leaves the focus where it was";

    // A window mapped later does not cover the bar.
    ::Window later = plainWindow(100, 100, 800, 600, 0x20a040);
    EXPECT_TRUE(waitFor([&] { return above(barWindow(*c), later); }));
    XRaiseWindow(x_, later);
    EXPECT_TRUE(waitFor([&] { return above(barWindow(*c), later); }));
    ui::EventMonitor::remove(token);
}

TEST_F(OverlayX11Test, MoveAndResizeChangeTheXWindowAndArePersisted) {
    auto c = shownBar(false);
    ::Window xw = barWindow(*c);
    const ui::Rect before = geometry(xw);
    restOn(*c);
    ui::Rect b = c->barFrame();
    // Move by 200 points to the left (away from the centre line, so no snap).
    moveTo(b.midX() - 40, b.midY());
    advance(1s);
    button(1, true);
    ASSERT_TRUE(waitFor([&] { return c->view.dragMode.peek().has_value(); }));
    for (int step = 1; step <= 4; ++step) {
        moveTo(b.midX() - 40 - 50 * step, b.midY());
        ASSERT_TRUE(waitFor([&] { return std::abs(c->origin().x - (b.x - 50 * step)) < 0.5; }));
    }
    button(1, false);
    ASSERT_TRUE(waitFor([&] { return !c->view.dragMode.peek(); }));
    EXPECT_TRUE(waitFor([&] { return geometry(xw).x == before.x - 200; }));
    EXPECT_EQ(geometry(xw).y, before.y);
    const std::string key = c->screenKey();
    ASSERT_EQ(key, "overlay." + std::to_string(backend_->screens().at(0).number));
    nlohmann::json stored = storedFile();
    EXPECT_EQ(stored[key], nlohmann::json({b.x - 200, b.y, b.width, 28}));
    EXPECT_EQ(stored["overlay.lastScreen"], key);

    // Resize from the grip: wider, a larger font, the top edge kept.
    restOn(*c);
    b = c->barFrame();
    const ui::Rect grip{b.maxX() - 10, b.minY() + 4, 1, 1};
    moveTo(grip.x, grip.y);
    advance(1s);
    button(1, true);
    ASSERT_TRUE(waitFor([&] { return c->view.dragMode.peek() == std::optional<bool>(true); }));
    moveTo(grip.x + 150, grip.y - 30);
    ASSERT_TRUE(waitFor([&] { return c->width() == b.width + 150; }));
    button(1, false);
    ASSERT_TRUE(waitFor([&] { return !c->view.dragMode.peek(); }));
    EXPECT_EQ(c->fontSize(), std::round((b.width + 150) * 28 / b.width));
    EXPECT_TRUE(waitFor([&] { return geometry(xw).width == b.width + 150 + 20; }));
    EXPECT_EQ(geometry(xw).y, before.y) << "the top edge stays";
    stored = storedFile();
    EXPECT_EQ(stored[key], nlohmann::json({c->origin().x, c->origin().y, b.width + 150, c->fontSize()}));

    // A new controller shows itself where this one was left.
    const ui::Point origin = c->origin();
    c.reset();
    auto again = shownBar(false);
    EXPECT_EQ(again->origin(), origin);
    EXPECT_EQ(again->width(), b.width + 150);
    EXPECT_TRUE(waitFor([&] { return geometry(barWindow(*again)).width == b.width + 170; }));
}

TEST_F(OverlayX11Test, RightClickMenuResetsThePlacementAndSavesIt) {
    auto c = shownBar(false);
    std::vector<std::string> chosen;
    c->onClose = [&] { chosen.push_back("close"); };
    c->onSetAuto = [&](bool on) { chosen.push_back(on ? "auto" : "always"); };
    c->onSettings = [&] { chosen.push_back("settings"); };
    c->place(100, 300, 600, 28);
    ASSERT_TRUE(waitFor([&] { return geometry(barWindow(*c)).width == 620; }));
    restOn(*c);
    const ui::Rect b = c->barFrame();
    clickAt({b.midX(), b.midY()}, 3);
    ASSERT_TRUE(waitFor([&] { return c->menuOpen() && c->panel->host().openMenu(); }));
    // The menu is up once it holds the keyboard.
    ASSERT_TRUE(waitFor([&] { return keyboardHeldElsewhere(); }));
    // Down through the enabled items (headers and separators are skipped) to "重设位置".
    const auto titles = c->panel->host().openMenu()->titles();
    ASSERT_EQ(titles[6], "重设位置");
    for (int i = 0; i < 4; ++i) key(XK_Down);
    key(XK_Return);
    ASSERT_TRUE(waitFor([&] { return !c->menuOpen(); }));
    EXPECT_EQ(chosen, std::vector<std::string>{});
    const ui::Rect visible = backend_->screens().at(0).visibleFrame;
    EXPECT_EQ(c->width(), std::min(visible.width - 160, 1000.0));
    EXPECT_EQ(c->origin().y, visible.minY() + 56);
    EXPECT_EQ(storedFile()[c->screenKey()], nlohmann::json({c->origin().x, c->origin().y, c->width(), 28}));
    EXPECT_TRUE(waitFor([&] { return geometry(barWindow(*c)).width == c->width() + 20; }));
    EXPECT_FALSE(c->view.hover.peek()) << "the bar moved from under the pointer";
    EXPECT_TRUE(waitFor([&] { return inputRects(barWindow(*c)) == 0; }));
}

TEST_F(OverlayX11Test, AutoModeFoldsToThePillAfterHideAfter) {
    auto c = shownBar(true);
    c->setSubtitle("Are we ready?", "我们准备好了吗？");
    ASSERT_TRUE(c->expanded());
    advance(3500ms);
    EXPECT_TRUE(c->expanded());
    advance(1500ms);
    EXPECT_FALSE(c->expanded());
    EXPECT_TRUE(c->view.collapsed.peek());
    EXPECT_EQ(c->panel->alpha(), 1);
    EXPECT_TRUE(viewable(barWindow(*c)));
}

// Another program on the test's X server while the object lives (a compositing or window manager).
class Helper {
public:
    bool start(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// Screenshots over a plain window, with and without a compositing manager: the bar's fill inside its
// rounded rectangle, the window beneath untouched outside it, and the pill.
class Compositor {
public:
    bool start(Display* x) {
        owner_ = XInternAtom(x, "_NET_WM_CM_S0", False);
        return helper_.start({"xcompmgr"});
    }
    bool running(Display* x) const { return XGetSelectionOwner(x, owner_) != 0; }

private:
    Helper helper_;
    Atom owner_ = 0;
};

void expectNear(const Pixel& p, const Pixel& want, int tolerance, const std::string& where) {
    EXPECT_NEAR(p.r, want.r, tolerance) << where;
    EXPECT_NEAR(p.g, want.g, tolerance) << where;
    EXPECT_NEAR(p.b, want.b, tolerance) << where;
}

TEST_F(OverlayX11Test, ScreenshotsWithAndWithoutACompositor) {
    const Pixel blue{0x30, 0x50, 0xc0};
    plainWindow(0, 0, 1280, 800, 0x3050c0);
    for (bool composited : {false, true}) {
        SCOPED_TRACE(composited);
        Compositor compositor;
        if (composited) {
            ASSERT_TRUE(compositor.start(x_)) << "xcompmgr could not start";
            ASSERT_TRUE(waitFor([&] { return compositor.running(x_); }));
            ASSERT_TRUE(waitFor([&] { return gdk_screen_is_composited(gdk_screen_get_default()); }));
        }
        auto c = shownBar(false);
        c->place(200, 300, 600, 28);
        c->setSubtitle("Shall we start?", "我们开始吧？");
        ASSERT_TRUE(waitFor([&] { return geometry(barWindow(*c)).width == 620; }));
        loop_.runUntil([] { return false; }, 200ms);
        const ui::Rect panel = c->panel->frame();
        const std::string suffix = composited ? "_composited" : "_plain";
        auto shot = grab(panel, "overlay_bar" + suffix);
        auto at = [&](double x, double y) { return shot[size_t(panel.height - y - 1)][size_t(x)]; };
        // The panel's margin and the cut corners of the rounded bar show the window beneath.
        expectNear(at(3, 3), blue, 2, "margin");
        expectNear(at(11, 11), blue, 2, "outside the round corner");
        // Inside the bar, its dark fill (0.92 of white 0.05 over the window beneath when composited).
        const Pixel fill = composited ? Pixel{int(0.92 * 12.75 + 0.08 * 0x30), int(0.92 * 12.75 + 0.08 * 0x50),
                                              int(0.92 * 12.75 + 0.08 * 0xc0)}
                                      : Pixel{12, 12, 12};
        expectNear(at(40, 20), fill, 4, "fill");
        expectNear(at(panel.width - 40, panel.height - 20), fill, 4, "fill");

        // Folded: the pill alone.
        c->mode = [] { return OverlayController::Mode{true, 4}; };
        c->hide();
        c->show();
        ASSERT_TRUE(c->view.collapsed.peek());
        loop_.runUntil([] { return false; }, 200ms);
        auto pill = grab(panel, "overlay_pill" + suffix);
        const double midX = panel.width / 2;
        expectNear(pill[size_t(panel.height - 10 - 9)][size_t(midX + 15)], composited ? Pixel{22, 30, 58} : Pixel{10, 10, 10},
                   6, "pill");
        expectNear(pill[size_t(panel.height - 40)][size_t(midX)], blue, 2, "above the pill");
        c.reset();
    }
}

// The hovered bar on a desktop of `kScale` pixels a point, without a compositing manager, in a process of
// its own (GTK reads the scale once, when it starts) with an X server of its own.
constexpr const char* kScale = "ONDREL_OVERLAY_TEST_SCALE";

class OverlayScaledX11Test : public OverlayX11Test {
protected:
    void SetUp() override {
        const char* scale = std::getenv(kScale);
        if (!scale) GTEST_SKIP() << "run by OverlayScaleTest.TheHoveredBarIsCutToItsOutline";
        child_ = true;
        scale_ = std::atoi(scale);
        testing::sharedXServer();  // which clears the scale the test process started with
        setenv("GDK_SCALE", scale, 1);
        OverlayX11Test::SetUp();
    }
    void TearDown() override {
        if (child_) OverlayX11Test::TearDown();
    }
    bool child_ = false;
};

// Signed distance from `p` to the rectangle `r` rounded with `radius`: negative inside.
double distanceOutside(ui::Point p, ui::Rect r, double radius) {
    const double qx = std::abs(p.x - r.midX()) - (r.width / 2 - radius), qy = std::abs(p.y - r.midY()) - (r.height / 2 - radius);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

TEST_F(OverlayScaledX11Test, TheHoveredBarIsCutToItsOutline) {
    const Pixel blue{0x30, 0x50, 0xc0};
    plainWindow(0, 0, 1280, 800, 0x3050c0);
    auto c = shownBar(false);
    c->place(60, 150, 480, 28);
    c->setSubtitle("Shall we start?", "我们开始吧？");
    ASSERT_TRUE(waitFor([&] { return geometry(barWindow(*c)).width == 500 * scale_; }));
    restOn(*c);
    const ui::Rect panel = c->panel->frame(), bar = c->barFrame();
    // The outline: the bar grown by 3, radius 19, 1.5 wide; the grip and the microphone button overhang it.
    const ui::Rect outline = bar.insetBy(-3, -3);
    const ui::Rect controls[] = {{bar.maxX() - 20, bar.minY() - 6, 26, 26}, {bar.minX() - 6, bar.minY() - 6, 34, 26}};
    const double pixel = 1.0 / scale_;
    std::vector<std::vector<Pixel>> shot;
    auto at = [&](int x, int y) { return shot[size_t(y)][size_t(x)]; };
    // A pixel's centre, in screen points.
    auto centre = [&](int x, int y) { return ui::Point{panel.x + (x + 0.5) * pixel, panel.maxY() - (y + 0.5) * pixel}; };
    auto near = [](const Pixel& p, const Pixel& want) {
        return std::abs(p.r - want.r) <= 2 && std::abs(p.g - want.g) <= 2 && std::abs(p.b - want.b) <= 2;
    };
    // Beyond the outline and the controls by half a pixel or more, where they cover nothing of a pixel, the
    // window beneath.
    auto strays = [&] {
        std::vector<std::string> out;
        for (int y = 0; y < int(shot.size()); ++y)
            for (int x = 0; x < int(shot[0].size()); ++x) {
                const ui::Point p = centre(x, y);
                if (distanceOutside(p, outline, 19) < 0.75 + 0.5 * pixel) continue;
                if (std::any_of(std::begin(controls), std::end(controls),
                                [&](const ui::Rect& r) { return distanceOutside(p, r, 8) < 0.5 * pixel; }))
                    continue;
                if (!near(at(x, y), blue))
                    out.push_back(std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(at(x, y).r) + "," +
                                  std::to_string(at(x, y).g) + "," + std::to_string(at(x, y).b));
            }
        return out;
    };
    // Points on the outline's line along its four sides and its two free corners, where a pixel shows it:
    // white at half opacity, over black without a compositing manager.
    std::vector<ui::Point> line;
    for (double y = bar.minY() + 19; y <= bar.maxY() - 19; y += 4) line.insert(line.end(), {{outline.minX(), y}, {outline.maxX(), y}});
    for (double x = bar.minX() + 40; x <= bar.maxX() - 40; x += 25) line.insert(line.end(), {{x, outline.minY()}, {x, outline.maxY()}});
    for (double a : {0.2, 0.5, 0.8, 1.1, 1.4})
        line.insert(line.end(), {{outline.minX() + 19 - 19 * std::cos(a), outline.maxY() - 19 + 19 * std::sin(a)},
                                 {outline.maxX() - 19 + 19 * std::cos(a), outline.maxY() - 19 + 19 * std::sin(a)}});
    auto unseen = [&] {
        std::vector<std::string> out;
        for (const ui::Point& p : line) {
            const int x = int(std::floor((p.x - panel.x) * scale_)), y = int(std::floor((panel.maxY() - p.y) * scale_));
            bool seen = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const Pixel q = at(x + dx, y + dy);
                    seen = seen || (q.r >= 60 && std::abs(q.r - q.g) <= 8 && std::abs(q.g - q.b) <= 8);
                }
            if (!seen) out.push_back(std::to_string(p.x) + "," + std::to_string(p.y));
        }
        return out;
    };
    const std::string name = "overlay_hover_plain_x" + std::to_string(scale_);
    const bool drawn = waitFor([&] {
        shot = grab(panel, name);
        return strays().empty() && unseen().empty();
    });
    EXPECT_TRUE(drawn);
    const auto outside = strays(), missing = unseen();
    EXPECT_EQ(outside, std::vector<std::string>{}) << "pixels beyond the outline";
    EXPECT_EQ(missing, std::vector<std::string>{}) << "points where the outline does not show";
    c.reset();
}

class OverlayScaleTest : public ::testing::TestWithParam<int> {};

TEST_P(OverlayScaleTest, TheHoveredBarIsCutToItsOutline) {
    EXPECT_TRUE(testing::runCaseAlone("OverlayScaledX11Test.TheHoveredBarIsCutToItsOutline",
                                      {std::string(kScale) + "=" + std::to_string(GetParam())}))
        << "the child's case failed (its output is above)";
}

INSTANTIATE_TEST_SUITE_P(Scales, OverlayScaleTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "x" + std::to_string(info.param); });

// Under a window manager, a focused full-screen window of another application: the bar stays over it and
// still answers the pointer as elsewhere, without taking the focus from it.
class OverlayUnderWindowManagerTest : public OverlayX11Test, public ::testing::WithParamInterface<const char*> {
protected:
    ::Window rootWindowProperty(const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        ::Window out = 0;
        if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, name, False), 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &left, &data) == Success && data && count == 1)
            out = *reinterpret_cast<::Window*>(data);
        if (data) XFree(data);
        return out;
    }
    bool rootPropertyExists(const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, name, False), 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &left, &data);
        if (data) XFree(data);
        return type != None;
    }
    bool fullScreen(::Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        bool found = false;
        const Atom want = XInternAtom(x_, "_NET_WM_STATE_FULLSCREEN", False);
        if (XGetWindowProperty(x_, w, XInternAtom(x_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                               &left, &data) == Success && data)
            for (unsigned long i = 0; i < count; ++i) found = found || reinterpret_cast<Atom*>(data)[i] == want;
        if (data) XFree(data);
        return found;
    }
    // Asks the window manager to give `w` the focus, as a task bar does.
    void activate(::Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(x_, False);
    }
    Pixel barFill(OverlayController& c, const std::string& name) {
        const ui::Rect panel = c.panel->frame();
        auto shot = grab(panel, name);
        return shot[size_t(panel.height - 20 - 1)][40];
    }
};

TEST_P(OverlayUnderWindowManagerTest, TheBarStaysOverAFocusedFullScreenWindow) {
    const std::string wm = GetParam();
    Helper manager;
    std::vector<std::string> command{"env", "HOME=" + temp_.root().string(), wm};
    if (wm == "openbox") command.push_back("--sm-disable");
    ASSERT_TRUE(manager.start(command));
    // Started once it lists the windows it manages (an empty list at first).
    ASSERT_TRUE(waitFor([&] { return rootPropertyExists("_NET_CLIENT_LIST"); })) << wm << " did not start";

    auto c = shownBar(false);
    c->place(200, 300, 600, 28);
    c->setSubtitle("Can you see my screen?", "你能看到我的屏幕吗？");
    ASSERT_TRUE(waitFor([&] { return geometry(barWindow(*c)).width == 620; }));

    // A full-screen window, red all over, mapped after the bar and given the focus.
    GtkWidget* call = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_app_paintable(call, TRUE);
    g_signal_connect(call, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) {
                         cairo_set_source_rgb(cr, 1, 0, 0);
                         cairo_paint(cr);
                         return gboolean(TRUE);
                     }),
                     nullptr);
    gtk_window_set_default_size(GTK_WINDOW(call), 400, 300);
    gtk_window_fullscreen(GTK_WINDOW(call));
    gtk_widget_show(call);
    const ::Window callWindow = gdk_x11_window_get_xid(gtk_widget_get_window(call));
    ASSERT_TRUE(waitFor([&] { return viewable(callWindow) && fullScreen(callWindow); }));
    activate(callWindow);
    ASSERT_TRUE(waitFor([&] {
        return rootWindowProperty("_NET_ACTIVE_WINDOW") == callWindow && geometry(callWindow).size() == ui::Size{1280, 800};
    }));
    // The call's own pixels, beside the bar.
    ASSERT_TRUE(waitFor([&] {
        auto corner = grab({5, 5, 1, 1}, "overlay_call_corner");
        return corner[0][0].r == 255 && corner[0][0].g == 0;
    }));
    Pixel fill{};
    EXPECT_TRUE(waitFor([&] {
        fill = barFill(*c, "overlay_over_fullscreen_" + wm);
        return std::abs(fill.r - 12) <= 4 && std::abs(fill.g - 12) <= 4;
    })) << "the bar's fill is " << fill.r << "," << fill.g << "," << fill.b << " under " << wm;
    // Focused again (a click on the call, a switch back to it): still over it.
    activate(callWindow);
    loop_.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(waitFor([&] {
        fill = barFill(*c, "overlay_over_fullscreen_again_" + wm);
        return std::abs(fill.r - 12) <= 4 && std::abs(fill.g - 12) <= 4;
    })) << "the bar's fill is " << fill.r << "," << fill.g << "," << fill.b << " under " << wm;

    // Hover, a move and the menu as anywhere, and the call keeps the focus.
    restOn(*c);
    const ui::Rect b = c->barFrame();
    moveTo(b.midX() - 40, b.midY());
    advance(1s);
    button(1, true);
    ASSERT_TRUE(waitFor([&] { return c->view.dragMode.peek().has_value(); }));
    moveTo(b.midX() - 140, b.midY());
    ASSERT_TRUE(waitFor([&] { return std::abs(c->origin().x - (b.x - 100)) < 0.5; }));
    button(1, false);
    ASSERT_TRUE(waitFor([&] { return !c->view.dragMode.peek(); }));
    EXPECT_TRUE(waitFor([&] { return geometry(barWindow(*c)).x == b.x - 100 - 10; }));
    restOn(*c);
    const ui::Rect moved = c->barFrame();
    clickAt({moved.midX(), moved.midY()}, 3);
    ASSERT_TRUE(waitFor([&] { return c->menuOpen() && c->panel->host().openMenu(); }));
    ASSERT_TRUE(waitFor([&] { return keyboardHeldElsewhere(); })) << "the menu holds the keyboard";
    key(XK_Escape);
    EXPECT_TRUE(waitFor([&] { return !c->menuOpen(); }));
    EXPECT_EQ(rootWindowProperty("_NET_ACTIVE_WINDOW"), callWindow) << "the bar took the focus";

    // A screen locker (a window no window manager manages, over everything) stays over the bar, also when
    // the call is raised under it.
    XSetWindowAttributes lockerAttributes{};
    lockerAttributes.override_redirect = True;
    lockerAttributes.background_pixel = 0x101010;
    const ::Window locker = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, 1280, 800, 0, CopyFromParent, InputOutput,
                                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &lockerAttributes);
    others_.push_back(locker);
    XMapRaised(x_, locker);
    XSync(x_, False);
    activate(callWindow);
    loop_.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(waitFor([&] { return above(locker, barWindow(*c)); }));
    loop_.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(above(locker, barWindow(*c))) << "the bar went over the locker";

    gtk_widget_destroy(call);
    c.reset();
    loop_.runUntil([] { return false; }, 50ms);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayUnderWindowManagerTest, ::testing::Values("openbox", "icewm"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ondrel
