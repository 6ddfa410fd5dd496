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

// A whole build moves each view with the innermost animation around it that fired: an animation around
// no animated view leaves the one around it in force, and one whose value stayed moves nothing.
TEST_F(Animations, AWholeBuildMovesEachViewWithTheInnermostAnimationAroundIt) {
    int outer = 0, inner = 0, still = 0;
    double level = 0;
    Host host([&] {
        auto bar = [&](const char* id) { return View(Color::black()).frame(10.0, 10.0).opacity(level).id(id); };
        return VStack({bar("a").animation(Animation::linear(1), inner),
                       View(Color::black()).frame(10.0, 10.0).animation(Animation::linear(4), inner), bar("b"),
                       HStack({bar("c")}).animation(Animation::linear(4), still)})
            .animation(Animation::linear(2), outer);
    });
    host.render();
    level = 1;
    ++outer;
    ++inner;
    host.invalidate();
    host.render();
    advance(500ms);
    EXPECT_NEAR(host.get(Query::id("a")).opacity(), 0.5, 1e-6);
    EXPECT_NEAR(host.get(Query::id("b")).opacity(), 0.25, 1e-6);
    EXPECT_EQ(host.get(Query::id("c")).opacity(), 1);
}

// A bar that grows from 20 to 60 points when tapped (inside `animation` when one is given), above a block
// that only moves because of it; both are pinned to the window's top.
struct GrowingRow {
    std::optional<Animation> animation;
    View body() const {
        auto tall = useState(false);
        auto a = animation;
        auto flip = [tall] { tall.set(!*tall); };
        return VStack(HorizontalAlignment::leading, 0.0,
                      {View(Color::black()).frame(50.0, *tall ? 60.0 : 20.0).onTapGesture([a, flip] {
                           if (a) withAnimation(*a, flip);
                           else flip();
                       }).id("bar"),
                       View(Color::black()).frame(10.0, 10.0).padding(5).id("below")})
            .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
    }
};

// A text that grows to twice its size over a second, again and again from its start or back and forth.
struct Pulse {
    std::string name = "ring";
    bool reverses = false;
    View body() const {
        auto out = useState(false);
        bool r = reverses;
        return Text(name).scaleEffect(*out ? 2 : 1).onAppear([out, r] {
            withAnimation(Animation::linear(1).repeatingForever(r), [out] { out.set(true); });
        });
    }
};

TEST_F(Animations, RepeatingForeverRestartsOrReverses) {
    Host restarting([] { return View(Pulse{}); });
    Host reversing([] { return View(Pulse{"ring", true}); });
    restarting.render();
    reversing.render();
    advance(1200ms);
    EXPECT_NEAR(restarting.get(Query::text("ring")).scaleX(), 1.2, 1e-6);
    EXPECT_NEAR(reversing.get(Query::text("ring")).scaleX(), 1.8, 1e-6);
    EXPECT_EQ(restarting.runningAnimations(), 1u) << "never comes to rest";
}

