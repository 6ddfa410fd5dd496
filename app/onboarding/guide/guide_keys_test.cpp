// The guide in a window on a real X server (Xvfb), walked with the keyboard alone.
#include "app/onboarding/guide/onboarding_test_fixture.h"
#include "app/relay/relay_client.h"
// Last: it brings in Xlib.
#include "testing/support/on_screen.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using onboarding_test::GuideTest;
using ui::Query;

TEST_F(GuideTest, ItsStepsAreWalkedByTheKeysAloneWithTheFocusShown) {
    make(false);
    model->onboardingStep.set(2);
    ondrel::testing::OnScreen screen(loop());
    OnboardingView g = guide();
    screen.open([g] { return ui::View(g); }, OnboardingView::kWidth, "guide");
    auto step = [&] { return model->onboardingStep.peek(); };
    auto tabTo = [&](const Query& q, bool backward = false) {
        ASSERT_TRUE(screen.tabTo(q, backward));
        EXPECT_TRUE(screen.waitFor([&] { return screen.focusRingShown(q); })) << "the focus ring shows on the server";
    };

    // Signed out: "先跳过" is reached past "上一步", and Space takes it.
    tabTo(Query::id("back"));
    tabTo(Query::id("skip"));
    screen.expectShown("guide-keys-skip");
    screen.key(XK_space);
    ASSERT_TRUE(screen.waitFor([&] { return step() == 3; }));
    // "上一步" by Shift+Tab, pressed with Space: back to the sign-in.
    tabTo(Query::id("back"), true);
    screen.key(XK_space);
    ASSERT_TRUE(screen.waitFor([&] { return step() == 2; }));
    tabTo(Query::id("skip"));
    screen.key(XK_space);
    ASSERT_TRUE(screen.waitFor([&] { return step() == 3; }));
    // Return takes the step's default button, wherever the focus is.
    tabTo(Query::id("back"));
    screen.key(XK_Return);
    EXPECT_TRUE(screen.waitFor([&] { return step() == 4; }));
}

}  // namespace
}  // namespace ondrel
