/*
 * Drives windows, popovers, the status item, the main menu, event monitors and the cursor through
 * the headless backend, and checks what the content and the backend see. Most tests build a window
 * from a closure, show it, send it events or advance the clock, then query the host's view tree.
 * Input passes the local monitors first, then the menu's key equivalents, then the content, and
 * several tests check one stage of that path. Monitors, the main menu and the cursor stack outlive
 * a window, so a test that fills them empties them again before its locals go.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/storage/defaults.h"
#include "platform/runtime/published.h"
#include "platform/ui/controls.h"
#include "platform/ui/localized_text.h"
#include "platform/ui/window.h"
#include "platform/ui/window_test_support.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

// GoogleTest builds a new fixture for each test, so scripted answers, counters and saved frames
// start out empty every time.
class WindowLayer : public testing::MainLoopTest {
protected:
    // Runs before the test body, so a window built there already finds the in-memory defaults when
    // it looks for a saved frame.
    void SetUp() override {
        previousBackend = Backend::install(backend);
        storage::Defaults::setStandard(defaults);
    }
    void TearDown() override { Backend::install(previousBackend); }
    std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
    std::shared_ptr<Backend> previousBackend;
    std::shared_ptr<storage::MemoryDefaults> defaults = std::make_shared<storage::MemoryDefaults>();
};

TEST_F(WindowLayer, FrameKeepsTheMinimumSizeAndIsRememberedByName) {
    WindowOptions o;
    o.size = {600, 400};
    o.minSize = Size{500, 300};
    o.frameAutosaveName = "main";
    {
        Window w([] { return Text("hi"); }, o);
        // The width of 300 is raised to the minimum of 500, while the height of 350 is above its
        // minimum of 300 and stays.
        w.setFrame({10, 20, 300, 350});
        EXPECT_EQ(w.frame(), (Rect{10, 20, 500, 350}));
        EXPECT_EQ(w.host().size(), (Size{500, 350}));
    }
    // Built from the same options after the first window is gone: the frame comes from the
    // defaults and wins over the 600 by 400 size.
    Window again([] { return Text("hi"); }, o);
    EXPECT_EQ(again.frame(), (Rect{10, 20, 500, 350}));
}

TEST_F(WindowLayer, ShowCloseAndKeyWindow) {
    WindowOptions panel;
    panel.panel = panel.nonActivating = true;
    Window main([] { return Text("main"); }, {});
    Window hud([] { return Text("hud"); }, panel);
    bool closed = false;
    main.onClose = [&] { closed = true; };
    main.show();
    hud.show();
    EXPECT_EQ(Window::keyWindow(), &main) << "a non-activating panel does not take the key";
    EXPECT_TRUE(main.host().find(Query::text("main")));
    // close() asks shouldClose as well, not just performClose, so a refusal leaves the window
    // visible.
    main.shouldClose = [] { return false; };
    main.close();
    EXPECT_TRUE(main.isVisible());
    main.shouldClose = nullptr;
    main.close();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(main.isVisible());
}

TEST_F(WindowLayer, VisibleWindowsRedrawWhenWhatTheyReadChanges) {
    runtime::Published<int> count(1);
    runtime::Published<int> other(1);
    // Reading count while the content is built is what ties this window to it; the other window
    // reads a different value.
    Window reader([&] { return LocalizedText("共 %lld 条", count.get()); }, {});
    Window bystander([&] { return Text(std::to_string(other.get())); }, {});
    reader.show();
    bystander.show();
    // Taken after both windows are shown, so their first renders are not counted against the
    // bystander.
    int before = bystander.host().renderCount();
    count.set(2);
    // The change only marks the reader for rendering; running the loop until idle lets the new
    // text appear.
    runUntilIdle();
    EXPECT_FALSE(reader.host().needsRender());
    EXPECT_TRUE(reader.host().find(Query::text("共 2 条")));
    EXPECT_EQ(bystander.host().renderCount(), before);
}

TEST_F(WindowLayer, AlertsAndPanelsAnswerFromTheScript) {
    // One answer for two alerts: the first takes the scripted 1, and the second finds the queue
    // empty and answers its first button, 0.
    backend->alertResponses.push_back(1);
    backend->openResponses.push_back(std::vector<std::string>{"/tmp/a.m4a"});
    Alert a;
    a.messageText = "Delete?";
    a.buttons = {"Delete", "Cancel"};
    EXPECT_EQ(runAlert(a), 1);
    EXPECT_EQ(runAlert(a), 0);
    ASSERT_EQ(backend->alerts.size(), 2u);
    EXPECT_EQ(backend->alerts[0].messageText, "Delete?");
    EXPECT_EQ(runOpenPanel({})->front(), "/tmp/a.m4a");
    // No save response was scripted, so the panel counts as cancelled and gives no path.
    EXPECT_FALSE(runSavePanel({}));
}

TEST_F(WindowLayer, MainMenuKeyEquivalentsHonourValidation) {
    int quits = 0, records = 0;
    bool canRecord = false;
    MenuItem record = MenuItem::button("Record", [&] { ++records; }).key("r");
    // Validation is asked when the key equivalent is tried, so flipping canRecord later takes
    // effect without setting the menu again.
    record.validate = [&] { return canRecord; };
    MainMenu::set({MenuItem::sub("App", {MenuItem::button("Quit", [&] { ++quits; }).key("q")}),
                   MenuItem::sub("File", {record})});
    EXPECT_TRUE(MainMenu::performKeyEquivalent("q", KeyModifiers::cmd()));
    EXPECT_FALSE(MainMenu::performKeyEquivalent("r", KeyModifiers::cmd()));
    canRecord = true;
    EXPECT_TRUE(MainMenu::performKeyEquivalent("r", KeyModifiers::cmd()));
    // The key matches but the modifiers do not: a plain q must not quit.
    EXPECT_FALSE(MainMenu::performKeyEquivalent("q", {}));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(records, 1);
    // The menu is static and its actions refer to this test's locals, so it has to be emptied
    // before they go out of scope.
    MainMenu::set({});
}

TEST_F(WindowLayer, StatusItemPopoverAndPasteboard) {
    StatusItem item;
    Popover pop([] { return Text("panel").frame(356.0, 200.0); });
    // The click toggles: it shows the popover at the item's rectangle, or closes it when it is
    // already open.
    item.onClick = [&](bool) { pop.isShown() ? pop.close() : pop.show(item.buttonFrame()); };
    item.setToolTip("Ondrel");
    item.click();
    EXPECT_TRUE(pop.isShown());
    // The popover was given no size of its own, so it takes the one its content asks for.
    EXPECT_EQ(pop.contentSize(), (Size{356, 200}));
    EXPECT_TRUE(pop.host().find(Query::text("panel")));
    // Popovers are transient by default, which is why an outside click closes this one.
    pop.clickOutside();
    EXPECT_FALSE(pop.isShown());
    Pasteboard::setString("copied");
    EXPECT_EQ(Pasteboard::string(), "copied");
    EXPECT_EQ(StatusItem::current(), &item);
}

TEST_F(WindowLayer, AnimationFramesRedrawTheWindowUntilTheyRest) {
    struct Fade {
        View body() const {
            // The first render shows opacity 0; onAppear then sets the state inside withAnimation,
            // so the step to 1 is spread over half a second.
            auto on = useState(false);
            return Text("x").opacity(*on ? 1 : 0).onAppear([on] { withAnimation(Animation::linear(0.5), [on] { on.set(true); }); });
        }
    };
    Window w([] { return View(Fade{}); }, {});
    w.show();
    // 600 ms goes past the end of the 0.5 second animation, so the last frame is drawn as well.
    advance(std::chrono::milliseconds(600));
    int frames = backend->displays;
    // Half a second at 60 frames a second makes about 30 draws; 25 leaves room for how the ticks
    // fall.
    EXPECT_GE(frames, 25) << "about 60 frames a second while it moves";
    EXPECT_EQ(w.host().get(Query::text("x")).opacity(), 1);
    advance(std::chrono::seconds(1));
    // A further second without a draw shows that the animation gives up its frames once it has
    // arrived.
    EXPECT_EQ(backend->displays, frames);
}

// The window field is left null here; sendEvent fills it in before the monitors run, which the
// monitor test below relies on.
Event mouseDown(Point at) {
    Event e;
    e.type = Event::Type::leftMouseDown;
    e.location = at;
    return e;
}

TEST_F(WindowLayer, LocalMonitorsSeeEventsFirstAndMaySwallowThem) {
    int taps = 0;
    // The gesture answers the press itself, so the tests can count taps without sending a release.
    Window w([&] { return View(Color::black()).frame(100.0, 100.0).onTapGesture([&] { ++taps; }); }, sized(100, 100));
    w.show();
    std::vector<std::string> seen;
    bool swallow = false;
    // The mask has one bit for each event type: leftMouseDown is 3 and rightMouseDown is 5 in the
    // enum, so this is 8 | 32 = 40, and a key press, bit 0, falls outside it.
    auto clicks = EventMonitor::addLocal(maskOf(Event::Type::leftMouseDown) | maskOf(Event::Type::rightMouseDown),
                                         [&](const Event& e) -> std::optional<Event> {
                                             seen.push_back(e.window == &w ? "click in window" : "click");
                                             if (swallow) return std::nullopt;
                                             return e;
                                         });
    auto keys = EventMonitor::addLocal(maskOf(Event::Type::keyDown), [&](const Event& e) -> std::optional<Event> {
        seen.push_back("key");
        return e;
    });
    EXPECT_TRUE(w.sendEvent(mouseDown({50, 50})));
    EXPECT_EQ(taps, 1);
    swallow = true;
    // Still true although the content saw nothing, because a swallowed event counts as handled.
    EXPECT_TRUE(w.sendEvent(mouseDown({50, 50})));
    EXPECT_EQ(taps, 1) << "a swallowed click never reaches the content";
    EventMonitor::remove(clicks);
    // The swallow flag is still set; the click gets through because the monitor itself is gone.
    EXPECT_TRUE(w.sendEvent(mouseDown({50, 50})));
    EXPECT_EQ(taps, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"click in window", "click in window"})) << "the key monitor hears no clicks";
    EventMonitor::remove(keys);
    // The handlers refer to locals of this test, so a monitor left behind would be called with
    // dead references.
    EXPECT_EQ(EventMonitor::count(), 0u);
}

TEST_F(WindowLayer, GlobalMonitorsHearOtherApplicationsOnly) {
    std::vector<Event::Type> heard;
    auto token = EventMonitor::addGlobal(maskOf(Event::Type::leftMouseDown), [&](const Event& e) { heard.push_back(e.type); });
    Window w([] { return Text("x"); }, {});
    w.show();
    // The window is ours, so its click goes to the local monitors and the content, never to a
    // global one.
    w.sendEvent(mouseDown({1, 1}));
    EXPECT_TRUE(heard.empty());
    backend->postGlobalEvent(mouseDown({1, 1}));
    Event scroll;
    scroll.type = Event::Type::scrollWheel;
    // Sent from another application as the click was, but its type is not in the mask, so the
    // handler does not hear it.
    backend->postGlobalEvent(scroll);
    EXPECT_EQ(heard, (std::vector<Event::Type>{Event::Type::leftMouseDown}));
    EventMonitor::remove(token);
}

TEST_F(WindowLayer, KeyEventsReachMenusShortcutsAndTheFocusedField) {
    int saves = 0;
    std::string text;
    Binding<std::string> field{[&] { return text; }, [&](std::string v) { text = std::move(v); }};
    MainMenu::set({MenuItem::sub("File", {MenuItem::button("Save", [&] { ++saves; }).key("s")})});
    Window w([&] { return TextField("Name", field); }, {});
    w.show();
    Event key;
    key.type = Event::Type::keyDown;
    key.characters = "s";
    key.modifiers = KeyModifiers::cmd();
    // The menu answers Command-S while no field has the focus; key equivalents do not depend on
    // it.
    EXPECT_TRUE(w.sendEvent(key));
    EXPECT_EQ(saves, 1);
    key.modifiers = {};
    EXPECT_FALSE(w.sendEvent(key)) << "nothing focused takes plain typing";
    // Tapping gives the field the focus, and from here on plain characters are typed into it.
    w.host().get(Query::role("textField")).tap();
    key.characters = "a";
    EXPECT_TRUE(w.sendEvent(key));
    // The field holds no text of its own here: typing goes through the binding's setter into the
    // local string.
    EXPECT_EQ(text, "a");
    MainMenu::set({});
}

TEST_F(WindowLayer, ScrollAndRightClickEventsFindTheirViews) {
    std::vector<View> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(Text("row " + std::to_string(i)).frame(std::nullopt, 20.0));
    // Fifty rows of 20 points make 1000 points of content in a window 100 points high, so there is
    // room to scroll.
    Window w([&] { return ScrollView(VStack(HorizontalAlignment::leading, 0.0, rows)).contextMenu({MenuItem::button("Copy", [] {})}); },
             sized(200, 100));
    w.show();
    Event e;
    e.type = Event::Type::scrollWheel;
    e.location = {100, 50};
    e.deltaY = 40;
    EXPECT_TRUE(w.sendEvent(e));
    // Row 2 starts at 2 * 20 = 40, so a scroll of 40 brings it to the top. A point of tolerance
    // absorbs rounding.
    EXPECT_LT(std::abs(w.host().get(Query::text("row 2")).frame().y), 1) << "scrolled by two rows";
    // The same event is sent again as a right press at the same place, and the menu belongs to the
    // scroll view around the row.
    e.type = Event::Type::rightMouseDown;
    EXPECT_TRUE(w.sendEvent(e));
    ASSERT_TRUE(w.host().openMenu());
    EXPECT_EQ(w.host().openMenu()->titles(), (std::vector<std::string>{"Copy"}));
}

// A test's wheel turn passes the local monitors as a real one does (an application tells the user's own
// scrolling from the program's by them); a scroll the program asks for passes none.
TEST_F(WindowLayer, ScrollingAnElementPassesTheLocalMonitorsAndScrollingToARowDoesNot) {
    std::vector<View> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(Text("row " + std::to_string(i)).frame(std::nullopt, 20.0).id(std::to_string(i)));
    std::optional<ScrollProxy> proxy;
    Window w([&] {
        return ScrollViewReader([&](const ScrollProxy& p) {
            // The proxy is handed out while the content is built; keeping a copy lets the test
            // scroll later, from outside the content.
            proxy = p;
            return ScrollView(VStack(HorizontalAlignment::leading, 0.0, rows));
        });
    }, sized(200, 100));
    w.show();
    std::vector<Event> seen;
    bool swallow = false;
    auto wheel = EventMonitor::addLocal(maskOf(Event::Type::scrollWheel), [&](const Event& e) -> std::optional<Event> {
        seen.push_back(e);
        if (swallow) return std::nullopt;
        Event slower = e;
        // The monitor passes on a changed event: a turn of 40 leaves it as 20, and the content
        // moves by that.
        slower.deltaY /= 2;
        return slower;
    });
    auto row = [&](int i) { return w.host().get(Query::text("row " + std::to_string(i))).frame().y; };
    double top = row(0);
    EXPECT_TRUE(w.host().get(Query::text("row 1")).scroll(40));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].window, &w);
    // The monitor recorded the event before halving its copy, so the full turn is seen here.
    EXPECT_EQ(seen[0].deltaY, 40);
    EXPECT_EQ(row(0), top - 20) << "the content moved by what the monitor passed on";
    swallow = true;
    EXPECT_TRUE(w.host().get(Query::text("row 1")).scroll(40)) << "a swallowed turn counts as handled";
    EXPECT_EQ(row(0), top - 20);
    proxy->scrollTo("30");
    // Rendering carries out the requested scroll, so it has to come before the rows' positions are
    // read.
    w.host().render();
    // Two is the count from the two wheel turns above; scrollTo added none.
    EXPECT_EQ(seen.size(), 2u) << "scrolling to a row is no wheel event";
    // Unscrolled, row 30 would lie at 600, far below the window's 100 points, so a place above 100
    // means it was brought into view.
    EXPECT_LT(row(30), 100);
    EventMonitor::remove(wheel);
}

// A popover attached to one chip opens above it when its arrow is on the bottom edge, and a press elsewhere
// in the window closes it through its binding.
TEST_F(WindowLayer, APopoverSitsOnItsArrowEdgeAndAPressElsewhereClearsItsBinding) {
    // The chips' popover is view state: the voice whose editor is open.
    struct Strip {
        // Carries the view's private state out to the test: body writes the open index here each
        // time it runs.
        int* shown;
        View body() const {
            auto open = useState(-1);
            *shown = *open;
            std::vector<View> chips;
            // One number serves the three chips: a chip's popover is open while the number equals
            // its index, so opening one closes another, and dismissing it sets -1. The index is
            // captured by value because the loop variable is gone when the closures run.
            for (int i = 0; i < 3; ++i)
                chips.push_back(Button("chip " + std::to_string(i), [open, i] { open.set(i); })
                                    .popover({[open, i] { return *open == i; }, [open](bool on) { if (!on) open.set(-1); }},
                                             [] { return Text("editor").padding(); }, Edge::bottom));
            // The spacer pushes the chips to the bottom of the window, which leaves room above
            // them for the popover.
            return VStack({Spacer(), HStack(chips)});
        }
    };
    int open = -1;
    Window w([&] { return View(Strip{&open}); }, sized(300, 200));
    w.show();
    w.host().get(Query::text("chip 1")).tap();
    ASSERT_EQ(w.host().presentations().size(), 1u);
    auto pres = w.host().presentations()[0];
    EXPECT_EQ(pres.anchor, w.host().findAll(Query::role("button")).at(1).frame()) << "attached to the chip it belongs to";
    EXPECT_EQ(pres.arrowEdge, Edge::bottom);
    Rect at = pres.placement({120, 60});
    // Content coordinates run downwards, so the popover's lower edge 4 points short of the
    // anchor's y lies just above the chip.
    EXPECT_EQ(at.maxY(), pres.anchor.y - 4) << "above the chip";
    EXPECT_EQ(at.midX(), pres.anchor.midX());
    EXPECT_EQ(open, 1);
    w.sendEvent(mouseDown({5, 5}));
    // The value changes only when body runs, so reading -1 here shows that the press also rendered
    // the content again.
    EXPECT_EQ(open, -1) << "the press cleared the binding";
    EXPECT_TRUE(w.host().presentations().empty());
}

TEST_F(WindowLayer, CursorStackOverHoveredStyle) {
    Window w([] { return Text("link").frame(100.0, 100.0).pointerStyle(PointerStyle::link); }, sized(100, 100));
    w.show();
    Event move;
    move.type = Event::Type::mouseMoved;
    move.location = {50, 50};
    w.sendEvent(move);
    // With nothing pushed, the style of the view under the pointer decides the shape.
    EXPECT_EQ(Cursor::current(), PointerStyle::link);
    EXPECT_EQ(backend->cursor, PointerStyle::link);
    Cursor::push(PointerStyle::resizeLeftRight);
    Cursor::push(PointerStyle::grab);
    EXPECT_EQ(Cursor::current(), PointerStyle::grab);
    Cursor::pop();
    // The backend is told of the pop too: grab goes and the style pushed before it shows again,
    // still over the hovered link.
    EXPECT_EQ(backend->cursor, PointerStyle::resizeLeftRight);
    Cursor::pop();
    Cursor::pop();  // one pop too many changes nothing
    EXPECT_EQ(Cursor::depth(), 0u);
    // The point lies outside the 100 by 100 content, so the hovered style is dropped; with the
    // stack empty too, the arrow is left.
    move.location = {500, 500};
    w.sendEvent(move);
    EXPECT_EQ(Cursor::current(), PointerStyle::arrow);
    EXPECT_EQ(backend->cursor, PointerStyle::arrow);
}

TEST_F(WindowLayer, FileDropsReachTheDeepestDestination) {
    std::vector<std::string> inner, outer;
    bool targeted = false;
    Binding<bool> t{[&] { return targeted; }, [&](bool v) { targeted = v; }};
    Window w([&] {
        // The inner destination covers x 0 to 50 and the outer one the full 200, so at x 25 both
        // lie under the pointer and the inner one has to win.
        return HStack(VerticalAlignment::center, 0.0,
                      {View(Color::black()).frame(50.0, 100.0).dropDestination([&](const std::vector<std::string>& p, Point) {
                           inner = p;
                           return true;
                       }, t),
                       Spacer()})
            .frame(200.0, 100.0)
            .dropDestination([&](const std::vector<std::string>& p, Point) {
                outer = p;
                return false;
            });
    }, sized(200, 100));
    w.show();
    std::vector<std::string> files{"/tmp/a.m4a", "/tmp/b.wav"};
    w.dragFiles(files, Point{25, 50});
    EXPECT_TRUE(targeted);
    w.dragFiles(files, Point{150, 50});
    EXPECT_FALSE(targeted) << "moved off the inner destination";
    // Dragged back over the inner destination first, so that the false after the drop comes from
    // the drop and not from the move away.
    w.dragFiles(files, Point{25, 50});
    EXPECT_TRUE(w.dropFiles(files, {25, 50}));
    EXPECT_EQ(inner, files);
    EXPECT_FALSE(targeted) << "the drop ends the drag";
    // At x 150 just the outer destination is hit. It receives the files, as the next check shows,
    // but returns false, and dropFiles passes that on.
    EXPECT_FALSE(w.dropFiles(files, {150, 50})) << "the outer destination declines";
    EXPECT_EQ(outer, files);
    EXPECT_FALSE(w.dropFiles(files, {500, 50})) << "outside every destination";
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

TEST_F(WindowLayer, PanelFlagsDecideWhoTakesClicksAndFocus) {
    int clicks = 0;
    // The three windows share this content and its counter, so the expected number of clicks grows
    // through the whole test.
    auto content = [&] { return Rectangle().fill(Color::black()).onTapGesture([&] { ++clicks; }); };
    Event down;
    down.type = Event::Type::leftMouseDown;
    down.location = {10, 10};
    Event up = down;
    up.type = Event::Type::leftMouseUp;

    WindowOptions plain;
    plain.size = {100, 100};
    // The order of showing matters: front is shown last and takes the key, which leaves back
    // visible without it.
    Window front(content, plain), back(content, plain);
    back.show();
    front.show();
    ASSERT_FALSE(back.isKey());
    EXPECT_TRUE(back.sendEvent(down));
    back.sendEvent(up);
    EXPECT_TRUE(back.isKey()) << "the first click brings the window forward";
    EXPECT_EQ(clicks, 1) << "and reaches its content";
    back.sendEvent(down);
    back.sendEvent(up);
    // The window is key by now, and a click still counts once, so bringing it forward neither ate
    // nor doubled the first one.
    EXPECT_EQ(clicks, 2);

    WindowOptions panel = plain;
    panel.panel = panel.nonActivating = true;
    Window hud(content, panel);
    hud.show();
    EXPECT_FALSE(hud.isKey());
    hud.sendEvent(down);
    // The panel's content takes the click although the panel is not key and does not become so.
    EXPECT_EQ(clicks, 3);
    EXPECT_FALSE(hud.isKey()) << "a non-activating panel never takes the focus";

    hud.setIgnoresMouseEvents(true);
    // False tells the caller that the event was not taken, and the unchanged count shows that the
    // content did not see it.
    EXPECT_FALSE(hud.sendEvent(down)) << "a click-through panel lets clicks pass";
    EXPECT_EQ(clicks, 3);
    hud.setHasShadow(false);
    EXPECT_FALSE(hud.options().hasShadow);
}

TEST_F(WindowLayer, TransparencyAnimatesOnTheRunLoopClock) {
    WindowOptions o;
    o.size = {100, 100};
    Window w([] { return Color::black(); }, o);
    w.show();
    w.animateAlpha(0, 0.4);
    // Starting the animation moves nothing by itself; the first step waits for the clock.
    EXPECT_EQ(w.alpha(), 1);
    advance(std::chrono::milliseconds(200));
    // Half of the 0.4 seconds has passed, so the value is near 0.5; the wide bounds allow for the
    // easing and for steps that do not fall exactly there.
    EXPECT_GT(w.alpha(), 0.25);
    EXPECT_LT(w.alpha(), 0.75);
    advance(std::chrono::milliseconds(300));
    EXPECT_EQ(w.alpha(), 0);
    w.animateAlpha(1, 0.4);
    advance(std::chrono::milliseconds(100));
    w.setAlpha(0.3);
    advance(std::chrono::milliseconds(500));
    // 500 ms would have finished the fade to 1, so an exact 0.3 means that no later step wrote
    // over it.
    EXPECT_EQ(w.alpha(), 0.3) << "setting the transparency stops an animation under way";
}

TEST_F(WindowLayer, TransparencyAnimationCompletesOnceOnArrival) {
    WindowOptions o;
    o.size = {100, 100};
    Window w([] { return Color::black(); }, o);
    w.show();
    int done = 0;
    // The check inside the callback pins the order: the final transparency is set before the
    // completion runs.
    w.animateAlpha(0, 0.35, [&] { EXPECT_EQ(w.alpha(), 0); ++done; });
    // 300 ms is short of the 0.35 seconds and the next 100 ms goes past it, so the arrival falls
    // between the two checks.
    advance(std::chrono::milliseconds(300));
    EXPECT_EQ(done, 0);
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(done, 1);
    advance(std::chrono::milliseconds(500));
    EXPECT_EQ(done, 1);
    w.animateAlpha(1, 0.4, [&] { ++done; });
    advance(std::chrono::milliseconds(100));
    // Replaces the fade to 1 after a quarter of its time. It has no completion itself, so a count
    // above 1 could come just from the animation it cut short.
    w.animateAlpha(0.5, 0.2);
    advance(std::chrono::milliseconds(500));
    EXPECT_EQ(done, 1) << "an animation cut short does not complete";
    // The previous animation ended exactly at 0.5, so there is no distance to cover and the
    // completion runs inside this call, without the clock moving.
    w.animateAlpha(0.5, 0.2, [&] { ++done; });
    EXPECT_EQ(done, 2) << "nothing to move completes at once";
}

}  // namespace
}  // namespace ondrel::platform::ui
