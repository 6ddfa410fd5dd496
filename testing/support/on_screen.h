#pragma once
// For the views' tests: a view shown on a private X server (Xvfb) by the desktop backend, read back from the
// server and compared with the kit's own render of it; kept as a PNG in ONDREL_SCREENSHOT_DIR when that
// names a folder. A view opened in a window stands in a scroll view, which the helper makes as tall as the
// content, so a page taller than the screen is read back at its top and at its end. A view presented as a
// sheet over a window sizes itself, as the application's sheets do: the helper only looks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/published.h"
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
        openWindow([content] { return ui::ScrollView(ui::Axis::vertical, false, content().id("page")).id("scroll"); },
                   {20, 10, width, kTallest}, title);
        return window_->host();
    }

    // Presents `content` as a sheet over a window of `parent` size, as a window's content presents one, and
    // returns the sheet's host once the server shows it.
    platform::ui::Host& presentSheet(std::function<platform::ui::View()> content, const std::string& title,
                                     platform::ui::Size parent = {640, 560}) {
        namespace ui = platform::ui;
        sheetShown_ = std::make_shared<platform::runtime::Published<bool>>(false);
        auto shown = sheetShown_;
        ui::Binding<bool> presented{[shown] { return shown->get(); }, [shown](bool v) { shown->set(v); }};
        openWindow(
            [shown, presented, content] {
                (void)shown->get();  // built again as the sheet comes and goes
                return ui::View(ui::Rectangle().fill(ui::Color::windowBackground())).sheet(presented, content);
            },
                   {20, 10, parent.width, parent.height}, title);
        // Once the window is on screen, as a user's command presents one.
        sheetShown_->set(true);
        EXPECT_TRUE(waitFor([&] { return sheetWindow() != 0; })) << title << ": the sheet shows";
        return sheet();
    }
    // The sheet presented now (presentSheet first).
    platform::ui::Host& sheet() { return *window_->host().presentations().at(0).host; }
    // Takes the sheet down, as its host does when the sheet asks to close.
    void closeSheet() {
        if (sheetShown_) sheetShown_->set(false);
    }
    // The X window showing the sheet (0 while none does).
    std::uint64_t sheetWindow() const {
        auto shown = desktop_.backend()->presentedXWindows(*window_);
        return shown.empty() ? 0 : shown.front();
    }

    // A window: makes it as tall as the content, up to kTallest, and expects the server's pixels to be the
    // kit's at the top ("NAME.png") and, when the content is taller, scrolled to its end ("NAME-end.png").
    // A sheet: expects the server to show it at its content's size, with the kit's pixels ("NAME.png").
    void expectShown(const std::string& name) {
        namespace ui = platform::ui;
        ASSERT_TRUE(window_) << "open() or presentSheet() first";
        if (sheetShown_) return expectSheetShown(name);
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
        ASSERT_TRUE(waitFor([&] { return desktop_.geometry(desktop_.backend()->xWindowOf(*window_)).size() == host.size(); }))
            << name << ": the server's window has the content's size";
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

    // The user's pointer and keyboard on what the server shows: a click on an element of the sheet while
    // one is presented, else of the window; a key typed with the keys `held` down.
    // A sheet is clicked once the server shows it at its content's size, as a user clicks what they see.
    void click(const platform::ui::Element& e) {
        const platform::ui::Rect f = e.frame();
        if (sheetShown_) {
            EXPECT_TRUE(waitFor([&] { return desktop_.geometry(sheetWindow()).size() == sheetSize(); }));
        }
        desktop_.click(sheetShown_ ? sheetWindow() : desktop_.backend()->xWindowOf(*window_), {f.midX(), f.midY()});
    }
    void key(KeySym sym, const std::vector<KeySym>& held = {}) { desktop_.key(sym, held); }

    // The keyboard's way through the controls of the sheet while one is presented, else of the window.
    // Whether the control of what `q` finds (the control it is, holds or lies in) has the focus.
    bool focusedOn(const platform::ui::Query& q) {
        auto e = keyHost().find(q);
        const platform::ui::Node* c = e ? controlOf(*e) : nullptr;
        return c && keyHost().focusedIdentity() == c->identity;
    }
    // Tab (Shift+Tab when `backward`) until that control has the focus, as a user tabs to it; false when
    // it never does.
    bool tabTo(const platform::ui::Query& q, bool backward = false) {
        for (int i = 0; i < 16 && !focusedOn(q); ++i) {
            const auto before = keyHost().focusedIdentity();
            key(XK_Tab, backward ? std::vector<KeySym>{XK_Shift_L} : std::vector<KeySym>{});
            waitFor([&] { return keyHost().focusedIdentity() != before; });
        }
        return waitFor([&] { return focusedOn(q); });
    }
    // Whether the server shows the focus ring around that control: the accent colour just outside its
    // left edge.
    bool focusRingShown(const platform::ui::Query& q) {
        namespace ui = platform::ui;
        auto e = keyHost().find(q);
        const ui::Node* c = e ? controlOf(*e) : nullptr;
        if (!c) return false;
        const std::uint64_t id = sheetShown_ ? sheetWindow() : desktop_.backend()->xWindowOf(*window_);
        XImage* image = id ? XGetImage(desktop_.x(), ::Window(id), int(c->frame.x - 2), int(c->frame.midY()), 1, 1, AllPlanes, ZPixmap)
                           : nullptr;
        if (!image) return false;
        const unsigned long px = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        const ui::Rgba accent = ui::Color::accentColor().resolve();
        auto near = [](unsigned long channel, double want) { return std::abs(int(channel & 0xff) - int(std::lround(want * 255))) <= 40; };
        return near(px >> 16, accent.r) && near(px >> 8, accent.g) && near(px, accent.b);
    }
    // Turns the run loop until `done` holds, with the server's answers in first.
    bool waitFor(const std::function<bool()>& done) { return desktop_.waitFor(done); }
    GtkOnXServer& desktop() { return desktop_; }

private:
    platform::ui::Host& keyHost() { return sheetShown_ ? sheet() : window_->host(); }
    static const platform::ui::Node* controlOf(const platform::ui::Element& e) {
        std::function<const platform::ui::Node*(const platform::ui::Node&)> down = [&](const platform::ui::Node& n) {
            if (n.type == platform::ui::NodeType::control) return &n;
            for (auto& c : n.children)
                if (auto* found = down(*c)) return found;
            return static_cast<const platform::ui::Node*>(nullptr);
        };
        if (auto* found = down(e.node())) return found;
        for (const platform::ui::Node* n = &e.node(); n; n = n->parent)
            if (n->type == platform::ui::NodeType::control) return n;
        return nullptr;
    }

    void openWindow(std::function<platform::ui::View()> content, platform::ui::Rect frame, const std::string& title) {
        namespace ui = platform::ui;
        window_.reset();
        if (!desktop_.problem().empty()) throw std::runtime_error(desktop_.problem());
        ui::WindowOptions options;
        options.title = title;
        options.size = frame.size();
        window_ = std::make_unique<ui::Window>(std::move(content), options);
        window_->setFrame(frame);
        window_->show();
        EXPECT_TRUE(desktop_.waitForDrawn(*window_)) << title;
    }

    // The sheet's content in whole points, as its window shows it.
    platform::ui::Size sheetSize() {
        const platform::ui::Size s = sheet().drawnSize();
        return {std::ceil(s.width), std::ceil(s.height)};
    }

    void expectSheetShown(const std::string& name) {
        namespace ui = platform::ui;
        auto& content = sheet();
        EXPECT_TRUE(waitFor([&] { return desktop_.geometry(sheetWindow()).size() == sheetSize(); }))
            << name << ": the sheet is " << desktop_.geometry(sheetWindow()).height << " points tall on the server, its content "
            << sheetSize().height;
        int differing = -1;
        // Inside the hairline that sets it off from its window, on the controls' background.
        auto differs = [&](const std::string& keepAs) {
            return desktop_.differingPixels(sheetWindow(), content, ui::Color::controlBackground(), 1, keepAs);
        };
        EXPECT_TRUE(waitFor([&] { return (differing = differs({})) == 0; })) << name << ": " << differing << " pixels differ";
        differs(name);
    }

    // Waits until the server shows what the kit draws (composited on the window's background), then keeps it.
    void expectSame(const std::string& name) {
        int differing = -1;
        EXPECT_TRUE(waitFor([&] { return (differing = desktop_.differingPixels(*window_)) == 0; }))
            << name << ": " << differing << " pixels differ";
        desktop_.differingPixels(*window_, name);
    }

    GtkOnXServer desktop_;
    std::unique_ptr<platform::ui::Window> window_;
    // While a sheet is presented: whether its window asks for it.
    std::shared_ptr<platform::runtime::Published<bool>> sheetShown_;
};

}  // namespace ondrel::testing