// Repeating animations (ambient marks) step 20 times a second, on one grid for all of them: two started a
// part of a step apart change on the same frames, and their ticks come a step apart.
TEST_F(Animations, RepeatingAnimationsStepTogetherTwentyTimesASecond) {
    Host first([] { return View(Pulse{"first"}); });
    Host second([] { return View(Pulse{"second"}); });
    // A size change marked ambient (a level meter's bars) steps with them.
    Host growing([] { return View(GrowingRow{Animation::linear(1).ambiently()}); }, {200, 200});
    int frames = 0, growingFrames = 0;
    first.onAnimationFrame = [&] { ++frames; };
    growing.onAnimationFrame = [&] { ++growingFrames; };
    first.render();
    advance(7ms);
    second.render();
    growing.get(Query::id("bar")).tap();
    std::vector<int> firstSteps, secondSteps, growingSteps;
    double a = first.get(Query::text("first")).scaleX(), b = second.get(Query::text("second")).scaleX();
    double g = growing.get(Query::id("bar")).frame().height;
    for (int ms = 1; ms <= 500; ++ms) {
        advance(1ms);
        const double a2 = first.get(Query::text("first")).scaleX(), b2 = second.get(Query::text("second")).scaleX();
        const double g2 = growing.get(Query::id("bar")).frame().height;
        if (a2 != a) firstSteps.push_back(ms);
        if (b2 != b) secondSteps.push_back(ms);
        if (g2 != g) growingSteps.push_back(ms);
        a = a2;
        b = b2;
        g = g2;
    }
    EXPECT_EQ(firstSteps, secondSteps);
    EXPECT_EQ(growingSteps, firstSteps);
    EXPECT_NEAR(growingFrames, 10, 1) << "its ticks a step apart too";
    ASSERT_GE(firstSteps.size(), 9u);
    for (size_t i = 1; i < firstSteps.size(); ++i) EXPECT_NEAR(firstSteps[i] - firstSteps[i - 1], 50, 1) << i;
    frames = 0;
    advance(1000ms);
    EXPECT_NEAR(frames, 20, 1) << "a tick for each step";
}

// Beside an animation that comes to rest, the ticks are a frame apart until it does.
TEST_F(Animations, AnAnimationBesideARepeatingOneTicksEveryFrameUntilItEnds) {
    struct Fade {
        View body() const {
            auto shown = useState(false);
            return Text("once").opacity(*shown ? 1 : 0).onAppear([shown] {
                withAnimation(Animation::linear(0.5), [shown] { shown.set(true); });
            });
        }
    };
    Host host([] { return VStack({View(Pulse{}), View(Fade{})}); });
    int frames = 0;
    host.onAnimationFrame = [&] { ++frames; };
    host.render();
    advance(500ms);
    EXPECT_NEAR(frames, 30, 2) << "60 a second while the fade runs";
    frames = 0;
    advance(1000ms);
    EXPECT_EQ(host.get(Query::text("once")).opacity(), 1);
    EXPECT_EQ(host.runningAnimations(), 1u);
    EXPECT_NEAR(frames, 20, 2) << "20 a second once only the repeating one runs";
}

