// The GTK desktop backend on the test process's private X server, installed as the window layer's backend
// while the object lives, with an Xlib connection of the test's own to read the server back.
// Include it after the project's other headers: it brings in Xlib, whose macros (Bool, Status...) would
// rename their identifiers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/run_loop.h"
#include "platform/ui/graphics.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace ondrel::testing {

// A window manager (openbox) on the test process's X server while the object lives, as a user's desktop
// has one: it gives the keyboard to the window clicked and, when a window closes, to the one beneath.
class WindowManager {
public:
    explicit WindowManager(Display* x) : x_(x) {
        char folder[] = "/tmp/ondrel-wm-XXXXXX";
        if (!mkdtemp(folder)) return;
        home_ = folder;
        // Its settings and caches in a folder of its own, not the user's.
        process_.run({"env", "HOME=" + home_, "XDG_CONFIG_HOME=" + home_, "XDG_CACHE_HOME=" + home_, "openbox", "--sm-disable"});
    }
    ~WindowManager() {
        if (probe_) XDestroyWindow(x_, probe_);
        process_.stop();
        std::error_code ignored;
        if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Once it manages the windows mapped: a window of the test's own is mapped until it takes it in (a map
    // asked for while it still starts up can be lost, so it is asked for again now and then).
    bool running() {
        if (ready_) return true;
        if (!rootWindow("_NET_SUPPORTING_WM_CHECK")) return false;
        if (!probe_) probe_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 10, 10, 0, 0, 0);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x_, probe_, XInternAtom(x_, "WM_STATE", False), 0, 2, False, AnyPropertyType, &type, &format, &count, &left,
                           &data);
        if (data) XFree(data);
        if (count > 0) {
            XDestroyWindow(x_, std::exchange(probe_, 0));
            XSync(x_, False);
            return ready_ = true;
        }
        if (asks_++ % 25 == 0) {
            XUnmapWindow(x_, probe_);
            XMapWindow(x_, probe_);
            XFlush(x_);
        }
        return false;
    }
    // The window it gave the keyboard to.
    ::Window active() const { return rootWindow("_NET_ACTIVE_WINDOW"); }

private:
    ::Window rootWindow(const char* property) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        ::Window out = 0;
        if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, property, False), 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &left, &data) == Success &&
            data && count == 1)
            out = *reinterpret_cast<::Window*>(data);
        if (data) XFree(data);
        return out;
    }

    Display* x_;
    std::string home_;
    PrivateProcess process_;
    ::Window probe_ = 0;
    int asks_ = 0;
    bool ready_ = false;
};

class GtkOnXServer {
public:
    // `withSessionBus` counts only when it starts the process's server (see sharedXServer).
    explicit GtkOnXServer(platform::runtime::RunLoop& loop, bool withSessionBus = false) : loop_(loop) {
        XServer& server = sharedXServer(withSessionBus);
        if (!server.running()) {
            problem_ = "Xvfb did not start";
            return;
        }
        // The file chooser and the desktop settings stay in the process instead of the user's settings service.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        backend_ = platform::ui::gtk::GtkBackend::create(loop);
        if (!backend_) {
            problem_ = "no X display";
            return;
        }
        previous_ = platform::ui::Backend::install(backend_);
        x_ = XOpenDisplay(server.display().c_str());
        if (!x_) problem_ = "the test cannot open " + server.display();
    }
    ~GtkOnXServer() {
        if (x_) XCloseDisplay(x_);
        uninstall();
        loop_.runUntilIdle();
    }
    GtkOnXServer(const GtkOnXServer&) = delete;
    GtkOnXServer& operator=(const GtkOnXServer&) = delete;

    // Empty once everything started; else what did not.
    const std::string& problem() const { return problem_; }
    const std::shared_ptr<platform::ui::gtk::GtkBackend>& backend() const { return backend_; }
    Display* x() const { return x_; }
    // Puts the backend installed before back and lets go of the desktop one (which lives on while a test
    // holds it).
    void uninstall() {
        if (backend_) platform::ui::Backend::install(previous_);
        backend_.reset();
    }

    // Turns the run loop until `done` holds, with the server's answers to the test's requests in first.
    bool waitFor(const std::function<bool()>& done) {
        return waitForServer(loop_, [&] {
            XSync(x_, False);
            return done();
        });
    }
    bool viewable(platform::ui::Window& w) const {
        const auto id = backend_->xWindowOf(w);
        XWindowAttributes a;
        return id && XGetWindowAttributes(x_, id, &a) && a.map_state == IsViewable;
    }
    // Until the window drew a frame and the server shows it.
    bool waitForDrawn(platform::ui::Window& w) {
        return waitFor([&] { return backend_->framesDrawn(w) > 0 && viewable(w); });
    }

