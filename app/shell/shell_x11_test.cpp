// The shell on a real X server (Xvfb) through the GTK backend: the main window's listen pill pressed with the
// pointer through XTest, as a user does.
#include "app/coordinator/app_model_test_fixture.h"
#include "app/shell/app_delegate.h"
#include "app/sidebar/main_toolbar.h"
#include "platform/ui/application.h"

// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"
#include <X11/extensions/XTest.h>

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;

class ShellX11Test : public AppModelTest {
protected:
    void SetUp() override {
        desktop_.emplace(loop());
        ASSERT_EQ(desktop_->problem(), "");
        x_ = desktop_->x();
    }
    void TearDown() override {
        delegate_.reset();
        model.reset();
        desktop_.reset();
        ui::Application::setActivationPolicy(ui::ActivationPolicy::accessory);
    }
    ::Window xWindow(ui::Window& w) { return ::Window(desktop_->backend()->xWindowOf(w)); }
    // A rectangle of the root window, top-left origin, in pixels.
    ui::Rect geometry(::Window w) {
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(x_, w, &a)) return {};
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return {double(x), double(y), double(a.width), double(a.height)};
    }

    std::optional<ondrel::testing::GtkOnXServer> desktop_;
    Display* x_ = nullptr;
    std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(ShellX11Test, AClickOnTheIdlePillOpensThePanelUnderThePill) {
    defaults->setBool("onboarded", true);
    make();
    delegate_ = std::make_unique<AppDelegate>(model, AppDelegate::Options{});
    delegate_->applicationDidFinishLaunching();
    ui::Window* main = delegate_->mainWindow();
    ASSERT_TRUE(main);
    ASSERT_TRUE(desktop_->waitForDrawn(*main));
    // The pill settles over the detail column.
    for (int i = 0; i < 20; ++i) {
        advance(std::chrono::milliseconds(50));
        desktop_->waitFor([] { return true; });
    }
    auto pill = delegate_->mainToolbar().pillItem()->frameInWindow();
    ASSERT_TRUE(pill);
    ASSERT_FALSE(delegate_->popover().isShown());

    const ui::Rect window = geometry(xWindow(*main));
    const ui::Rect onScreen{window.x + pill->x, window.y + pill->y, pill->width, pill->height};
    XTestFakeMotionEvent(x_, -1, int(onScreen.midX()), int(onScreen.midY()), CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
    ASSERT_TRUE(desktop_->waitFor([&] { return desktop_->backend()->xWindowOf(delegate_->popover()) != 0; }))
        << "the panel opened";

    const ui::Rect panel = geometry(::Window(desktop_->backend()->xWindowOf(delegate_->popover())));
    EXPECT_NEAR(panel.y, onScreen.maxY() + 4, 2) << "just below the pill";
    EXPECT_NEAR(panel.midX(), onScreen.midX(), 2) << "centred under it";
}

}  // namespace
}  // namespace ondrel::coordinator_test