// A view built again while its animation runs goes on along the curve in the nodes of the new build.
TEST_F(Animations, ARunningAnimationGoesOnInTheViewBuiltAgain) {
    int count = 0;
    struct Pulse {
        int count;
        View body() const {
            auto out = useState(false);
            return VStack({Text("ring").scaleEffect(*out ? 2 : 1).onAppear([out] {
                               withAnimation(Animation::linear(1).repeatingForever(false), [out] { out.set(true); });
                           }),
                           Text(std::to_string(count))});
        }
    };
    Host host([&] { return View(Pulse{count}); });
    host.render();
    advance(200ms);
    ++count;
    host.invalidate();
    host.render();
    ASSERT_TRUE(host.find(Query::text("1")));
    EXPECT_NEAR(host.get(Query::text("ring")).scaleX(), 1.2, 1e-6);
    advance(200ms);
    EXPECT_NEAR(host.get(Query::text("ring")).scaleX(), 1.4, 1e-6);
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

// A view equal to the last one keeps its nodes when what holds it is built again: its transition, half
// run, goes on to its end instead of stopping where the kept node showed it.
TEST_F(Animations, AKeptViewGoesOnWithItsTransition) {
    struct Bar {
        bool operator==(const Bar&) const { return true; }
        View body() const { return Text("bar").transition(Transition::opacity).id("bar"); }
    };
    struct Page {
        const int* count;
        View body() const {
            auto shown = useState(false);
            return VStack({Button("show", [shown] { withAnimation(Animation::linear(1), [shown] { shown.set(true); }); }),
                           *shown ? EquatableView(Bar{}) : View(), Text(std::to_string(*count))});
        }
    };
    int count = 0;
    Host host([&] { return View(Page{&count}); });
    host.get(Query::text("show")).tap();
    advance(500ms);
    ++count;
    host.invalidate();
    host.render();
    ASSERT_TRUE(host.find(Query::text("1")));
    EXPECT_NEAR(host.get(Query::text("bar")).opacity(), 0.5, 1e-6);
    advance(600ms);
    EXPECT_EQ(host.get(Query::text("bar")).opacity(), 1);
    EXPECT_EQ(host.runningAnimations(), 0u);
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

// A window that draws at each frame asked for shows the animation as it is at that moment, at every frame,
// and a drawing between two frames puts the next frame a whole frame after it.
TEST_F(Animations, FramesDrawnFollowTheCurveAndTheLastDrawing) {
    struct Fader {
        View body() const {
            auto on = useState(false);
            return View(Color::black())
                .frame(20.0, 20.0)
                .opacity(*on ? 1 : 0.2)
                .onTapGesture([on] { withAnimation(Animation::linear(0.1), [on] { on.set(true); }); })
                .id("square");
        }
    };
    Host host([] { return View(Fader{}); }, {20, 20});
    Bitmap backing(20, 20);
    host.redraw(backing, 1);
    std::vector<std::pair<runtime::MonoTime, double>> drawn;  // when, and the alpha drawn
    host.onAnimationFrame = [&] {
        host.redraw(backing, 1);
        drawn.push_back({loop().now(), backing.pixel(10, 10).a});
    };
    host.get(Query::id("square")).tap();
    const runtime::MonoTime start = loop().now();
    advance(7ms);
    host.redraw(backing, 1);
    const runtime::MonoTime between = loop().now();
    advance(200ms);
    ASSERT_GE(drawn.size(), 5u);
    EXPECT_EQ(drawn.front().first, between + std::chrono::microseconds(16667));
    for (size_t i = 0; i < drawn.size(); ++i) {
        const double seconds = std::chrono::duration<double>(drawn[i].first - start).count();
        EXPECT_NEAR(drawn[i].second, 0.2 + 0.8 * std::min(seconds / 0.1, 1.0), 1.0 / 255 + 1e-9) << "frame " << i;
    }
    EXPECT_NEAR(drawn.back().second, 1, 1e-9);
    EXPECT_EQ(host.runningAnimations(), 0u);
}

TEST_F(Animations, SizeChangesMoveAndResizeAlongTheCurve) {
    struct Case {
        std::optional<Animation> animation;
        double atHalf;  // progress half-way through; 1 when the change jumps
    };
    const Case cases[] = {{Animation::linear(1), 0.5}, {Animation::easeIn(1), 0.125}, {std::nullopt, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.animation ? c.animation->describe() : "no animation");
        Host host([&] { return View(GrowingRow{c.animation}); }, {200, 200});
        host.get(Query::id("bar")).tap();
        if (!c.animation) {
            EXPECT_EQ(host.get(Query::id("bar")).frame(), (Rect{0, 0, 50, 60}));
            EXPECT_EQ(host.get(Query::id("below")).frame(), (Rect{0, 60, 20, 20}));
            EXPECT_EQ(host.runningAnimations(), 0u);
            continue;
        }
        EXPECT_EQ(host.get(Query::id("bar")).frame(), (Rect{0, 0, 50, 20})) << "shown where it was until the clock moves";
        advance(500ms);
        double h = 20 + 40 * c.atHalf;
        auto bar = host.get(Query::id("bar"));
        EXPECT_NEAR(bar.frame().height, h, 1e-6);
        EXPECT_NEAR(bar.get(Query::role("shape")).frame().height, h, 1e-6) << "what the bar draws grows with it";
        auto below = host.get(Query::id("below"));
        EXPECT_NEAR(below.frame().y, h, 1e-6) << "pushed down as the bar grows";
        EXPECT_NEAR(below.get(Query::role("shape")).frame().y, h + 5, 1e-6) << "a child moves with its parent";
        advance(500ms);
        EXPECT_EQ(host.get(Query::id("bar")).frame(), (Rect{0, 0, 50, 60}));
        EXPECT_EQ(host.get(Query::id("below")).frame(), (Rect{0, 60, 20, 20}));
        EXPECT_EQ(host.runningAnimations(), 0u);
    }
}

// A text whose box narrows along an animation shows the lines it was laid out in at once: its box stretches
// on the way, its lines are not wrapped again at each frame's width. The window shows, half-way and at the
// end, what a window built narrow draws.
TEST_F(Animations, AResizedTextKeepsTheLinesItWasLaidOutIn) {
    struct Narrowing {
        bool narrowFirst = false;
        View body() const {
            auto narrow = useState(narrowFirst);
            return Text("one two three four five six seven")
                .frame(*narrow ? 90.0 : 400.0, 200.0, Alignment::topLeading())
                .onTapGesture([narrow] { withAnimation(Animation::linear(1), [narrow] { narrow.set(true); }); })
                .id("text")
                .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
        }
    };
    Host built([] { return View(Narrowing{true}); }, {400, 200});
    Bitmap narrow(400, 200);
    built.redraw(narrow, 1);
    Host host([] { return View(Narrowing{}); }, {400, 200});
    Bitmap shown(400, 200);
    host.redraw(shown, 1);
    host.get(Query::id("text")).tap();
    advance(500ms);
    ASSERT_GT(host.get(Query::id("text")).get(Query::role("text")).frame().width, 120) << "the box is on its way";
    auto differing = [&] {
        int n = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 400; ++x) n += !(shown.pixel(x, y) == narrow.pixel(x, y));
        return n;
    };
    host.redraw(shown, 1);
    EXPECT_EQ(differing(), 0) << "half-way";
    advance(600ms);
    ASSERT_EQ(host.runningAnimations(), 0u);
    host.redraw(shown, 1);
    EXPECT_EQ(differing(), 0) << "at the end";
}

// A text that grows with an animation is drawn again once, at the change; its box (and the stacks around it)
// stretching at their place draw nothing more, and tick only an ambient step apart, while a view it pushes
// down is drawn along the way, a frame apart. So it is when a view beside them is built again at each step
// (a level meter): what was drawn of the moving views stays, and the window is what a whole drawing is;
// also when the text changes again on its way.
TEST_F(Animations, BoxesStretchingAtTheirPlaceDrawNothingOnTheWay) {
    struct Case {
        const char* what;
        const char* longer;
        bool drawnOnTheWay;
        int ticks;  // in 0.44 s, drawn every 0.055 s
        bool spaced = false;  // a spacer after the text, pushed aside, before a mark at the row's end
    };
    const Case cases[] = {{"a word more on its line", "one two three", false, 8},
                          {"a word more, pushing a spacer aside", "one two three", false, 8, true},
                          {"a line more, pushing the mark down", "one two three four five six seven eight nine ten", true, 24}};
    struct Growing {
        std::string longer;
        bool spaced;
        View body() const {
            auto grown = useState(0);
            View text = Text(*grown == 0 ? std::string("one two") : *grown == 1 ? longer : longer + " again");
            return VStack(HorizontalAlignment::leading, 4.0,
                          {spaced ? HStack({text, Spacer(), View(Color::black()).frame(10.0, 10.0)}).frame(250.0, 20.0)
                                  : text.frame(View::FlexFrame{.maxWidth = 150, .alignment = Alignment::leading()}),
                           View(Color::black()).frame(10.0, 10.0)})
                .onTapGesture([grown] { withAnimation(Animation::linear(0.5), [grown] { grown.set(*grown + 1); }); })
                .id("grows")
                .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
        }
    };
    struct Count {
        const runtime::Published<int>* n;
        View body() const { return Text(std::to_string(n->get())).frame(40.0, 20.0); }
    };
    for (int beside : {0, 1, 2})  // nothing else; a view beside built again at each step; and the text changed again
        for (const auto& c : cases) {
            const bool builtBeside = beside > 0;
            SCOPED_TRACE(std::string(c.what) + (beside == 1 ? ", a view beside built again" : beside == 2 ? ", changed again" : ""));
            runtime::Published<int> count(0);
            Host host([&] { return VStack(HorizontalAlignment::leading, 0.0, {View(Growing{c.longer, c.spaced}), View(Count{&count})}); },
                      {300, 200});
            Bitmap shown(300, 200);
            host.redraw(shown, 1);
            host.get(Query::id("grows")).tap();
            ASSERT_GT(host.runningAnimations(), 0u);
            host.redraw(shown, 1);  // the change itself
            int ticks = 0;
            host.onAnimationFrame = [&] { ++ticks; };
            bool drawn = false;
            for (int i = 0; i < 8; ++i) {
                advance(55ms);
                if (builtBeside) count.set(i + 1);
                if (beside == 2 && i == 4) host.get(Query::id("grows")).tap();
                host.redraw(shown, 1);
                if (beside != 2 || i != 4)
                    for (const Rect& a : host.redrawnAreas()) drawn = drawn || a.y < 150;
                if (builtBeside) {
                    auto whole = host.snapshot(1);
                    int differing = 0;
                    for (int y = 0; y < 200; ++y)
                        for (int x = 0; x < 300; ++x) differing += !(shown.pixel(x, y) == whole->pixel(x, y));
                    EXPECT_EQ(differing, 0) << "step " << i;
                }
            }
            EXPECT_EQ(drawn, c.drawnOnTheWay);
            if (!builtBeside) {
                EXPECT_NEAR(ticks, c.ticks, 1);
            }
        }
}

// A bar centred in its row shrinks on the ambient grid while a fade elsewhere keeps the frames at 60 a
// second, and is sent lower on its way (on one frame or another of its cells): each step and the change
// draw again where the bar was last shown (no edge of it is left behind), and a frame that shows the bar
// where it was draws nothing of it.
TEST_F(Animations, AResizeStepDrawsWhereTheBoxWasShownAndNothingWhereItStays) {
    struct Bar {
        const runtime::Published<int>* level;
        View body() const {
            const double heights[] = {60, 30, 4};
            return HStack(VerticalAlignment::center, 0.0, {View(Color::black()).frame(10.0, heights[level->get()]).id("bar")})
                .frame(20.0, 80.0)
                .animation(Animation::easeOut(0.5).ambiently(), level->get());
        }
    };
    struct Fade {
        const runtime::Published<int>* faded;
        View body() const {
            return View(Color::black()).frame(20.0, 20.0).opacity(faded->get() ? 0.2 : 1).animation(Animation::linear(0.5), faded->get());
        }
    };
    for (int sentAt : {6, 7, 8, 9}) {
        SCOPED_TRACE(sentAt);
        runtime::Published<int> level(0), faded(0);
        Host host([&] {
            return HStack(VerticalAlignment::top, 80.0, {View(Bar{&level}), View(Fade{&faded})})
                .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
        }, {200, 100});
        host.onAnimationFrame = [] {};  // as a window does: a frame tick asks for the drawing, which steps
        Bitmap shown(200, 100);
        host.redraw(shown, 1);
        level.set(1);
        faded.set(1);
        host.redraw(shown, 1);
        Rect last = host.get(Query::id("bar")).frame();
        int same = 0, moved = 0;
        for (int i = 0; i < 45; ++i) {
            advance(17ms);
            // Lower, from where it is, with nothing stepped since it was drawn.
            if (i == sentAt) level.set(2);
            host.redraw(shown, 1);
            const Rect now = host.get(Query::id("bar")).frame();
            const bool barDrawn =
                std::any_of(host.redrawnAreas().begin(), host.redrawnAreas().end(), [](const Rect& a) { return a.x < 20; });
            if (now == last && i != sentAt) {
                ++same;
                EXPECT_FALSE(barDrawn) << "step " << i;
            } else {
                ++moved;
            }
            last = now;
            auto whole = host.snapshot(1);
            int differing = 0;
            for (int y = 0; y < 100; ++y)
                for (int x = 0; x < 200; ++x) differing += !(shown.pixel(x, y) == whole->pixel(x, y));
            EXPECT_EQ(differing, 0) << "step " << i;
        }
        EXPECT_GT(same, 5);
        EXPECT_GT(moved, 5);
    }
}

TEST_F(Animations, AnInterruptedResizeContinuesFromTheFrameShown) {
    Host host([] { return View(GrowingRow{Animation::linear(1)}); }, {200, 200});
    host.get(Query::id("bar")).tap();
    advance(250ms);
    EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 30, 1e-6);
    host.get(Query::id("bar")).tap();  // back to 20, starting at 30
    EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 30, 1e-6);
    advance(500ms);
    EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 25, 1e-6);
    EXPECT_NEAR(host.get(Query::id("below")).frame().y, 25, 1e-6);
    advance(500ms);
    EXPECT_EQ(host.get(Query::id("bar")).frame(), (Rect{0, 0, 50, 20}));
}

