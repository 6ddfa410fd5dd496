/*
 * Checks how a window's frame is saved, animated and matched to a screen, and how ordering front,
 * taking the key, closing and minimising change its state. Windows run against an in-memory
 * backend and in-memory defaults, so the tests can script the screens and read back what was
 * saved. Animated frames move as a test advances the main loop's clock, while focus changes are
 * checked once the loop has gone idle. Both stores are process-wide settings, so they are
 * installed before a test's windows exist and replaced after those are gone.
 */
#include <gtest/gtest.h>

#include "platform/runtime/published.h"
#include "platform/storage/defaults.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

using namespace std::chrono_literals;

class WindowPlacement : public testing::MainLoopTest {
protected:
    // The backend has to be in place before a test body builds its first window, because windows
    // reach it through Backend::current().
    void SetUp() override {
        previousBackend = Backend::install(backend);
        storage::Defaults::setStandard(defaults);
    }
    // The windows are locals of the test bodies, so they are destroyed while the headless backend
    // is still installed.
    void TearDown() override {
        Backend::install(previousBackend);
        storage::Defaults::setStandard(nullptr);
    }
    std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
    std::shared_ptr<Backend> previousBackend;
    std::shared_ptr<storage::MemoryDefaults> defaults = std::make_shared<storage::MemoryDefaults>();
};

TEST_F(WindowPlacement, TheAutosaveNameChangesAtRunTimeAndAnEmptyOneStopsSaving) {
    Window w([] { return Text("notes"); }, {});
    EXPECT_FALSE(Window::savedFrame("Notes"));
    EXPECT_FALSE(w.setFrameUsingName("Notes")) << "nothing saved: the frame stays";
    w.setFrame({10, 20, 300, 400});
    // A frame change alone saves nothing, since the window was made without an autosave name.
    EXPECT_FALSE(Window::savedFrame("Notes"));
    w.setFrameAutosaveName("Notes");
    EXPECT_EQ(Window::savedFrame("Notes"), (Rect{10, 20, 300, 400})) << "a name saves the frame at once";
    w.setFrame({30, 40, 320, 420});
    EXPECT_EQ(Window::savedFrame("Notes"), (Rect{30, 40, 320, 420}));
    w.setFrameAutosaveName("");
    w.setFrame({50, 60, 340, 440});
    EXPECT_EQ(Window::savedFrame("Notes"), (Rect{30, 40, 320, 420})) << "no name, no saving";
    // Reading takes the name as an argument, so it works although the window's own autosave name
    // is empty by now.
    EXPECT_TRUE(w.setFrameUsingName("Notes"));
    EXPECT_EQ(w.frame(), (Rect{30, 40, 320, 420}));
    // A saved value that is not four numbers is no saved frame.
    defaults->setString("window.frame.Broken", "1 2 three");
    EXPECT_FALSE(Window::savedFrame("Broken"));
}

TEST_F(WindowPlacement, AnAnimatedFrameMovesOnTheClockAndEndsExactly) {
    WindowOptions o;
    o.minSize = Size{300, 180};
    Window w([] { return Text("notes"); }, o);
    w.setFrame({100, 100, 400, 400});
    std::vector<Rect> seen;
    w.onFrameChange = [&](Rect r) { seen.push_back(r); };
    // The target of 800 by 200 lies above the 300 by 180 minimum, so the end can be compared
    // exactly.
    w.setFrame({0, 0, 800, 200}, true);
    EXPECT_EQ(w.frame(), (Rect{100, 100, 400, 400})) << "nothing moves before the clock does";
    advance(100ms);
    const Rect mid = w.frame();
    // Bounds rather than values: the curve eases in and out and the frame moves in steps, so the
    // midpoint is not a round number.
    EXPECT_GT(mid.width, 400);
    EXPECT_LT(mid.width, 800);
    EXPECT_LT(mid.x, 100);
    advance(200ms);
    EXPECT_EQ(w.frame(), (Rect{0, 0, 800, 200}));
    const size_t steps = seen.size();
    // A 0.2 second animation with a tick about every 16.7 ms takes some twelve steps; more than
    // three is enough to show that it did not jump.
    EXPECT_GT(steps, 3u);
    advance(1s);
    EXPECT_EQ(seen.size(), steps) << "the animation stopped at its end";
    // A plain frame change cuts a running animation short.
    w.setFrame({0, 0, 300, 300}, true);
    advance(50ms);
    w.setFrame({500, 500, 350, 350});
    advance(1s);
    EXPECT_EQ(w.frame(), (Rect{500, 500, 350, 350}));
    // The minimum size holds for the animation's end as for any frame.
    w.setFrame({0, 0, 100, 100}, true);
    advance(1s);
    // The requested 100 by 100 is raised to the minimum in both directions, while the origin stays
    // as asked.
    EXPECT_EQ(w.frame(), (Rect{0, 0, 300, 180}));
}

