// The kit's buttons on a real X server (Xvfb) through the GTK backend, pressed as a user does: the pointer
// and the keyboard through XTest.
#include <gtest/gtest.h>

#include <map>

#include "app/live/od.h"
#include "app/live/settings_kit.h"
#include "platform/ui/controls.h"

// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"
#include <X11/extensions/XTest.h>

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Query;
using ui::View;

class KitButtonsX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        previousLoop_ = platform::runtime::RunLoop::setMain(&loop_);
        desktop_.emplace(loop_);
        ASSERT_EQ(desktop_->problem(), "");
        x_ = desktop_->x();
    }
    void TearDown() override {
        desktop_.reset();
        platform::runtime::RunLoop::setMain(previousLoop_);
    }
    ::Window xWindow(ui::Window& w) { return ::Window(desktop_->backend()->xWindowOf(w)); }
    void click(ui::Window& w, ui::Point p) {
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(x_, xWindow(w), DefaultRootWindow(x_), int(p.x), int(p.y), &x, &y, &child);
        XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XSync(x_, False);
    }
    void key(KeySym sym) {
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), True, CurrentTime);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), False, CurrentTime);
        XSync(x_, False);
    }

    platform::runtime::RunLoop loop_;
    platform::runtime::RunLoop* previousLoop_ = nullptr;
    std::optional<testing::GtkOnXServer> desktop_;
    Display* x_ = nullptr;
};

// Every style of button the views use, each in a row of a bordered settings card (whose border is drawn
// over its rows), answering a click and its key.
TEST_F(KitButtonsX11Test, EveryButtonStyleAnswersAPointerClickAndItsKey) {
    struct Case {
        std::string title;
        KeySym key;  // none for a row of segments, which is no one button
        std::function<View(const std::string&, std::function<void()>)> make;
    };
    auto styled = [](ui::ButtonStyle style) {
        return [style](const std::string& t, std::function<void()> a) { return ui::buttonStyle(ui::Button(t, a), style); };
    };
    const std::vector<Case> cases = {
        {"plain", XK_a, styled(ui::ButtonStyles::plain())},
        {"borderless", XK_b, styled(ui::ButtonStyles::borderless())},
        {"bordered", XK_c, styled(ui::ButtonStyles::bordered())},
        {"prominent", XK_d, styled(ui::ButtonStyles::borderedProminent())},
        {"filled", XK_e, styled(OD::Filled(Palette::accent, 28))},
        {"一键安装", XK_f, [](const std::string& t, std::function<void()> a) { return View(SoftButton{t, true, false, a}); }},
        {"检查", XK_g, [](const std::string& t, std::function<void()> a) { return View(SoftButton{t, false, false, a}); }},
        {"再试一次", XK_h, [](const std::string& t, std::function<void()> a) { return View(SoftButton{t, false, true, a}); }},
        {"自动", NoSymbol, [](const std::string& t, std::function<void()> a) {
             return View(Segments{{{"auto", t}, {"other", "手动"}}, "other", false, Palette::fill, [a](const std::string&) { a(); }});
         }},
    };
    std::map<std::string, int> presses;
    ui::WindowOptions o;
    o.title = "kit";
    o.size = {420, 60.0 * cases.size()};
    ui::Window w([&] {
        std::vector<View> rows;
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            const std::string name(1, char('a' + i));
            View button = c.make(c.title, [&presses, t = c.title] { ++presses[t]; });
            if (c.key != NoSymbol) button = button.keyboardShortcut(name);
            rows.push_back(View(SettingsRow{c.title, std::nullopt, i + 1 < cases.size(), std::nullopt, button}));
        }
        return View(SettingsCard{ui::VStack(ui::HorizontalAlignment::center, 0.0, std::move(rows))}).padding(4);
    }, o);
    w.show();
    ASSERT_TRUE(desktop_->waitForDrawn(w));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The button's label, not the row's title of the same text.
        auto label = w.host().findAll(Query::text(c.title)).back();
        click(w, {label.frame().midX(), label.frame().midY()});
        EXPECT_TRUE(desktop_->waitFor([&] { return presses[c.title] == 1; })) << "a click on it";
    }
    XSetInputFocus(x_, xWindow(w), RevertToParent, CurrentTime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        if (c.key == NoSymbol) continue;
        key(c.key);
        EXPECT_TRUE(desktop_->waitFor([&] { return presses[c.title] == 2; })) << "its key";
    }
}

}  // namespace
}  // namespace ondrel