TEST_F(Animations, AnImplicitAnimationMovesFramesOnlyWhenItsValueChanged) {
    int watched = 0;
    double height = 10;
    Host host([&] {
        return VStack(HorizontalAlignment::leading, 0.0, {View(Color::black()).frame(10.0, height).id("bar")})
            .animation(Animation::linear(1), watched)
            .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
    }, {100, 100});
    host.render();
    height = 30;  // the watched value did not change: no animation
    host.invalidate();
    EXPECT_EQ(host.get(Query::id("bar")).frame().height, 30);
    height = 10;
    ++watched;
    host.invalidate();
    host.render();
    advance(500ms);
    EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 20, 1e-6);
    advance(600ms);
    EXPECT_EQ(host.get(Query::id("bar")).frame().height, 10);
}

// A frame easing under an `animation(_:value:)` goes on along its curve while something without an
// animation is built again mid-way: another view of the window, or the eased view itself with its watched
// value unchanged.
TEST_F(Animations, AnEasedFrameGoesOnWhileOtherChangesAreBuilt) {
    struct Eased {
        const runtime::Published<int>* watched;
        const runtime::Published<std::string>* note;
        View body() const {
            const double height = watched->get() ? 30 : 10;
            return VStack(HorizontalAlignment::leading, 0.0, {View(Color::black()).frame(10.0, height).id("bar"), Text(note->get())})
                .animation(Animation::linear(1), watched->get());
        }
    };
    struct Label {
        const runtime::Published<std::string>* text;
        View body() const { return Text(text->get()).id("label"); }
    };
    for (bool sameView : {false, true}) {
        SCOPED_TRACE(sameView ? "the eased view built again" : "another view built again");
        runtime::Published<int> watched(0);
        runtime::Published<std::string> note("n"), label("a");
        Host host([&] {
            return VStack(HorizontalAlignment::leading, 0.0, {View(Eased{&watched, &note}), View(Label{&label})})
                .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
        }, {100, 100});
        host.render();
        watched.set(1);
        host.render();
        advance(250ms);
        EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 15, 1e-6);
        (sameView ? note : label).set("changed");
        host.render();
        EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 15, 1e-6) << "still where its ease is";
        advance(250ms);
        EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 20, 1e-6);
        advance(600ms);
        EXPECT_EQ(host.get(Query::id("bar")).frame().height, 30);
    }
}

