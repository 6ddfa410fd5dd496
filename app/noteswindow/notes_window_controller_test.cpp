/*
 * Drives the controller through the model fixture's simulated screen, clock and stored defaults,
 * and compares exact frames. The tests either use the model's own controller or make a local one
 * for each case, because several choices are fixed when the panel is built. Time moves only
 * through advance, which is how animated frames, late desktop answers and delayed focus are
 * checked. The expected numbers follow from a visible area of 1440 x 875 at the origin.
 */
#include "app/noteswindow/notes_window_controller.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/notes/notes_engine.h"
#include "platform/ui/window.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Rect;
using namespace std::chrono_literals;

class NotesControllerTest : public coordinator_test::AppModelTest {
protected:
    NotesWindowController& controller() {
        // Makes the model only if the test has not done so, so a test can store defaults before
        // the first call.
        AppModel& m = model ? *model : make();
        NotesWindowController::install(m);
        return *NotesWindowController::of(m);
    }
    // A visible window standing in for the onboarding window.
    std::unique_ptr<ui::Window> onboarding(Rect frame) {
        auto w = std::make_unique<ui::Window>([] { return ui::Text("onboarding"); }, ui::WindowOptions{});
        w->setFrame(frame);
        w->show();
        return w;
    }
    // From the visible area: x = 1440 - 460 - 16 = 964, and the height is 875 - 32 = 843.
    static constexpr Rect kDefault{964, 16, 460, 843};
};

// Each of these calls checks for a panel first, so none of them builds one; only show does.
TEST_F(NotesControllerTest, BeforeAPanelExistsTheChannelsCallsDoNothing) {
    NotesWindowController& c = controller();
    EXPECT_EQ(c.frame(), std::nullopt);
    EXPECT_FALSE(c.isVisible());
    c.place({1, 2, 300, 300});
    c.setCapturable(true);
    c.performClose();
    c.performMiniaturize();
    c.hide();
    EXPECT_EQ(c.panel(), nullptr);
    EXPECT_FALSE(model->notesShown.peek());
}

TEST_F(NotesControllerTest, TheFirstShowBuildsThePanelAtTheDefaultFrameWithoutTakingTheKey) {
    // Gives the application a key window beforehand, so that the check below can notice if the
    // panel takes that role.
    auto main = onboarding({0, 0, 400, 300});  // any key window of ours
    NotesWindowController& c = controller();
    c.show(true);
    ASSERT_TRUE(c.panel());
    EXPECT_EQ(c.frame(), kDefault);
    EXPECT_TRUE(c.isVisible());
    EXPECT_TRUE(model->notesShown.peek());
    EXPECT_EQ(ui::Window::keyWindow(), main.get()) << "shown without becoming key";
    EXPECT_EQ(ui->activations, 0) << "the application is not activated";
    const ui::WindowOptions& o = c.panel()->options();
    EXPECT_TRUE(o.nonActivating && o.becomesKeyOnlyIfNeeded && o.movableByBackground && o.canJoinAllSpaces &&
                o.fullScreenAuxiliary && o.acceptsFirstMouse && o.fullSizeContentView && o.panel);
    EXPECT_FALSE(o.hidesOnDeactivate);
    EXPECT_EQ(o.minSize, (ui::Size{300, 180}));
    EXPECT_TRUE(o.excludedFromCapture) << "not capturable unless the setting says so";
    // The default frame is already stored after the first show, and place then stores the new one,
    // since the autosave name is attached by that time.
    EXPECT_EQ(ui::Window::savedFrame("OndrelNotes"), kDefault);
    c.place({900, 40, 500, 800});
    EXPECT_EQ(ui::Window::savedFrame("OndrelNotes"), (Rect{900, 40, 500, 800}));
}

TEST_F(NotesControllerTest, ASavedFrameIsTakenAndTheNoScreenDefaultIsAtTheOrigin) {
    // The stored text is x, y, width and height separated by spaces. It has to be there before
    // show, which looks for it while building the panel.
    defaults->setString("window.frame.OndrelNotes", "100 50 480 700");
    NotesWindowController& c = controller();
    c.show(true);
    EXPECT_EQ(c.frame(), (Rect{100, 50, 480, 700}));
    // The static default is asked directly, so the panel that is already shown plays no part in
    // this check.
    ui->setScreens({});
    EXPECT_EQ(NotesWindowController::defaultFrame(), (Rect{0, 0, 460, 760}));
}

