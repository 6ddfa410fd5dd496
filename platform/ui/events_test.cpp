/*
 * Drives whole view trees through a Host and checks what taps, keys, hovering, dragging, scrolling
 * and menus do to them. The usual path is to build a host from a lambda, find a view with a Query,
 * act on it and then read counters, bindings or the tree again. Counters and logs live in the test
 * and are captured by reference, so they are declared before the host. The later tests are about
 * geometry: which view a point reaches through shapes, clips and borders, and which pixels a mask
 * or a top fade leaves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/ui/controls.h"
#include "platform/ui/edge_fade.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

class Events : public testing::MainLoopTest {};

TEST_F(Events, TapReachesTheButtonUnderTheTextAndNotADisabledOne) {
    int a = 0, b = 0;
    Host host([&] {
        return VStack({Button(Text("Go").padding(10), [&] { ++a; }),
                       Button("Off", [&] { ++b; }).disabled(true)});
    });
    // The handle belongs to the text, yet the tap counts for the button around it. For a disabled
    // button the tap reports false and the action does not run.
    EXPECT_TRUE(host.get(Query::text("Go")).tap());
    EXPECT_FALSE(host.get(Query::text("Off")).tap());
    EXPECT_FALSE(host.get(Query::text("Off")).isEnabled());
    // A tap at a point hits the front-most button there.
    auto go = host.get(Query::role("button")).frame();
    // Two points in from the corner lies in the padding, beside the letters, so the whole label
    // must be live. With the tap above this makes two.
    EXPECT_TRUE(host.tapAt({go.x + 2, go.y + 2}));
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 0);
}

TEST_F(Events, HitTestingOffLetsTapsThrough) {
    int under = 0, over = 0;
    Host host([&] {
        // Both squares fill the same 50 by 50 points and the later child is in front, so only its
        // switched-off hit testing can let the tap reach the one behind.
        return ZStack({View(Color::black()).frame(50.0, 50.0).onTapGesture([&] { ++under; }),
                       View(Color::whiteColor()).frame(50.0, 50.0).onTapGesture([&] { ++over; }).allowsHitTesting(false)});
    }, {50, 50});
    host.tapAt({25, 25});
    EXPECT_EQ(under, 1);
    EXPECT_EQ(over, 0);
}

TEST_F(Events, HoverCallsEnterAndLeaveAndSetsThePointer) {
    std::vector<bool> seen;
    Host host([&] {
        return Text("link").padding(4).onHover([&](bool in) { seen.push_back(in); }).pointerStyle(PointerStyle::link);
    }, {100, 100});
    host.moveMouse(Point{50, 50});
    EXPECT_EQ(host.pointer(), PointerStyle::link);
    // Still over the text, so no second enter is reported. The move to the corner then leaves it,
    // which gives one true and one false and clears the pointer style.
    host.moveMouse(Point{50, 51});
    host.moveMouse(Point{1, 1});
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_FALSE(host.pointer());
}

TEST_F(Events, TypingReturnAndEscapeReachTheFocusedField) {
    struct Form {
        std::vector<std::string>* log;
        View body() const {
            auto text = useState(std::string());
            auto secret = useState(std::string());
            // Copies the pointer, so the handlers below hold the log itself and not the address of
            // this Form, which may be gone when they run.
            auto* l = log;
            return VStack({TextField("Name", text.binding()).onSubmit([l, text] { l->push_back("submit " + *text); })
                               .onExitCommand([l] { l->push_back("escape"); }),
                           SecureField("Key", secret.binding())});
        }
    };
    std::vector<std::string> log;
    Host host([&] { return View(Form{&log}); });
    EXPECT_TRUE(host.get(Query::role("textField")).type("Ada"));
    // Goes to whichever field has the focus, which the typing through the handle above gave to the
    // name field, so the text is added to "Ada".
    host.typeText(" L");
    EXPECT_EQ(host.get(Query::role("textField")).value(), "Ada L");
    host.pressReturn();
    host.pressEscape();
    EXPECT_EQ(log, (std::vector<std::string>{"submit Ada L", "escape"}));
    host.get(Query::role("secureField")).type("sk-1");
    // The value asked for by a test is the real text, while the tree shows one bullet for each of
    // its four characters.
    EXPECT_EQ(host.get(Query::role("secureField")).value(), "sk-1");
    EXPECT_FALSE(host.find(Query::text("sk-1"))) << "a secure field never shows its text";
    EXPECT_TRUE(host.find(Query::text("••••")));
}

TEST_F(Events, FocusBindingMovesFocus) {
    struct Form {
        View body() const {
            auto focused = useState(false);
            auto text = useState(std::string("x"));
            // The button only sets the state; the field follows because its focus is bound to that
            // state. The letter typed afterwards lands behind the "x", so the caret starts at the
            // end.
            return VStack({TextField("A", text.binding()).focused(focused.binding()),
                           Button("focus", [focused] { focused.set(true); })});
        }
    };
    Host host([] { return View(Form{}); });
    host.get(Query::text("focus")).tap();
    host.typeText("y");
    EXPECT_EQ(host.get(Query::role("textField")).value(), "xy");
}

TEST_F(Events, ReturnPressesTheDefaultButtonAndKeyEquivalentsFire) {
    int ok = 0, save = 0;
    Host host([&] {
        return VStack({Button("OK", [&] { ++ok; }).defaultAction(),
                       Button("Save", [&] { ++save; }).keyboardShortcut("s", KeyModifiers::cmd())});
    });
    host.pressReturn();
    EXPECT_TRUE(host.pressKey("s", KeyModifiers::cmd()));
    // The shortcut needs its modifier: a bare "s" is not taken, so the save count stays at 1.
    EXPECT_FALSE(host.pressKey("s"));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(save, 1);
}

TEST_F(Events, MenusOpenAndChooseByTitle) {
    std::string picked;
    Host host([&] {
        return VStack({Menu(Text("More"), {MenuItem::header("Section"), MenuItem::button("One", [&] { picked = "one"; }),
                                           MenuItem::separator(), MenuItem::button("Two", [&] { picked = "two"; }).enable(false)}),
                       Text("row").contextMenu({MenuItem::button("Copy", [&] { picked = "copy"; })})});
    });
    host.get(Query::text("More")).tap();
    ASSERT_TRUE(host.openMenu());
    // A header is listed with a leading "# " and a separator as "---". Disabled items are listed
    // like others, but choosing one reports false and runs nothing.
    EXPECT_EQ(host.openMenu()->titles(), (std::vector<std::string>{"# Section", "One", "---", "Two"}));
    EXPECT_FALSE(host.chooseMenuItem("Two"));
    // Opens the menu anew, so that the next choice does not depend on what the refused one did to
    // it.
    host.get(Query::text("More")).tap();
    EXPECT_TRUE(host.chooseMenuItem("One"));
    EXPECT_EQ(picked, "one");
    EXPECT_FALSE(host.openMenu());
    host.get(Query::text("row")).rightClick();
    host.chooseMenuItem("Copy");
    EXPECT_EQ(picked, "copy");
}

TEST_F(Events, ToggleAndPickerWriteTheirBindings) {
    struct Form {
        View body() const {
            auto on = useState(false);
            auto mode = useState(std::string("a"));
            // The last text is there to show the state from outside: tapping "Beta" must write the
            // tag "b", not the title, and rebuild this line as "mode b".
            return VStack({Toggle(on.binding(), Text("Switch")),
                           Picker("Mode", mode.binding(), {{"a", "Alpha"}, {"b", "Beta"}}, PickerStyle::segmented),
                           Text("mode " + *mode)});
        }
    };
    Host host([] { return View(Form{}); });
    EXPECT_EQ(host.get(Query::role("toggle")).isOn(), false);
    host.get(Query::role("toggle")).tap();
    EXPECT_EQ(host.get(Query::role("toggle")).isOn(), true);
    host.get(Query::text("Beta")).tap();
    EXPECT_TRUE(host.find(Query::text("mode b")));
}

TEST_F(Events, DragReportsTranslation) {
    Size last;
    bool ended = false;
    Host host([&] {
        return View(Color::black()).frame(20.0, 20.0).id("handle")
            .onDrag([&](const DragValue& v) { last = v.translation; }, [&](const DragValue&) { ended = true; });
    });
    // Starts at the view found by its id and moves by this offset. The change handler keeps the
    // latest translation, measured from the start, and the second handler records that the drag
    // has ended.
    EXPECT_TRUE(host.get(Query::id("handle")).drag({30, -4}));
    EXPECT_EQ(last, (Size{30, -4}));
    EXPECT_TRUE(ended);
}

TEST_F(Events, PopoverIsPresentedWhileItsBindingIsTrue) {
    struct Opener {
        View body() const {
            auto open = useState(false);
            return Button("Open", [open] { open.set(true); }).popover(open.binding(), [] { return Text("inside"); });
        }
    };
    Host host([] { return View(Opener{}); });
    EXPECT_TRUE(host.presentations().empty());
    host.get(Query::text("Open")).tap();
    ASSERT_EQ(host.presentations().size(), 1u);
    // A copy of the entry, so its key and host can still be used while the list of presentations
    // changes.
    auto pres = host.presentations()[0];
    // The popover's content lives in a host of its own, so it is looked up there. The anchor, in
    // contrast, is the frame of the button in the presenting host.
    EXPECT_TRUE(pres.host->find(Query::text("inside")));
    EXPECT_EQ(pres.anchor, host.get(Query::role("button")).frame());
    // With the binding false again the list has to be empty, or the popover would come back at the
    // next build.
    host.dismissPresentation(pres.key);
    EXPECT_TRUE(host.presentations().empty());
}

TEST_F(Events, ScrollGeometryIsReportedOnChange) {
    std::vector<double> offsets;
    Host host([&] {
        // The content is 500 points high in a view of 200, so it can scroll by up to 300 and the
        // step of 50 is not cut short. The first render reports 0 and the scroll 50.
        return ScrollView(VStack({View(Color::black()).frame(10.0, 500.0)}))
            .onScrollGeometryChange([&](const ScrollGeometry&, const ScrollGeometry& g) { offsets.push_back(g.contentOffset.y); });
    }, {100, 200});
    host.render();
    host.get(Query::role("scrollView")).scroll(50);
    host.invalidate();
    host.render();  // unchanged geometry reports nothing
    EXPECT_EQ(offsets, (std::vector<double>{0, 50}));
}

TEST_F(Events, SnapshotRendersPixelsAtTheScale) {
    Host host([] { return View(Color::srgb(1, 0, 0)).frame(10.0, 10.0); }, {10, 10});
    auto bm = host.snapshot(2);
    // Ten points at scale 2 make twenty pixels, and pixel (10, 10) is then the middle of the
    // square.
    EXPECT_EQ(bm->width(), 20);
    EXPECT_NEAR(bm->pixel(10, 10).r, 1.0, 0.01);
    EXPECT_FALSE(bm->png().empty());
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

TEST_F(Events, ContentShapeIsTheWholeHitArea) {
    struct Case {
        std::optional<Shape> shape;
        Point at;
        bool hits;
    };
    // A 200 × 40 row: text at both ends, empty space between; its corners lie outside a capsule.
    const Case cases[] = {
        {std::nullopt, {100, 20}, false},  // the gap draws nothing
        {Rectangle(), {100, 20}, true},
        {Capsule(), {100, 20}, true},
        {Capsule(), {1, 1}, false},
        {Rectangle(), {1, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.at.x) + (c.shape ? " " + c.shape->name() : " none"));
        int taps = 0;
        Host host([&] {
            View row = HStack({Text("a"), Spacer(), Text("b")}).frame(200.0, 40.0);
            // Set inside the tap gesture, so the gesture's area is the shape. Without one, only
            // what the row draws can be hit.
            if (c.shape) row = row.contentShape(*c.shape);
            return row.onTapGesture([&] { ++taps; });
        }, {200, 40});
        host.tapAt(c.at);
        EXPECT_EQ(taps, c.hits ? 1 : 0);
    }
}

// A point outside a scroll view or a clip reaches what lies there, never what the scroll view or the clip
// hides at that point (a row scrolled up under the line above the list, a clipped child's overhang).
TEST_F(Events, APointOutsideAClipReachesWhatLiesThereNotWhatTheClipHides) {
    struct Case {
        const char* name;
        Point at;
        std::string reached;  // empty: nothing
    };
    // 200 × 300: a 40-point line above a 200-point list of 20-point rows scrolled down by 200 points, a
    // line below it; beside them, a 50 × 50 clip over a tile whose 150-point child overhangs it.
    const Case cases[] = {
        {"the line above, a row hidden under it", {100, 20}, "above"},
        {"the first row shown", {100, 50}, "row 10"},
        {"the last row shown", {100, 230}, "row 19"},
        {"the line below, a row hidden under it", {100, 260}, "below"},
        {"inside the clip", {225, 25}, "overhang"},
        {"beside the clip, under its child's overhang", {225, 120}, "behind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reached;
        // The log is shared by reference, but the name is copied into the handler, because the
        // string passed in is gone once this call returns.
        auto tappable = [&](View v, std::string name) { return v.onTapGesture([&reached, name] { reached.push_back(name); }); };
        Host host([&] {
            std::vector<View> rows;
            for (int i = 0; i < 40; ++i)
                rows.push_back(tappable(View(Color::srgb(0.1, 0.2, 0.3)).frame(200.0, 20.0), "row " + std::to_string(i)));
            View list = VStack(HorizontalAlignment::leading, 0.0,
                               {tappable(View(Color::whiteColor()).frame(200.0, 40.0), "above"),
                                ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, rows)).frame(200.0, 200.0),
                                tappable(View(Color::whiteColor()).frame(200.0, 60.0), "below")});
            // Top alignment makes the 150-point child hang out below its 50-point frame. The clip
            // hides the part from 50 to 150, and a tap there has to reach the tall tile behind it.
            View clip = ZStack(Alignment::topLeading(),
                               {tappable(View(Color::black()).frame(50.0, 300.0), "behind"),
                                View(tappable(View(Color::srgb(1, 0, 0)).frame(50.0, 150.0), "overhang"))
                                    .frame(50.0, 50.0, Alignment::top())
                                    .clipped()});
            return HStack(VerticalAlignment::top, 0.0, {list, clip});
        }, {250, 300});
        // Forty rows of 20 points leave 600 to scroll, so the full 200 is applied. The render
        // afterwards places the rows before the tap looks for them.
        ASSERT_TRUE(host.get(Query::role("scrollView")).scroll(200));
        host.render();
        host.tapAt(c.at);
        EXPECT_EQ(reached, c.reached.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reached});
    }
}

TEST_F(Events, AStrokedShapeTakesClicksOnlyOnItsLine) {
    enum class Border { stroke, strokeBorder, filled };
    struct Case {
        Border border;
        Point at;
        bool card, button;  // which of the two the press reaches
    };
    // A 200 × 100 card with a 2-point border drawn over it, and a button in its middle.
    const Case cases[] = {
        {Border::strokeBorder, {100, 50}, false, true},  // the button inside the border
        {Border::stroke, {100, 50}, false, true},
        {Border::strokeBorder, {20, 20}, false, false},  // inside, beside the button: nothing there
        {Border::strokeBorder, {1, 50}, true, false},     // on the line
        {Border::stroke, {0.5, 50}, true, false},
        {Border::filled, {100, 50}, true, false},  // a filled cover takes everything under it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.border)) + " at " + std::to_string(c.at.x) + "," + std::to_string(c.at.y));
        int cardTaps = 0, buttonTaps = 0;
        Host host([&] {
            // The fill is half transparent and still takes the press, so it is the covered area
            // that counts and not how solid the colour looks.
            View cover = c.border == Border::filled ? RoundedRectangle(12).fill(Color::srgb(1, 1, 1, 0.5))
                         : c.border == Border::stroke ? RoundedRectangle(12).stroke(Color::black(), 2)
                                                      : RoundedRectangle(12).strokeBorder(Color::black(), 2);
            // The button has to be below the overlay: the cover is asked first, and only where it
            // has nothing to hit does the press go on to the button.
            return ZStack({buttonStyle(Button(Text("go"), [&] { ++buttonTaps; }), ButtonStyles::plain())})
                .frame(200.0, 100.0)
                .overlay(cover.onTapGesture([&] { ++cardTaps; }));
        }, {200, 100});
        host.tapAt(c.at);
        EXPECT_EQ(cardTaps, c.card ? 1 : 0);
        EXPECT_EQ(buttonTaps, c.button ? 1 : 0);
    }
}

TEST_F(Events, ContentShapeOutsideTheGestureStillReachesIt) {
    int taps = 0;
    // A spacer draws nothing, so the shape is all there is to hit. It is added around the gesture
    // this time, and the tap must still find its way in.
    Host host([&] { return Spacer().frame(100.0, 40.0).onTapGesture([&] { ++taps; }).contentShape(Rectangle()); }, {100, 40});
    EXPECT_TRUE(host.tapAt({50, 20}));
    EXPECT_EQ(taps, 1);
}

TEST_F(Events, MaskKeepsOnlyWhatItPaints) {
    Host host([] { return View(Color::black()).frame(40.0, 40.0).mask(Circle().fill(Color::black())); }, {40, 40});
    auto bm = host.snapshot(1);
    // The centre of the circle, where the mask is fully painted. The corner pixel is about 26
    // points from there, beyond the radius of 20.
    EXPECT_EQ(bm->pixel(20, 20).a, 1.0);
    EXPECT_EQ(bm->pixel(1, 1).a, 0.0) << "the corner lies outside the circle";
    Host faded([] { return View(Color::black()).frame(40.0, 40.0).mask(View(Color::black()).opacity(0.5)); }, {40, 40});
    EXPECT_NEAR(faded.snapshot(1)->pixel(20, 20).a, 0.5, 0.01) << "the mask's alpha is the content's";
}

TEST_F(Events, FadeTopDrawsAsItsGradientMaskDoes) {
    // Rows of a scroll view, so that the band and the rest each draw only their own rows.
    auto content = [] {
        std::vector<View> rows;
        // Each row has just one of red, green and blue, in turn. Two neighbouring rows always
        // differ in red or green, so comparing those two channels is enough to notice a row drawn
        // a step out of place.
        for (int i = 0; i < 30; ++i) rows.push_back(View(Color::srgb(i % 3 == 0 ? 1.0 : 0.0, i % 3 == 1 ? 1.0 : 0.0, i % 3 == 2 ? 1.0 : 0.0)).frame(std::nullopt, 10.0));
        return ScrollView(VStack(HorizontalAlignment::leading, 0.0, std::move(rows)));
    };
    LinearGradient gradient{{{Color::srgb(0, 0, 0, 0), 0}, {Color::srgb(0, 0, 0), 1}}};
    // The reference: a gradient 24 points high with solid black below it, laid over the whole view
    // as an ordinary mask. The fade under test has to give the same picture although it draws the
    // band and the rest separately.
    Host masked([&] { return content().mask(VStack(HorizontalAlignment::center, 0.0, {View(Rectangle().fill(gradient)).frame(std::nullopt, 24.0), View(Color::black())})); },
                {60, 100});
    Host faded([&] { return fadeTop(content(), 24); }, {60, 100});
    auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        // At scale 2 the picture is 120 by 200 pixels and the band takes the top 48 rows of them.
        auto a = masked.snapshot(2), b = faded.snapshot(2);
        int differing = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 120; ++x) {
                Rgba p = a->pixel(x, y), q = b->pixel(x, y);
                // Two steps of 255 are allowed, since the two ways of fading may round
                // differently.
                if (std::abs(p.a - q.a) > 2 / 255.0 || std::abs(p.r - q.r) > 2 / 255.0 || std::abs(p.g - q.g) > 2 / 255.0)
                    ++differing;
            }
        EXPECT_EQ(differing, 0);
        // Pixel row 2 has its centre at 2.5 of 48, about 0.05 of the way down the fade. Row 100 is
        // 50 points down, well below the band.
        EXPECT_LT(b->pixel(60, 2).a, 0.2) << "the top edge is nearly clear";
        EXPECT_EQ(b->pixel(60, 100).a, 1.0) << "below the band nothing fades";
    };
    same("at the top");
    // Scrolled by 35, the row from 50 to 60 shows at 15 to 25 and so crosses the band's lower edge
    // at 24. It is drawn once for each part, and the two pieces must meet without a seam. Both
    // hosts move alike, or the pictures could not be compared.
    masked.scrollAt({30, 50}, 35);
    faded.scrollAt({30, 50}, 35);
    same("scrolled");
}

}  // namespace
}  // namespace ondrel::platform::ui
