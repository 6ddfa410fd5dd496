#include <gtest/gtest.h>

#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

using namespace std::chrono_literals;

class Animations : public testing::MainLoopTest {};

// A square whose look follows one flag; tapping it flips the flag, with or without an animation.
struct Switcher {
    std::optional<Animation> animation;
    View body() const {
        auto on = useState(false);
        auto a = animation;
        return View(Color::black())
            .frame(20.0, 20.0)
            .opacity(*on ? 1 : 0.2)
            .offset(*on ? 100 : 0, 0)
            .rotationEffect(*on ? 90 : 0)
            .onTapGesture([on, a] {
                if (a) withAnimation(*a, [on] { on.set(!*on); });
                else on.set(!*on);
            })
            .id("square");
    }
};

TEST_F(Animations, PropertiesMoveAlongTheCurveOnTheClock) {
    struct Case {
        Animation animation;
        double atHalf;  // progress half-way through
    };
    const Case cases[] = {{Animation::linear(1), 0.5}, {Animation::easeIn(1), 0.125}, {Animation::easeOut(1), 0.875},
                          {Animation::easeInOut(1), 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.animation.describe());
        Host host([&] { return View(Switcher{c.animation}); }, {200, 40});
        double x0 = host.get(Query::id("square")).frame().x;
        host.get(Query::id("square")).tap();
        EXPECT_NEAR(host.get(Query::id("square")).opacity(), 0.2, 1e-9) << "nothing moved yet";
        advance(500ms);
        auto mid = host.get(Query::id("square"));
        EXPECT_NEAR(mid.opacity(), 0.2 + 0.8 * c.atHalf, 1e-6);
        EXPECT_NEAR(mid.rotation(), 90 * c.atHalf, 1e-6);
        EXPECT_NEAR(mid.get(Query::role("shape")).frame().x, x0 + 100 * c.atHalf, 1e-6) << "the offset moves what tests see";
        advance(500ms);
        auto end = host.get(Query::id("square"));
        EXPECT_EQ(end.opacity(), 1);
        EXPECT_NEAR(end.get(Query::role("shape")).frame().x, x0 + 100, 1e-9);
        EXPECT_EQ(host.runningAnimations(), 0u);
    }
}

TEST_F(Animations, ChangesOutsideAnAnimationTakeEffectAtOnce) {
    Host host([] { return View(Switcher{}); }, {200, 40});
    host.get(Query::id("square")).tap();
    EXPECT_EQ(host.get(Query::id("square")).opacity(), 1);
    EXPECT_EQ(host.runningAnimations(), 0u);
}

TEST_F(Animations, AnInterruptedAnimationContinuesFromWhereItIs) {
    Host host([] { return View(Switcher{Animation::linear(1)}); }, {200, 40});
    host.get(Query::id("square")).tap();
    advance(250ms);
    EXPECT_NEAR(host.get(Query::id("square")).opacity(), 0.4, 1e-6);
    host.get(Query::id("square")).tap();  // back toward 0.2, starting at 0.4
    EXPECT_NEAR(host.get(Query::id("square")).opacity(), 0.4, 1e-6);
    advance(500ms);
    EXPECT_NEAR(host.get(Query::id("square")).opacity(), 0.3, 1e-6);
    advance(500ms);
    EXPECT_NEAR(host.get(Query::id("square")).opacity(), 0.2, 1e-9);
}

TEST_F(Animations, ImplicitAnimationFollowsOnlyItsValue) {
    int watched = 0;
    double level = 0;
    Host host([&] {
        return View(Color::black()).frame(10.0, 10.0).opacity(level).animation(Animation::linear(1), watched).id("bar");
    });
    host.render();
    level = 1;  // the watched value did not change: no animation
    host.invalidate();
    EXPECT_EQ(host.get(Query::id("bar")).opacity(), 1);
    level = 0;
    ++watched;
    host.invalidate();
    host.render();
    advance(500ms);
    EXPECT_NEAR(host.get(Query::id("bar")).opacity(), 0.5, 1e-6);
    advance(600ms);
    EXPECT_EQ(host.get(Query::id("bar")).opacity(), 0);
}

