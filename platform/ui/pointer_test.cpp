/*
 * Sends hand-made mouse and wheel events to windows on a headless backend and checks what
 * handlers, bindings and the backend receive. A test builds a Window from a closure, shows it,
 * sends events in the order of a real gesture and reads a log, a bound value or the host's state.
 * The closures capture test locals by reference, so those are declared before the window and
 * outlive it.
 */
#include <gtest/gtest.h>

#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "platform/ui/window_test_support.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

class Pointer : public testing::MainLoopTest {
protected:
    // The backend goes in before a test makes its window, and install hands back the one it
    // replaces, which TearDown puts back for the tests that follow.
    void SetUp() override {
        backend = std::make_shared<HeadlessBackend>();
        previous = Backend::install(backend);
    }
    void TearDown() override { Backend::install(previous); }
    // The click count is taken as given rather than worked out from timing, so a double click is
    // sent as two presses with counts 1 and 2.
    static Event mouse(Event::Type type, Point at, int clicks = 1, KeyModifiers mods = {}) {
        Event e;
        e.type = type;
        e.location = at;
        e.clickCount = clicks;
        e.modifiers = mods;
        return e;
    }
    std::shared_ptr<HeadlessBackend> backend;
    std::shared_ptr<Backend> previous;
};

TEST_F(Pointer, ADragFollowsThePressUntilTheRelease) {
    std::vector<std::string> log;
    Window w([&] {
        return Rectangle()
            .fill(Color::black())
            .frame(100.0, 100.0)
            .onDrag([&](const DragValue& d) { log.push_back("move " + std::to_string(int(d.translation.width))); },
                    [&](const DragValue& d) { log.push_back("end " + std::to_string(int(d.location.x))); })
            .onPressingChanged([&](bool down) { log.push_back(down ? "down" : "up"); });
    }, sized(100, 100));
    w.show();
    EXPECT_TRUE(w.sendEvent(mouse(Event::Type::leftMouseDown, {10, 10})));
    w.sendEvent(mouse(Event::Type::leftMouseDragged, {11, 10}));
    // Translation counts from the press at x 10, not from where the drag was first noticed: 30
    // gives 20 and 60 gives 50. The end logs the location instead, hence 60, and is heard before
    // the press is let go.
    w.sendEvent(mouse(Event::Type::leftMouseDragged, {30, 12}));
    w.sendEvent(mouse(Event::Type::leftMouseDragged, {60, 12}));
    w.sendEvent(mouse(Event::Type::leftMouseUp, {60, 12}));
    EXPECT_EQ(log, (std::vector<std::string>{"down", "move 20", "move 50", "end 60", "up"}))
        << "a move of one point is no drag yet";
    log.clear();
    w.sendEvent(mouse(Event::Type::leftMouseDown, {10, 10}));
    w.sendEvent(mouse(Event::Type::leftMouseUp, {10, 10}));
    EXPECT_EQ(log, (std::vector<std::string>{"down", "up"})) << "a click that never moved ends no drag";
}

TEST_F(Pointer, ADragKeepsGoingWhileItsViewIsBuiltAgain) {
    double value = 0;
    Binding<double> b{[&] { return value; }, [&](double v) { value = v; }};
    Window w([&] { return Slider(b, 0, 10).frame(216.0, 20.0); }, sized(216, 20));
    w.show();
    w.sendEvent(mouse(Event::Type::leftMouseDown, {8, 10}));
    // The expected values fit a track from x 8 to x 208 over the range 0 to 10: x 158 gives (158 -
    // 8) / 200 * 10 = 7.5.
    for (double x : {58.0, 108.0, 158.0}) {
        w.sendEvent(mouse(Event::Type::leftMouseDragged, {x, 10}));
        // Rebuilds the tree with the button still down, so the next move meets a newly built
        // slider in the middle of the drag.
        w.host().invalidate();
        w.host().render();
    }
    EXPECT_DOUBLE_EQ(value, 7.5) << "each move reaches the slider built after the last one";
    w.sendEvent(mouse(Event::Type::leftMouseUp, {208, 10}));
    EXPECT_DOUBLE_EQ(value, 10);
}

TEST_F(Pointer, DoubleClickHandlersAnswerOnlyTheSecondPress) {
    int singles = 0, doubles = 0;
    Window w([&] {
        return VStack({Rectangle().fill(Color::black()).frame(50.0, 50.0).onTapGesture([&] { ++doubles; }, 2),
                       Rectangle().fill(Color::black()).frame(50.0, 50.0).onTapGesture([&] { ++singles; })});
    }, sized(50, 100));
    w.show();
    // Both squares get the same presses, at y 25 in the upper and y 75 in the lower; the count of
    // 2 reaches the double-click handler once.
    for (int clicks : {1, 2}) {
        w.sendEvent(mouse(Event::Type::leftMouseDown, {25, 25}, clicks));
        w.sendEvent(mouse(Event::Type::leftMouseUp, {25, 25}, clicks));
        w.sendEvent(mouse(Event::Type::leftMouseDown, {25, 75}, clicks));
        w.sendEvent(mouse(Event::Type::leftMouseUp, {25, 75}, clicks));
    }
    EXPECT_EQ(doubles, 1);
    EXPECT_EQ(singles, 2) << "a single-click handler hears both presses of a double click";
    // Both squares are shapes; the counter that rises shows that the query found the upper one.
    EXPECT_TRUE(w.host().get(Query::kind("Shape")).tap(2));
    EXPECT_EQ(doubles, 2);
}