    // Pixels of the window on the server that differ from the kit's render of its content at `scale` (pixels
    // per point), composited on the window's background, beyond a small rounding tolerance. What the server
    // shows is kept as "`keepAs`.png" in ONDREL_SCREENSHOT_DIR when both are set.
    int differingPixels(platform::ui::Window& w, const std::string& keepAs = {}, int scale = 1) const {
        return differingPixels(backend_->xWindowOf(w), w.host(), platform::ui::Color::windowBackground(), 0, keepAs, scale);
    }
    // The same for the X window `id` showing `content` on `background`, leaving out an edge `inset`
    // pixels wide (a popover's or sheet's hairline).
    int differingPixels(std::uint64_t id, platform::ui::Host& content, const platform::ui::Color& background, int inset,
                        const std::string& keepAs = {}, int scale = 1) const {
        namespace ui = platform::ui;
        const ui::Size s = content.drawnSize();
        const int width = int(std::ceil(s.width)) * scale, height = int(std::ceil(s.height)) * scale;
        XImage* image = id ? XGetImage(x_, ::Window(id), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap) : nullptr;
        if (!image) return width * height;
        auto expected = content.snapshot(scale);
        const ui::Rgba bg = background.resolve();
        int differing = 0;
        for (int y = inset; y < height - inset; ++y)
            for (int x = inset; x < width - inset; ++x) {
                const unsigned long px = XGetPixel(image, x, y);
                const ui::Rgba e = expected->pixel(x, y);
                auto mix = [&](double c, double base) { return int(std::lround((c * e.a + base * (1 - e.a)) * 255)); };
                if (std::abs(int((px >> 16) & 0xff) - mix(e.r, bg.r)) > 3 || std::abs(int((px >> 8) & 0xff) - mix(e.g, bg.g)) > 3 ||
                    std::abs(int(px & 0xff) - mix(e.b, bg.b)) > 3)
                    ++differing;
            }
        if (const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR"); dir && !keepAs.empty()) {
            ui::Bitmap shot(width, height);
            auto ctx = shot.context(1);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    ctx->fill(ui::Path::rect({double(x), double(y), 1, 1}),
                              ui::Fill(ui::Color::rgb255(unsigned(XGetPixel(image, x, y) & 0xffffff))));
            shot.writePng((std::filesystem::path(dir) / (keepAs + ".png")).string());
        }
        XDestroyImage(image);
        return differing;
    }

    // The size of the X window `id` on the server (0 by 0 when it has none), and where its top left corner
    // lies on the screen.
    platform::ui::Rect geometry(std::uint64_t id) const {
        XWindowAttributes a;
        if (!id || !XGetWindowAttributes(x_, ::Window(id), &a)) return {};
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(x_, ::Window(id), DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return {double(x), double(y), double(a.width), double(a.height)};
    }

    // The user's pointer and keyboard, through the server's test extension: the pointer moved to a point
    // of the X window `id`, a click there, a drag across it, and a key typed with the keys `held` down.
    void moveTo(std::uint64_t id, platform::ui::Point at) const {
        const platform::ui::Rect g = geometry(id);
        XTestFakeMotionEvent(x_, -1, int(g.x + at.x), int(g.y + at.y), CurrentTime);
        XFlush(x_);
    }
    void click(std::uint64_t id, platform::ui::Point at) const {
        moveTo(id, at);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
    }
    // A press at `from`, moved to `to` while held, and its release there.
    void drag(std::uint64_t id, platform::ui::Point from, platform::ui::Point to) const {
        const platform::ui::Rect g = geometry(id);
        XTestFakeMotionEvent(x_, -1, int(g.x + from.x), int(g.y + from.y), CurrentTime);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        for (int step = 1; step <= 4; ++step)
            XTestFakeMotionEvent(x_, -1, int(g.x + from.x + (to.x - from.x) * step / 4), int(g.y + from.y + (to.y - from.y) * step / 4),
                                 CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
    }
    // Wheel notches with the pointer at `at`: positive `notches` turn it towards the end (down).
    void wheel(std::uint64_t id, platform::ui::Point at, int notches) const {
        moveTo(id, at);
        const unsigned button = notches > 0 ? 5 : 4;
        for (int i = 0; i < std::abs(notches); ++i) {
            XTestFakeButtonEvent(x_, button, True, CurrentTime);
            XTestFakeButtonEvent(x_, button, False, CurrentTime);
        }
        XFlush(x_);
    }
    void key(KeySym sym, const std::vector<KeySym>& held = {}) const {
        for (KeySym h : held) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, h), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), False, CurrentTime);
        for (KeySym h : held) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, h), False, CurrentTime);
        XFlush(x_);
    }

private:
    platform::runtime::RunLoop& loop_;
    std::shared_ptr<platform::ui::gtk::GtkBackend> backend_;
    std::shared_ptr<platform::ui::Backend> previous_;
    Display* x_ = nullptr;
    std::string problem_;
};

}  // namespace ondrel::testing