// Scrolling moves an eased frame with the content and leaves its runs (the frame's, the opacity's) where
// they were along their curves, in a plain stack and in a lazy one whose rows come into view as it scrolls.
TEST_F(Animations, AnEasedFrameGoesOnWhileItsScrollViewScrolls) {
    struct Eased {
        const runtime::Published<int>* watched;
        View body() const {
            return View(Color::black())
                .frame(10.0, watched->get() ? 30.0 : 10.0)
                .opacity(watched->get() ? 1 : 0.2)
                .id("bar")
                .animation(Animation::linear(1), watched->get());
        }
    };
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy rows" : "plain rows");
        runtime::Published<int> watched(0);
        Host host([&] {
            std::vector<View> rows{View(Eased{&watched})};
            for (int i = 0; i < 40; ++i) rows.push_back(Text("row " + std::to_string(i)).frame(std::nullopt, 30.0));
            View content = lazy ? LazyVStack(HorizontalAlignment::leading, 0.0, rows) : VStack(HorizontalAlignment::leading, 0.0, rows);
            return ScrollView(content).frame(std::nullopt, 200.0);
        }, {100, 200});
        host.render();
        const double top = host.get(Query::id("bar")).frame().y;
        watched.set(1);
        host.render();
        advance(250ms);
        EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 15, 1e-6);
        for (double by : {20.0, 20.0, -10.0, 60.0}) host.get(Query::role("scrollView")).scroll(by);
        const auto bar = host.get(Query::id("bar")).frame();
        EXPECT_NEAR(bar.height, 15, 1e-6) << "still where its ease is";
        EXPECT_NEAR(bar.y, top - 90, 1e-6) << "moved with the content";
        advance(250ms);
        EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 20, 1e-6);
        EXPECT_NEAR(host.get(Query::id("bar")).opacity(), 0.6, 1e-6);
        host.get(Query::role("scrollView")).scroll(-90);
        advance(600ms);
        EXPECT_EQ(host.get(Query::id("bar")).frame(), (Rect{bar.x, top, 10, 30}));
        EXPECT_EQ(host.get(Query::id("bar")).opacity(), 1);
        EXPECT_EQ(host.runningAnimations(), 0u);
    }
}