TEST_F(Pointer, ControlClickOpensTheContextMenuAndItsCloseIsHeard) {
    std::vector<std::string> log;
    Window w([&] {
        return Text("row").contextMenu({MenuItem::button("Rename", [&] { log.push_back("rename"); })}, [&] { log.push_back("closed"); });
    }, sized(100, 40));
    w.show();
    Rect r = w.host().get(Query::text("row")).frame();
    Point at{r.midX(), r.midY()};
    EXPECT_TRUE(w.sendEvent(mouse(Event::Type::leftMouseDown, at, 1, {.control = true})));
    ASSERT_NE(w.host().openMenu(), nullptr);
    w.host().dismissMenu();
    EXPECT_EQ(log, std::vector<std::string>{"closed"});
    w.sendEvent(mouse(Event::Type::rightMouseDown, at));
    EXPECT_TRUE(w.host().chooseMenuItem("Rename"));
    // Choosing an item also closes the menu, and the close is heard before the item's action.
    EXPECT_EQ(log, (std::vector<std::string>{"closed", "closed", "rename"}));
    w.host().dismissMenu();
    EXPECT_EQ(log.size(), 3u) << "a closed menu is not closed twice";
}

TEST_F(Pointer, ScrollPhasesFollowTheGestureAndItsCoasting) {
    std::vector<std::pair<ScrollPhase, ScrollPhase>> phases;
    std::vector<View> rows;
    // Fifty rows of 30 points make at least 1500 against a window height of 200, so there is room
    // to scroll.
    for (int i = 0; i < 50; ++i) rows.push_back(Text("row " + std::to_string(i)).frame(std::nullopt, 30.0));
    Window w([&] {
        return ScrollView(VStack(rows)).onScrollPhaseChange([&](ScrollPhase a, ScrollPhase b) { phases.push_back({a, b}); });
    }, sized(200, 200));
    w.show();
    auto wheel = [&](double dy, GesturePhase phase, GesturePhase momentum) {
        Event e = mouse(Event::Type::scrollWheel, {100, 100});
        e.deltaY = dy;
        e.phase = phase;
        e.momentumPhase = momentum;
        w.sendEvent(e);
    };
    wheel(0, GesturePhase::began, GesturePhase::none);
    wheel(10, GesturePhase::changed, GesturePhase::none);
    // The end of the gesture goes back to idle before any coasting, so the deceleration that
    // follows starts from idle and not from interacting.
    wheel(0, GesturePhase::ended, GesturePhase::none);
    wheel(20, GesturePhase::none, GesturePhase::began);
    wheel(5, GesturePhase::none, GesturePhase::changed);
    wheel(0, GesturePhase::none, GesturePhase::ended);
    wheel(10, GesturePhase::none, GesturePhase::none);
    using P = ScrollPhase;
    EXPECT_EQ(phases, (std::vector<std::pair<P, P>>{{P::idle, P::interacting}, {P::interacting, P::idle},
                                                    {P::idle, P::decelerating}, {P::decelerating, P::idle}}))
        << "a wheel without phases scrolls and leaves the phase alone";
}

TEST_F(Pointer, CursorsOfHoveredViewsReachTheBackendAndThePointerIsKnownEverywhere) {
    Window w([&] {
        return HStack({Rectangle().fill(Color::black()).frame(50.0, 50.0).pointerStyle(PointerStyle::crosshair),
                       Rectangle().fill(Color::black()).frame(50.0, 50.0).pointerStyle(PointerStyle::closedHand)});
    }, sized(100, 50));
    w.show();
    w.sendEvent(mouse(Event::Type::mouseMoved, {25, 25}));
    EXPECT_EQ(backend->cursor, PointerStyle::crosshair);
    w.sendEvent(mouse(Event::Type::mouseMoved, {75, 25}));
    EXPECT_EQ(backend->cursor, PointerStyle::closedHand);
    // The moves sent to the window do not count here: the location comes from the backend's
    // pointer, which is still unset.
    EXPECT_FALSE(pointerLocation());
    backend->pointer = Point{640, 400};
    EXPECT_EQ(pointerLocation(), (Point{640, 400}));
}

TEST_F(Pointer, DoubleClickInAFieldSelectsAWordAndADragSelectsAcross) {
    std::string text = "hello brave world";
    Binding<std::string> b{[&] { return text; }, [&](std::string v) { text = std::move(v); }};
    Window w([&] { return TextField("Name", b).environment<TextFieldStyleKey>(TextFieldStyle::plain).frame(300.0, 24.0); },
             sized(300, 24));
    w.show();
    Rect f = w.host().get(Query::text(text)).frame();
    double perChar = f.width / double(text.size());
    // Eight average widths in lands in the middle of "brave", which takes up characters 6 to 10
    // counted from 0, leaving slack for letters of uneven width.
    Point inBrave{f.x + perChar * 8, f.midY()};
    w.sendEvent(mouse(Event::Type::leftMouseDown, inBrave, 1));
    w.sendEvent(mouse(Event::Type::leftMouseUp, inBrave, 1));
    w.sendEvent(mouse(Event::Type::leftMouseDown, inBrave, 2));
    w.sendEvent(mouse(Event::Type::leftMouseUp, inBrave, 2));
    EXPECT_EQ(w.host().focusedEditing()->selectedText(), "brave");
    // A press with a click count of 1 starts a new selection; one point inside either edge is near
    // enough to take in the first and last letters.
    w.sendEvent(mouse(Event::Type::leftMouseDown, {f.x + 1, f.midY()}));
    w.sendEvent(mouse(Event::Type::leftMouseDragged, {f.maxX() - 1, f.midY()}));
    w.sendEvent(mouse(Event::Type::leftMouseUp, {f.maxX() - 1, f.midY()}));
    EXPECT_EQ(w.host().focusedEditing()->selectedText(), text);
    EXPECT_EQ(w.host().get(Query::role("textField")).pointerStyle(), PointerStyle::text);
}

}  // namespace
}  // namespace ondrel::platform::ui
