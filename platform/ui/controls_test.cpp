/*
 * Drives controls through a Host, which builds its tree from a closure returning the view, then
 * checks what the user's action did to both the bound value and the tree. Tests look elements up
 * by role, label or text, act on them with calls such as setNumber, drag or tap, and look them up
 * again to read the result. A write travels from the control through its Binding into state owned
 * by the test, whose setter invalidates the host where a new tree is needed. That state is
 * declared ahead of the host, because the closures hold references to it and it has to outlive
 * them.
 */
#include <gtest/gtest.h>

#include "platform/text/date_format.h"
#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

using namespace std::chrono_literals;

class Controls : public testing::MainLoopTest {};

// A value owned outside the view; writing it re-renders the host that shows it.
struct Model {
    double value = 0;
    // Stays null until the test has built its host; while null, a write changes the value but
    // re-renders nothing.
    Host* host = nullptr;
    // Both closures capture this, so the model has to stay at its address for as long as a view
    // holds the binding.
    Binding<double> binding() {
        return {[this] { return value; }, [this](double v) {
                    value = v;
                    if (host) host->invalidate();
                }};
    }
};

TEST_F(Controls, SliderClampsAndSnapsWhatItIsGiven) {
    struct Case {
        std::optional<double> step;
        double set, expect;
    };
    // Without a step the value is only clamped to 0..1. With a step of 0.25, 0.37 is 1.48 steps
    // and snaps to 0.25, while 0.4 is 1.6 steps and snaps to 0.5; 2 ends at the maximum.
    const Case cases[] = {{std::nullopt, 0.37, 0.37}, {std::nullopt, 5, 1}, {std::nullopt, -2, 0}, {0.25, 0.37, 0.25},
                          {0.25, 0.4, 0.5}, {0.25, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        Model m;
        Host host([&] { return Slider(m.binding(), 0, 1, c.step); }, {200, 40});
        // Host and model refer to each other, so the pointer can only be filled in once the host
        // exists.
        m.host = &host;
        // An out-of-range number such as 5 or -2 is still accepted: the call succeeds and the
        // value is clamped, not refused.
        ASSERT_TRUE(host.get(Query::role("slider")).setNumber(c.set));
        EXPECT_DOUBLE_EQ(m.value, c.expect);
        // Looked up again so that the number comes from the tree rendered after the write, which
        // shows the new value reached the view.
        EXPECT_DOUBLE_EQ(*host.get(Query::role("slider")).number(), c.expect);
    }
}

// A slider from 0 to 10 at 5 on a 216-point track (the knob's centre travels from 8 to 208), and the edits
// it reports.
struct TrackedSlider {
    // Member order matters: the host's closure reads the model and appends to the edit list, so
    // both are constructed before the host and destroyed after it.
    Model m{5};
    std::vector<bool> editing;
    Host host{[this] { return Slider(m.binding(), 0, 10, std::nullopt, [this](bool e) { editing.push_back(e); }).frame(216.0, 20.0); },
              {216, 20}};
    TrackedSlider() { m.host = &host; }
};

TEST_F(Controls, DraggingTheSliderFollowsThePointerAndReportsEditing) {
    TrackedSlider tracked;
    // Bound by reference: the closures hold the address of the original object, and a copy's model
    // would never see the edits.
    auto& [m, editing, host] = tracked;
    auto slider = host.get(Query::role("slider"));
    // The knob's centre travels 200 points: a drag of +50 from the middle lands at 7.5.
    ASSERT_TRUE(slider.drag({50, 0}));
    EXPECT_DOUBLE_EQ(m.value, 7.5);
    // The whole drag counts as one edit: true when it begins, false when it ends, with nothing
    // reported for the movement between.
    EXPECT_EQ(editing, (std::vector<bool>{true, false}));
    // 500 points are worth 25 on this scale, so from 7.5 the unclamped value would be -17.5.
    host.get(Query::role("slider")).drag({-500, 0});
    EXPECT_EQ(m.value, 0) << "pulled past the start it stays at the minimum";
}

// A press on the track moves the knob there at once, as a desktop slider does; a drag from there follows the
// pointer; a click reports one edit.
TEST_F(Controls, AClickOnTheSliderSetsThePointClicked) {
    struct Case {
        const char* name;
        double pressX;
        std::optional<double> dragToX;
        double atPress, atRelease;
    };
    // The value is (x - 8) / 200 * 10: 158 gives 7.5, 58 gives 2.5 and 61 gives 2.65. 214 lies
    // beyond the end of the travel at 208 and is held at 10. The last case moves only 3 points, so
    // even a short drag has to be followed.
    const Case cases[] = {
        {"a click three quarters along", 158, std::nullopt, 7.5, 7.5},
        {"a click at the start", 8, std::nullopt, 0, 0},
        {"a click past the end of the knob's travel", 214, std::nullopt, 10, 10},
        {"a click on the knob where it stands", 108, std::nullopt, 5, 5},
        {"a press, then a drag a few points on", 58, 61, 2.5, 2.65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackedSlider tracked;
        auto& [m, editing, host] = tracked;
        ASSERT_TRUE(host.mouseDown({c.pressX, 10}));
        EXPECT_NEAR(m.value, c.atPress, 1e-9);
        if (c.dragToX) host.mouseDragged({*c.dragToX, 10});
        // The release happens where the pointer last was; a plain click has no drag target and is
        // released at the press.
        host.mouseUp({c.dragToX.value_or(c.pressX), 10});
        EXPECT_NEAR(m.value, c.atRelease, 1e-9);
        EXPECT_NEAR(*host.get(Query::role("slider")).number(), c.atRelease, 1e-9);
        // Each case, moved or not, yields exactly one begin and one end, even the click that
        // leaves the value at 5.
        EXPECT_EQ(editing, (std::vector<bool>{true, false}));
    }
}

TEST_F(Controls, DisabledSliderAndStepperIgnoreTheUser) {
    // The model's host pointer is left null here, since no write is expected to reach it.
    Model m;
    m.value = 3;
    Host host([&] {
        return VStack({Slider(m.binding(), 0, 10).disabled(true), Stepper(Text("n"), m.binding(), 0, 10).disabled(true)});
    });
    EXPECT_FALSE(host.get(Query::role("slider")).setNumber(4));
    host.get(Query::role("slider")).drag({40, 0});
    // Two points from the right end is where a press on a working slider would jump to the
    // maximum, so an unchanged 3 shows the press was ignored.
    host.tapAt({host.get(Query::role("slider")).frame().maxX() - 2, host.get(Query::role("slider")).frame().midY()});
    EXPECT_FALSE(host.get(Query::label("Increment")).tap());
    EXPECT_EQ(m.value, 3);
}

TEST_F(Controls, StepperStepsWithinItsBounds) {
    Model m;
    m.value = 1;
    Host host([&] { return Stepper(Text("Count"), m.binding(), 0, 2, 1); });
    m.host = &host;
    EXPECT_TRUE(host.get(Query::label("Increment")).tap());
    EXPECT_EQ(m.value, 2);
    EXPECT_FALSE(host.get(Query::label("Increment")).isEnabled()) << "at the maximum";
    // Tapping the disabled button reports false and leaves the value at 2, so the bound holds for
    // the action as well as for the look.
    EXPECT_FALSE(host.get(Query::label("Increment")).tap());
    EXPECT_EQ(m.value, 2);
    // Two steps down from 2 pass through 1 and land exactly on the minimum, where Decrement is
    // disabled in turn.
    host.get(Query::label("Decrement")).tap();
    host.get(Query::label("Decrement")).tap();
    EXPECT_EQ(m.value, 0);
    EXPECT_FALSE(host.get(Query::label("Decrement")).isEnabled());
    EXPECT_EQ(*host.get(Query::role("stepper")).number(), 0);
}

TEST_F(Controls, ProgressViewFillsItsFraction) {
    struct Case {
        double value, total, fraction;
    };
    // The fraction is value / total held to 0..1: 30 of 120 is 0.25, 5 of 4 would be 1.25 and
    // becomes 1, and -1 becomes 0. A total of 0 has to give 0 instead of a division by zero.
    const Case cases[] = {{0.5, 1, 0.5}, {30, 120, 0.25}, {5, 4, 1}, {-1, 1, 0}, {1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Host host([&] { return ProgressView(c.value, c.total).frame(100.0, std::nullopt); }, {100, 20});
        auto p = host.get(Query::role("progressView"));
        EXPECT_DOUBLE_EQ(*p.number(), c.fraction);
        auto bars = p.findAll(Query::role("shape"));
        // Asserted, not just expected, because the next line indexes the second shape, whose width
        // is the filled part: 25 points of 100 for a fraction of 0.25.
        ASSERT_EQ(bars.size(), 2u);
        EXPECT_DOUBLE_EQ(bars[1].frame().width, 100 * c.fraction);
    }
}

TEST_F(Controls, IndeterminateProgressTurnsOnItsTimeline) {
    Host host([] { return ProgressView(); });
    // With no value given there is no fraction to report, so number() is empty.
    EXPECT_FALSE(host.get(Query::role("progressView")).number());
    // A pending frame date shows that the view asks to be redrawn over time by itself.
    ASSERT_TRUE(host.nextFrameDate());
    double before = host.get(Query::role("progressView")).findAll(Query::role("shape"))[1].rotation();
    advance(300ms);  // nine frames of 1/30 s
    double after = host.get(Query::role("progressView")).findAll(Query::role("shape"))[1].rotation();
    // 108 degrees in 0.3 s is 12 per frame, one full turn a second. Adding 360 before the
    // remainder copes with a wrap past the full turn: from 300 to 48 gives 108, not -252.
    EXPECT_NEAR(std::fmod(after - before + 360, 360), 108, 0.01);
}

TEST_F(Controls, DatePickerShowsAndTakesADate) {
    // Fixes the zone so the expected texts don't depend on the machine's own; the override is not
    // tied to this test's scope, hence the reset at the end.
    platform::text::setTimeZoneForTesting("UTC");
    Date picked = Date{} + std::chrono::seconds(1700000000);  // 2023-11-14 22:13:20 UTC
    // The setter needs the host, which is built later from a view that uses the setter; the
    // pointer breaks the circle and must be set before the first write.
    Host* shown = nullptr;
    Binding<Date> b{[&] { return picked; }, [&](Date d) {
                        picked = d;
                        shown->invalidate();
                    }};
    Host host([&] {
        return VStack({DatePicker("Day", b), DatePicker("", b, DatePickerComponents::hourAndMinute)})
            .environment(&Environment::localeId, std::string("en-US"));
    });
    shown = &host;
    EXPECT_TRUE(host.find(Query::text("Nov 14, 2023")));
    EXPECT_TRUE(host.find(Query::text("22:13")));
    // The picker takes its number as seconds since the epoch; adding 86400 moves it one day on and
    // keeps the time of day.
    ASSERT_TRUE(host.get(Query::label("Day")).setNumber(1700000000 + 86400));
    EXPECT_EQ(picked, Date{} + std::chrono::seconds(1700086400));
    EXPECT_TRUE(host.find(Query::text("Nov 15, 2023")));
    platform::text::setTimeZoneForTesting(std::nullopt);
}

// The label colours grow fainter in order, in both appearances; text takes the quaternary one by name.
TEST_F(Controls, TheQuaternaryLabelColourIsTheFaintest) {
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        // Starts above the highest possible alpha of 1, so the primary colour passes; after that
        // each alpha must be strictly lower than the one before.
        double last = 2;
        for (const Color& c : {Color::primary(), Color::secondary(), Color::tertiary(), Color::quaternary()}) {
            double alpha = c.resolve(a).a;
            EXPECT_LT(alpha, last) << c.describe();
            last = alpha;
        }
    }
    Host host([] { return Text("faint").foregroundColor(Color::quaternary()); });
    EXPECT_EQ(host.get(Query::text("faint")).foreground()->name(), "quaternary");
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

TEST_F(Controls, TintColoursTheControlsBelowAndADestructiveRoleStaysRed) {
    bool on = true;
    Binding<bool> b{[&] { return on; }, [&](bool v) { on = v; }};
    Color green = Color::srgb(0.1, 0.6, 0.2);
    Host host([&] {
        return VStack({Toggle(b, Text("Auto")),
                       buttonStyle(Button("Start", [] {}), ButtonStyles::borderedProminent()),
                       buttonStyle(Button("Delete", ButtonRole::destructive, [] {}), ButtonStyles::borderedProminent()),
                       Button("Discard", ButtonRole::destructive, [] {})})
            .tint(green);
    }, {300, 200});
    // The first shape found in the toggle is its track; the binding starts as on, so it should be
    // filled with the tint.
    auto track = host.get(Query::role("toggle")).findAll(Query::kind("Shape")).front();
    EXPECT_EQ(track.fill()->resolve(), green.resolve());
    EXPECT_EQ(host.get(Query::text("Start")).background()->resolve(), green.resolve());
    // The role outranks the inherited tint in both styles: a prominent button shows red in its
    // background, a default one in its text.
    EXPECT_EQ(host.get(Query::text("Delete")).background()->resolve(), Color::systemRed().resolve());
    EXPECT_EQ(host.get(Query::text("Discard")).foreground()->resolve(), Color::systemRed().resolve());
    EXPECT_EQ(host.get(Query::text("Discard")).buttonRole(), "destructive");
    EXPECT_EQ(host.get(Query::text("Start")).buttonRole(), "");
}

TEST_F(Controls, ControlSizesScaleTheFontAndTheBezel) {
    std::string text;
    Binding<std::string> t{[&] { return text; }, [&](std::string v) { text = std::move(v); }};
    double lastHeight = 0;
    // The sizes must run from smallest to largest, since each button is required to be strictly
    // taller than the previous one.
    for (ControlSize size : {ControlSize::mini, ControlSize::small, ControlSize::regular, ControlSize::large}) {
        SCOPED_TRACE(int(size));
        // fixedSize keeps the controls at their own size, so the measured height comes from the
        // control size and not from the 300 by 200 host.
        Host host([&] { return VStack({Button("OK", [] {}), TextField("Name", t)}).controlSize(size).fixedSize(); }, {300, 200});
        auto button = host.get(Query::role("button"));
        EXPECT_EQ(button.controlSize(), size);
        EXPECT_EQ(host.get(Query::text("OK")).font()->size, controlMetrics(size).fontSize);
        EXPECT_EQ(host.get(Query::text("Name")).font()->size, controlMetrics(size).fontSize);
        EXPECT_GT(button.frame().height, lastHeight);
        lastHeight = button.frame().height;
    }
    Host outer([] { return Button("OK", [] {}).font(Font::system(20)).fixedSize(); }, {300, 100});
    EXPECT_EQ(outer.get(Query::text("OK")).font()->size, 20) << "at the regular size a font around the button stands";
}

}  // namespace
}  // namespace ondrel::platform::ui