// A view whose frame eases is taken out of the window mid-way, with what held it, and the next passes have
// no animated change: its run ends with it, and nothing reaches for the parents it had (run under
// AddressSanitizer, a walk from the eased node up its freed parents fails here).
TEST_F(Animations, AnEasedFrameTakenOutWithItsParentsEndsWithThem) {
    struct Eased {
        const runtime::Published<int>* watched;
        View body() const {
            const double height = watched->get() ? 30 : 10;
            return VStack(HorizontalAlignment::leading, 0.0, {View(Color::black()).frame(10.0, height).id("bar"), Text("eased")})
                .animation(Animation::linear(1), watched->get());
        }
    };
    struct Holder {
        const runtime::Published<int>* watched;
        const runtime::Published<bool>* shown;
        View body() const {
            if (!shown->get()) return Text("gone").id("gone");
            return VStack(HorizontalAlignment::leading, 0.0, {Text("held"), View(Eased{watched}).padding(2)});
        }
    };
    struct Label {
        const runtime::Published<std::string>* text;
        View body() const { return Text(text->get()).id("label"); }
    };
    runtime::Published<int> watched(0);
    runtime::Published<bool> shown(true);
    runtime::Published<std::string> label("a");
    Host host([&] {
        return VStack(HorizontalAlignment::leading, 0.0, {View(Holder{&watched, &shown}), View(Label{&label})})
            .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
    }, {100, 100});
    host.render();
    watched.set(1);
    host.render();
    advance(250ms);
    ASSERT_GT(host.runningAnimations(), 0u);
    shown.set(false);
    host.render();
    for (const char* text : {"b", "c"}) {
        label.set(text);
        host.render();
        advance(100ms);
    }
    EXPECT_TRUE(host.find(Query::id("gone")));
    EXPECT_FALSE(host.find(Query::id("bar")));
    EXPECT_EQ(host.runningAnimations(), 0u);
    EXPECT_TRUE(host.indexMatchesTree());
}