TEST_F(WindowPlacement, TheScreenIsTheOneHoldingMostOfTheWindow) {
    backend->setScreens({Screen{1, {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2},
                         Screen{2, {1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}, 1}});
    Window w([] { return Text("notes"); }, {});
    // The window spans x 1300 to 1700 and the screens meet at 1440: 140 points lie on the first
    // and 260 on the second, so the second wins.
    w.setFrame({1300, 100, 400, 400});
    ASSERT_TRUE(w.screen());
    EXPECT_EQ(w.screen()->number, 2);
    // Moved 100 points left, it has 240 points on the first screen and 160 on the second.
    w.setFrame({1200, 100, 400, 400});
    EXPECT_EQ(w.screen()->number, 1);
    w.setFrame({-5000, -5000, 400, 400});
    EXPECT_FALSE(w.screen());
}

TEST_F(WindowPlacement, OrderingFrontRegardlessNeitherTakesTheKeyNorActivates) {
    Window main([] { return Text("main"); }, {});
    main.show();
    WindowOptions o;
    o.panel = o.nonActivating = o.becomesKeyOnlyIfNeeded = true;
    Window panel([] { return Text("panel"); }, o);
    panel.orderFrontRegardless();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(Window::all().back(), &panel) << "front-most";
    EXPECT_EQ(Window::keyWindow(), &main);
    EXPECT_EQ(backend->activations, 0);
    // An explicit makeKey gives the panel the keyboard even with becomesKeyOnlyIfNeeded set; the
    // option holds back showing and plain clicks.
    panel.makeKey();
    EXPECT_EQ(Window::keyWindow(), &panel);
    EXPECT_FALSE(main.isKey());
    panel.orderOut();
    panel.makeKey();
    EXPECT_FALSE(panel.isKey()) << "a hidden window takes no key";
}

TEST_F(WindowPlacement, APanelThatBecomesKeyOnlyIfNeededTakesItForAFocusedField) {
    Window main([] { return Text("main"); }, {});
    main.show();
    // Shared with the content closure and the field's binding, which hold their own references to
    // the text.
    auto query = std::make_shared<runtime::Published<std::string>>();
    WindowOptions o;
    o.size = {300, 200};
    o.panel = o.nonActivating = o.becomesKeyOnlyIfNeeded = true;
    Window panel(
        [query] {
            return VStack({Text("title").frame(300.0, 100.0),
                           TextField("search", {[query] { return query->get(); }, [query](std::string s) { query->set(s); }})
                               .frame(300.0, 30.0)});
        },
        o);
    panel.orderFrontRegardless();
    panel.host().get(Query::text("title")).tap();
    // Lets queued work finish first, so that the check below cannot pass merely because a key
    // change was still pending.
    runUntilIdle();
    EXPECT_EQ(Window::keyWindow(), &main) << "a click on plain content does not take the key";
    panel.host().get(Query::role("textField")).tap();
    runUntilIdle();
    EXPECT_EQ(Window::keyWindow(), &panel) << "the search field needs the keyboard";
}

TEST_F(WindowPlacement, PerformCloseGoesTheCloseButtonsWay) {
    int closed = 0;
    WindowOptions fixed;
    fixed.closable = false;
    Window noButton([] { return Text("x"); }, fixed);
    // Both windows count into the same variable, so the final 1 also shows that this one never
    // closed.
    noButton.onClose = [&] { ++closed; };
    noButton.show();
    noButton.performClose();
    EXPECT_TRUE(noButton.isVisible()) << "no close button, nothing to press";
    Window w([] { return Text("x"); }, {});
    w.onClose = [&] { ++closed; };
    w.show();
    w.shouldClose = [] { return false; };
    w.performClose();
    EXPECT_TRUE(w.isVisible());
    w.shouldClose = nullptr;
    w.performClose();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(closed, 1);
}

TEST_F(WindowPlacement, TheMiniaturizeHookReplacesIconifying) {
    Window plain([] { return Text("x"); }, {});
    plain.show();
    plain.performMiniaturize();
    EXPECT_TRUE(plain.isMiniaturized());
    EXPECT_FALSE(plain.isVisible());
    plain.show();
    EXPECT_FALSE(plain.isMiniaturized());

    Window hooked([] { return Text("x"); }, {});
    int calls = 0;
    hooked.onMiniaturize = [&] {
        ++calls;
        hooked.orderOut();
    };
    hooked.show();
    hooked.miniaturize();
    // The first call has already hidden the window, yet the hook runs again: miniaturize asks for
    // the hook before it looks at visibility.
    hooked.performMiniaturize();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(hooked.isVisible());
    EXPECT_FALSE(hooked.isMiniaturized()) << "hidden, never iconified";
}

}  // namespace
}  // namespace ondrel::platform::ui
