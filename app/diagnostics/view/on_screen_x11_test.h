#pragma once
// For the settings pages' tests: a view shown in a window of the desktop backend on a private X server (Xvfb),
// read back from the server and compared with the kit's own render of it; kept as a PNG in
// ONDREL_SCREENSHOT_DIR when that names a folder. The view stands in a scroll view, so a page taller than the
// screen is read back at its top and at its end.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/runtime/run_loop.h"
#include "platform/ui/graphics.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/x_server.h"

// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ondrel::testing {

class OnScreen {
public:
    // The tallest window the server's 800-pixel screen shows whole.
    static constexpr double kTallest = 760;

    explicit OnScreen(platform::runtime::RunLoop& loop) : loop_(loop) {
        if (!server().running()) return;
        backend_ = platform::ui::gtk::GtkBackend::create(loop);
        if (!backend_) return;
        previous_ = platform::ui::Backend::install(backend_);
        x_ = XOpenDisplay(server().display().c_str());
    }
    ~OnScreen() {
        window_.reset();
        if (x_) XCloseDisplay(x_);
        if (backend_) platform::ui::Backend::install(previous_);
        backend_.reset();
        loop_.runUntilIdle();
    }

    // Opens a window `width` points wide showing `content` in a vertical scroll view. Its host is the one to
    // act on.
    platform::ui::Host& open(std::function<platform::ui::View()> content, double width, const std::string& title) {
        namespace ui = platform::ui;
        window_.reset();
        if (!backend_ || !x_) throw std::runtime_error("Xvfb or the desktop backend did not start");
        ui::WindowOptions options;
        options.title = title;
        options.size = {width, kTallest};
        window_ = std::make_unique<ui::Window>(
            [content] { return ui::ScrollView(ui::Axis::vertical, false, content().id("page")).id("scroll"); }, options);
        window_->setFrame({20, 10, width, kTallest});
        window_->show();
        EXPECT_TRUE(waitFor([&] { return backend_->framesDrawn(*window_) > 0 && viewable(); })) << title;
        return window_->host();
    }

    // Makes the window as tall as the content, up to kTallest, and expects the server's pixels to be the kit's
    // at the top ("NAME.png") and, when the content is taller, scrolled to its end ("NAME-end.png").
    void expectShown(const std::string& name) {
        namespace ui = platform::ui;
        ASSERT_TRUE(window_) << "open() first";
        auto& host = window_->host();
        host.render();
        auto page = [&] { return host.get(ui::Query::id("page")).frame(); };
        // As tall as the content, up to kTallest.
        const double tall = std::min(std::ceil(page().height), kTallest);
        if (host.size().height != tall) {
            const double width = host.size().width;
            window_->setFrame({20, 10, width, tall});
            ASSERT_TRUE(waitFor([&] { return host.size().height == tall; })) << name;
        }
        host.get(ui::Query::id("scroll")).scroll(-1e5);
        host.render();
        ASSERT_NEAR(page().y, 0, 0.5) << name << ": at the top";
        expectSame(name);
        const double overflow = page().height - host.size().height;
        if (overflow <= 0.5) return;
        host.get(ui::Query::id("scroll")).scroll(overflow + 40);
        host.render();
        EXPECT_NEAR(page().maxY(), host.size().height, 0.5) << name << ": at its end";
        expectSame(name + "-end");
    }

private:
    static XServer& server() {
        static XServer s;
        return s;
    }
    bool waitFor(const std::function<bool()>& done) {
        return waitForServer(loop_, [&] {
            XSync(x_, False);
            return done();
        });
    }
    bool viewable() {
        XWindowAttributes a;
        return XGetWindowAttributes(x_, backend_->xWindowOf(*window_), &a) && a.map_state == IsViewable;
    }

    // Waits until the server shows what the kit draws (composited on the window's background), then keeps it.
    void expectSame(const std::string& name) {
        int differing = -1;
        EXPECT_TRUE(waitFor([&] { return (differing = compare({})) == 0; })) << name << ": " << differing << " pixels differ";
        compare(name);
    }
    int compare(const std::string& keepAs) {
        namespace ui = platform::ui;
        ui::Window& w = *window_;
        const ui::Size s = w.host().size();
        const int width = int(s.width), height = int(s.height);
        XImage* image = XGetImage(x_, backend_->xWindowOf(w), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image) return width * height;
        auto expected = w.host().snapshot(1);
        const ui::Rgba bg = ui::Color::windowBackground().resolve();
        int differing = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long px = XGetPixel(image, x, y);
                const ui::Rgba e = expected->pixel(x, y);
                auto mix = [&](double c, double base) { return int(std::lround((c * e.a + base * (1 - e.a)) * 255)); };
                if (std::abs(int((px >> 16) & 0xff) - mix(e.r, bg.r)) > 3 || std::abs(int((px >> 8) & 0xff) - mix(e.g, bg.g)) > 3 ||
                    std::abs(int(px & 0xff) - mix(e.b, bg.b)) > 3)
                    ++differing;
            }
        const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR");
        if (dir && !keepAs.empty()) {
            ui::Bitmap shot(width, height);
            auto ctx = shot.context(1);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    ctx->fill(ui::Path::rect({double(x), double(y), 1, 1}),
                              ui::Fill(ui::Color::rgb255(unsigned(XGetPixel(image, x, y) & 0xffffff))));
            EXPECT_TRUE(shot.writePng((std::filesystem::path(dir) / (keepAs + ".png")).string()));
        }
        XDestroyImage(image);
        return differing;
    }

    platform::runtime::RunLoop& loop_;
    std::shared_ptr<platform::ui::gtk::GtkBackend> backend_;
    std::shared_ptr<platform::ui::Backend> previous_;
    Display* x_ = nullptr;
    std::unique_ptr<platform::ui::Window> window_;
};

}  // namespace ondrel::testing
