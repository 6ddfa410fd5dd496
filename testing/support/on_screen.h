#pragma once
// For the views' tests: a view shown in a window of the desktop backend on a private X server (Xvfb),
// read back from the server and compared with the kit's own render of it; kept as a PNG in
// ONDREL_SCREENSHOT_DIR when that names a folder. The view stands in a scroll view, so a page taller than the
// screen is read back at its top and at its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/runtime/run_loop.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
// Last: it brings in Xlib.
#include "testing/support/gtk_on_x_server.h"

namespace ondrel::testing {

class OnScreen {
public:
    // The tallest window the server's 800-pixel screen shows whole.
    static constexpr double kTallest = 760;

    explicit OnScreen(platform::runtime::RunLoop& loop) : desktop_(loop) {}
    ~OnScreen() { window_.reset(); }

    // Opens a window `width` points wide showing `content` in a vertical scroll view. Its host is the one to
    // act on.
    platform::ui::Host& open(std::function<platform::ui::View()> content, double width, const std::string& title) {
        namespace ui = platform::ui;
        window_.reset();
        if (!desktop_.problem().empty()) throw std::runtime_error(desktop_.problem());
        ui::WindowOptions options;
        options.title = title;
        options.size = {width, kTallest};
        window_ = std::make_unique<ui::Window>(
            [content] { return ui::ScrollView(ui::Axis::vertical, false, content().id("page")).id("scroll"); }, options);
        window_->setFrame({20, 10, width, kTallest});
        window_->show();
        EXPECT_TRUE(desktop_.waitForDrawn(*window_)) << title;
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
            ASSERT_TRUE(desktop_.waitFor([&] { return host.size().height == tall; })) << name;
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
    // Waits until the server shows what the kit draws (composited on the window's background), then keeps it.
    void expectSame(const std::string& name) {
        int differing = -1;
        EXPECT_TRUE(desktop_.waitFor([&] { return (differing = desktop_.differingPixels(*window_)) == 0; }))
            << name << ": " << differing << " pixels differ";
        desktop_.differingPixels(*window_, name);
    }

    GtkOnXServer desktop_;
    std::unique_ptr<platform::ui::Window> window_;
};

}  // namespace ondrel::testing