TEST_F(NotesControllerTest, TheLevelFollowsNotesOnTopStoredAsABooleanOnly) {
    struct Case {
        const char* name;
        std::function<void()> store;
        ui::WindowLevel level;
    };
    // The last case stores the text "false", which is not a boolean, so the preference counts as
    // absent and the panel floats.
    const Case cases[] = {
        {"absent", [] {}, ui::WindowLevel::floating},
        {"false", [this] { defaults->setBool("notesOnTop", false); }, ui::WindowLevel::normal},
        {"true", [this] { defaults->setBool("notesOnTop", true); }, ui::WindowLevel::floating},
        {"a string", [this] { defaults->setString("notesOnTop", "false"); }, ui::WindowLevel::floating},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Clears what the previous pass stored; the model is kept between passes, but each pass
        // gets a new controller and so a new panel.
        defaults->remove("notesOnTop");
        k.store();
        AppModel& m = model ? *model : make();
        NotesWindowController c(m);
        c.show(true);
        EXPECT_EQ(c.panel()->options().level, k.level);
    }
}

TEST_F(NotesControllerTest, KeepsClearOfTheOnboardingWindow) {
    struct Case {
        const char* name;
        Rect onboarding;
        std::optional<Rect> placed;  // none: no room
    };
    // In the second case the window ends at 1117, leaving 1440 - 1117 - 24 = 299 on the right, one
    // short of the minimum, and 374 - 24 = 350 on the left. In the last case the sides offer 116
    // and 176, so nothing fits.
    const Case cases[] = {
        {"room on the right", {420, 100, 600, 600}, Rect{1032, 12, 396, 851}},
        {"299 right, 350 left", {374, 100, 743, 600}, Rect{12, 12, 350, 851}},
        {"no overlap", {100, 100, 500, 600}, kDefault},
        {"no room", {200, 100, 1100, 600}, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An earlier pass may have saved a frame, which would be restored in place of the default
        // that each case starts from.
        defaults->remove("window.frame.OndrelNotes");
        AppModel& m = model ? *model : make();
        NotesWindowController c(m);
        auto other = onboarding(k.onboarding);
        // Set before the first show, when there is no panel yet to move. The placement therefore
        // happens inside show itself.
        c.avoid(other.get());
        c.show(false);
        if (k.placed) {
            EXPECT_TRUE(c.isVisible());
            EXPECT_EQ(c.frame(), *k.placed);
            EXPECT_EQ(ui::Window::savedFrame("OndrelNotes"), kDefault) << "a moved frame is not saved";
        } else {
            EXPECT_FALSE(c.isVisible()) << "the show waits";
            EXPECT_EQ(c.frame(), kDefault) << "left where it was";
            // Counted before the asked show below, because that one runs keepClear again and
            // writes the same line a second time.
            EXPECT_EQ(logCount("notes window waits: no room beside onboarding (200.0, 100.0, 1100.0, 600.0) in (0.0, 0.0, "
                               "1440.0, 875.0)"),
                      1)
                << log.text();
            c.show(true);
            EXPECT_TRUE(c.isVisible()) << "asked, it shows anyway";
            EXPECT_EQ(c.frame(), kDefault);
        }
        c.hide();
    }
}

TEST_F(NotesControllerTest, TheOnboardingWindowClosingPutsThePanelBackUnlessTheUserMovedIt) {
    const Rect placed{1032, 12, 396, 851};
    struct Case {
        const char* name;
        // The limit these times are set around is one second: 200 ms falls inside it and 2 s
        // outside.
        std::optional<platform::runtime::Duration> after;  // when the frame changes after the placement
        Rect changed;
        bool putBack;
    };
    const Case cases[] = {{"left where it was placed", std::nullopt, {}, true},
                          {"moved by the user", 2s, {1000, 40, 420, 800}, false},
                          // A window manager's late answer, the title bar taken off the height.
                          {"the desktop answered the placement late", 200ms, {1032, 12, 396, 829}, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        defaults->remove("window.frame.OndrelNotes");
        AppModel& m = model ? *model : make();
        NotesWindowController c(m);
        // The panel is shown before the other window exists, so the frame remembered as its own is
        // the default one.
        c.show(true);
        auto other = onboarding({420, 100, 600, 600});
        c.avoid(other.get());
        EXPECT_EQ(c.frame(), placed);
        if (k.after) {
            advance(*k.after);
            // Stands for a frame reported from outside, by the desktop or by the user's dragging,
            // as opposed to one the controller sets.
            c.panel()->takeFrame(k.changed);
        }
        // Goes well past the time in which a frame change still counts as an answer, so closing is
        // judged on the final state.
        advance(5s);
        other->close();
        c.avoid(nullptr);
        // The late answer replaced the placed frame, so it still matches and the default returns.
        // The user's frame differs from the placed one and is kept.
        EXPECT_EQ(c.frame(), k.putBack ? kDefault : k.changed);
        EXPECT_EQ(ui::Window::savedFrame("OndrelNotes"), c.frame()) << "saving resumes";
        // Checks that a later move is saved too, not just the frame at the moment the name was
        // attached again.
        c.place({900, 30, 450, 700});
        EXPECT_EQ(ui::Window::savedFrame("OndrelNotes"), (Rect{900, 30, 450, 700}));
    }
}

TEST_F(NotesControllerTest, AShowThatWaitedForRoomHappensWhenTheOnboardingWindowCloses) {
    NotesWindowController& c = controller();
    c.show(true);
    auto other = onboarding({200, 100, 1100, 600});
    // Here the panel is already visible, so avoid itself orders it out and leaves the show
    // waiting.
    c.avoid(other.get());
    EXPECT_FALSE(c.isVisible()) << "no room: ordered out";
    EXPECT_FALSE(model->notesShown.peek());
    other->close();
    c.avoid(nullptr);
    EXPECT_TRUE(c.isVisible());
    EXPECT_TRUE(model->notesShown.peek());
    // Hiding ends a wait: the next close of the onboarding window shows nothing.
    auto again = onboarding({200, 100, 1100, 600});
    c.avoid(again.get());
    // The panel is already out of sight; what this call changes is the waiting flag.
    c.hide();
    c.avoid(nullptr);
    EXPECT_FALSE(c.isVisible());
}

TEST_F(NotesControllerTest, TheResizeHookKeepsTheRightAndTopEdgesInsideTheVisibleArea) {
    NotesWindowController& c = controller();
    c.show(true);
    struct Case {
        const char* name;
        Rect from;
        double width;
        std::optional<double> height;
        Rect to;
    };
    // The first case keeps the right edge at 1424 and the top at 859, so 320 x 230 lands at x =
    // 1104 and y = 629. In the second the right edge is at 100, and 100 - 820 is cut off at 0. In
    // the last, 5000 is limited to 875 - 24 = 851, which gives y = 8.
    const Case cases[] = {
        {"narrower, top kept", {964, 16, 460, 843}, 320, 230, {1104, 629, 320, 230}},
        {"820, the right edge 100 from the left", {-200, 100, 300, 500}, 820, std::nullopt, {0, 100, 820, 500}},
        {"wider than the screen", {500, 100, 460, 500}, 2000, std::nullopt, {-560, 100, 2000, 500}},
        {"height 5000", {964, 16, 460, 843}, 460, 5000, {964, 8, 460, 851}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.place(k.from);
        c.resize(k.width, k.height);
        // The new frame is set with animation, so the old one is still reported until the clock
        // moves.
        EXPECT_EQ(c.frame(), k.from) << "animated: nothing moved yet";
        advance(1s);
        EXPECT_EQ(c.frame(), k.to);
    }
}

TEST_F(NotesControllerTest, MinimisingHidesAndClosingOpensTheMainWindowOnTheNotes) {
    NotesWindowController& c = controller();
    int opened = 0;
    // Counts how often the model asks for the main window; only the close below should do so, not
    // the miniaturising before it.
    model->openMainWindow = [&] { ++opened; };
    c.show(true);
    c.performMiniaturize();
    EXPECT_FALSE(c.isVisible());
    EXPECT_FALSE(c.panel()->isMiniaturized()) << "hidden, never iconified";
    EXPECT_FALSE(model->notesShown.peek());
    c.show(true);
    // A live session gives the close something to point at: its id is expected in mainShow
    // together with the notes part.
    Session live = model->store()->begin();
    c.performClose();
    EXPECT_FALSE(c.isVisible());
    EXPECT_FALSE(model->notesShown.peek());
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(model->mainShow.peek(), live.id + ",notes");
    ASSERT_TRUE(c.panel()) << "the panel stays for the process";
}

TEST_F(NotesControllerTest, CapturableSetsThePanelsSharingThroughTheModel) {
    NotesWindowController& c = controller();
    c.show(true);
    // Goes from the model through its port to the panel, while the call further down reaches the
    // controller directly. The option is the inverse of the setting.
    model->setNotesCapturable(true);
    EXPECT_FALSE(c.panel()->options().excludedFromCapture);
    c.setCapturable(false);
    EXPECT_TRUE(c.panel()->options().excludedFromCapture);
}

TEST_F(NotesControllerTest, CommandsReachTheNotesWindowView) {
    NotesWindowController& c = controller();
    // The command feed is connected while the panel is built, so a command sent before this would
    // not arrive.
    c.show(true);
    const auto& state = c.view()->state;
    c.commands.emit(NotesWindowCommands::Command::search());
    EXPECT_EQ(state->tab.peek(), "transcript");
    EXPECT_FALSE(state->searchFocused.peek());
    // The tab changes at once, but the focus follows on a timer, which the test clock has to
    // reach.
    advance(100ms);
    EXPECT_TRUE(state->searchFocused.peek()) << "focused 0.1 s after the command";
}

TEST_F(NotesControllerTest, LayoutsIterateInTheirOrder) {
    using L = NotesWindowCommands::Layout;
    // Copied into vectors so that both the order and the number of layouts are compared.
    EXPECT_EQ(std::vector<L>(NotesWindowCommands::allLayouts.begin(), NotesWindowCommands::allLayouts.end()),
              (std::vector<L>{L::card, L::sidebar, L::wide}));
}

}  // namespace
}  // namespace ondrel