TEST_F(Animations, WhatAChangeWithoutAnimationMovesJumps) {
    // One tap grows a bar inside an animation and, outside it, a second bar that reads a published height.
    struct PlainBar {
        const runtime::Published<double>* height;
        View body() const { return View(Color::black()).frame(50.0, height->get()).id("plain"); }
    };
    struct Both {
        runtime::Published<double>* plain;
        View body() const {
            auto tall = useState(false);
            auto p = plain;
            return VStack(HorizontalAlignment::leading, 0.0,
                          {View(Color::black()).frame(50.0, *tall ? 60.0 : 20.0).onTapGesture([tall, p] {
                               withAnimation(Animation::linear(1), [tall] { tall.set(true); });
                               p->set(40);
                           }).id("bar"),
                           View(PlainBar{p})});
        }
    };
    runtime::Published<double> plain(20);
    Host host([&] {
        return VStack(HorizontalAlignment::leading, 0.0, {View(Both{&plain}), View(Color::black()).frame(10.0, 10.0).id("outside")})
            .frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
    }, {200, 200});
    host.get(Query::id("bar")).tap();
    EXPECT_EQ(host.get(Query::id("bar")).frame().height, 20) << "its own change is animated";
    EXPECT_EQ(host.get(Query::id("plain")).frame().height, 40) << "a change without animation inside it";
    EXPECT_EQ(host.get(Query::id("outside")).frame().y, 100) << "moved by both: the change without animation jumps";
    advance(500ms);
    EXPECT_NEAR(host.get(Query::id("bar")).frame().height, 40, 1e-6);
    advance(500ms);
    EXPECT_EQ(host.get(Query::id("outside")).frame().y, 100);
    EXPECT_EQ(host.runningAnimations(), 0u);
}