TEST_F(Animations, RepeatingForeverRestartsOrReverses) {
    struct Pulse {
        bool reverses;
        View body() const {
            auto out = useState(false);
            bool r = reverses;
            return Text("ring").scaleEffect(*out ? 2 : 1).onAppear([out, r] {
                withAnimation(Animation::linear(1).repeatingForever(r), [out] { out.set(true); });
            });
        }
    };
    Host restarting([] { return View(Pulse{false}); });
    Host reversing([] { return View(Pulse{true}); });
    restarting.render();
    reversing.render();
    advance(1250ms);
    EXPECT_NEAR(restarting.get(Query::text("ring")).scaleX(), 1.25, 1e-6);
    EXPECT_NEAR(reversing.get(Query::text("ring")).scaleX(), 1.75, 1e-6);
    EXPECT_EQ(restarting.runningAnimations(), 1u) << "never comes to rest";
}

TEST_F(Animations, SpringSettlesOnItsTarget) {
    Host host([] { return View(Switcher{Animation::spring(0.3, 0.8)}); }, {200, 40});
    host.get(Query::id("square")).tap();
    advance(100ms);
    double early = host.get(Query::id("square")).opacity();
    EXPECT_GT(early, 0.2);
    EXPECT_LT(early, 1.1);
    advance(2s);
    EXPECT_EQ(host.get(Query::id("square")).opacity(), 1);
    EXPECT_EQ(host.runningAnimations(), 0u);
}

TEST_F(Animations, DelayHoldsTheStartValue) {
    Host host([] { return View(Switcher{Animation::linear(1).delayed(0.5)}); }, {200, 40});
    host.get(Query::id("square")).tap();
    advance(400ms);
    EXPECT_NEAR(host.get(Query::id("square")).opacity(), 0.2, 1e-9);
    advance(600ms);
    EXPECT_NEAR(host.get(Query::id("square")).opacity(), 0.6, 1e-6);
}

TEST_F(Animations, TransitionsRunOnInsertionAndRemoval) {
    struct Panel {
        View body() const {
            auto shown = useState(false);
            return VStack({Button("toggle", [shown] { withAnimation(Animation::linear(1), [shown] { shown.set(!*shown); }); }),
                           *shown ? Text("note").transition(Transition::opacity) : View(),
                           *shown ? Text("plain") : View()});
        }
    };
    Host host([] { return View(Panel{}); });
    host.get(Query::text("toggle")).tap();
    EXPECT_EQ(host.get(Query::text("note")).opacity(), 0);
    EXPECT_EQ(host.get(Query::text("plain")).opacity(), 1) << "no transition: appears at once";
    advance(500ms);
    EXPECT_NEAR(host.get(Query::text("note")).opacity(), 0.5, 1e-6);
    advance(500ms);
    EXPECT_EQ(host.get(Query::text("note")).opacity(), 1);

    host.get(Query::text("toggle")).tap();
    EXPECT_FALSE(host.find(Query::text("note"))) << "gone from the tree at once";
    EXPECT_EQ(host.departingViews(), 1u) << "still drawn while it fades";
    advance(1100ms);
    host.render();
    EXPECT_EQ(host.departingViews(), 0u);
}

TEST_F(Animations, TheFirstRenderDoesNotAnimateTransitions) {
    Host host([] { return Text("here").transition(Transition::scale); });
    EXPECT_EQ(host.get(Query::text("here")).scaleX(), 1);
}

TEST_F(Animations, WindowsHearAnimationFrames) {
    Host host([] { return View(Switcher{Animation::linear(0.1)}); }, {200, 40});
    int frames = 0;
    host.onAnimationFrame = [&] { ++frames; };
    host.get(Query::id("square")).tap();
    advance(200ms);
    EXPECT_GE(frames, 5);
    int settled = frames;
    advance(200ms);
    EXPECT_EQ(frames, settled) << "the frame timer stops once everything rests";
}

}  // namespace
}  // namespace ondrel::platform::ui