TEST_F(Animations, ScrollingIsNeverTakenForRowsMoving) {
    auto rowsOf = [](int n) {
        std::vector<View> out;
        for (int i = 0; i < n; ++i) out.push_back(Text("Row " + std::to_string(i)).frame(std::nullopt, 30.0).id("r" + std::to_string(i)));
        return out;
    };
    struct Lazy {
        std::vector<View> rows;
        Host* host;
        View body() const {
            auto marked = useState(false);
            Host* h = host;
            return VStack({Button("jump",
                                  [marked, h] {
                                      withAnimation(Animation::linear(1), [&] {
                                          marked.set(true);
                                          h->requestScroll("r50");
                                      });
                                  })
                               .foregroundColor(*marked ? Color::black() : Color::secondary()),
                           ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, rows))});
        }
    };
    Host* self = nullptr;
    Host lazy([&] { return View(Lazy{rowsOf(200), self}); }, {200, 300});
    self = &lazy;
    lazy.get(Query::text("jump")).tap();
    EXPECT_NEAR(lazy.get(Query::id("r50")).frame().y, lazy.get(Query::role("scrollView")).frame().y, 1e-9)
        << "rows that came in with a scroll inside an animated change are where the scroll put them";
    EXPECT_EQ(lazy.runningAnimations(), 0u);

    // A wheel turn while a row grows: the rows follow the scroll at once and the growth goes on.
    Host growing([] { return ScrollView(VStack(HorizontalAlignment::leading, 0.0, {View(GrowingRow{Animation::linear(1)}).frame(200.0, 400.0)})); },
                 {200, 200});
    growing.get(Query::id("bar")).tap();
    advance(250ms);
    double y = growing.get(Query::id("below")).frame().y;
    ASSERT_TRUE(growing.scrollAt({100, 100}, 50));
    EXPECT_NEAR(growing.get(Query::id("below")).frame().y, y - 50, 1e-6);
    advance(250ms);
    EXPECT_NEAR(growing.get(Query::id("below")).frame().y, y - 50 + 10, 1e-6);
    advance(600ms);
    EXPECT_EQ(growing.get(Query::id("below")).frame().y, 60 - 50);
}

}  // namespace
}  // namespace ondrel::platform::ui
