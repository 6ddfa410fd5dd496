/*
 * Checks the coordinator's notes-panel members through a port that logs its calls in place of a
 * real panel. The fixture hands the model a maker that counts its runs, so a test can tell both
 * when the controller came into being and what it was told. Settings, defaults, the change signal
 * and the main window's show value are observed directly.
 */
#include "app/coordinator/app_model_test_fixture.h"
#include "app/notes/notes_engine.h"

namespace ondrel::coordinator_test {
namespace {

// Stands in for the notes panel's controller, which lives above the coordinator.
struct RecordingPort : NotesWindowPort {
    // Points at the fixture's list: the model owns the port, so the test reads the calls from
    // outside it.
    std::vector<std::string>* calls;
    explicit RecordingPort(std::vector<std::string>* c) : calls(c) {}
    void hide() override { calls->push_back("hide"); }
    void setCapturable(bool on) override { calls->push_back(on ? "capturable" : "hidden"); }
};

class NotesWindowMembersTest : public AppModelTest {
protected:
    // Installing the maker builds nothing yet; made stays 0 until something asks the model for its
    // notes window.
    AppModel& makeWithPort() {
        AppModel& m = make();
        m.makeNotesWindow = [this](AppModel&) {
            ++made;
            return std::make_unique<RecordingPort>(&calls);
        };
        return m;
    }
    std::vector<std::string> calls;
    int made = 0;
};

TEST_F(NotesWindowMembersTest, TheControllerIsMadeOnceOnFirstUseAndNoneWithoutAMaker) {
    AppModel& m = make();
    // A null result is not remembered as final, which is why the maker set further down still
    // takes effect.
    EXPECT_EQ(m.notesWindow(), nullptr);
    m.setNotesCapturable(true);  // no maker: the setting alone
    EXPECT_TRUE(m.settings().notesCapturable.peek());
    m.makeNotesWindow = [this](AppModel&) {
        ++made;
        return std::make_unique<RecordingPort>(&calls);
    };
    NotesWindowPort* first = m.notesWindow();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(m.notesWindow(), first);
    EXPECT_EQ(made, 1);
}

TEST_F(NotesWindowMembersTest, CapturableIsStoredSavedAndAppliedToThePanel) {
    AppModel& m = makeWithPort();
    int changes = 0;
    auto sub = m.changed.connect([&] { ++changes; });
    m.setNotesCapturable(true);
    EXPECT_TRUE(m.settings().notesCapturable.peek());
    // Reading the defaults as well as the setting shows that the value was saved, not just held in
    // memory.
    EXPECT_EQ(defaults->boolean("notesCapturable"), true);
    m.setNotesCapturable(false);
    EXPECT_EQ(defaults->boolean("notesCapturable"), false);
    EXPECT_EQ(calls, (std::vector<std::string>{"capturable", "hidden"}));
    EXPECT_EQ(changes, 2);
}

TEST_F(NotesWindowMembersTest, ClosingOpensTheMainWindowOnTheNotesOfTheLiveOrTheShownRecord) {
    AppModel& m = makeWithPort();
    int opened = 0;
    m.openMainWindow = [&] { ++opened; };
    std::vector<std::optional<std::string>> shows;
    auto sub = m.mainShow.sink([&](const std::optional<std::string>& v) { shows.push_back(v); });

    m.notesWindowClosed();
    EXPECT_EQ(opened, 1) << "the main window opens even with no record to show";
    // The sink was connected before this close, so an empty list also shows that connecting
    // delivers no current value.
    EXPECT_TRUE(shows.empty());

    // Beginning and then ending a record leaves it in the store with no live ID, so the close has
    // to fall back to the record the notes show.
    Session old = m.store()->begin();
    m.store()->end(std::nullopt, true);
    m.notes().show(old.id);
    m.notesWindowClosed();
    EXPECT_EQ(shows, (std::vector<std::optional<std::string>>{std::nullopt, old.id + ",notes"}));

    shows.clear();
    Session live = m.store()->begin();
    m.notesWindowClosed();
    EXPECT_EQ(shows, (std::vector<std::optional<std::string>>{std::nullopt, live.id + ",notes"}))
        << "the live record wins over the shown notes";
    EXPECT_EQ(opened, 3);
}

TEST_F(NotesWindowMembersTest, ShowingTheDisplayOfAMeetingHidesThePanelFirst) {
    AppModel& m = makeWithPort();
    startLive();
    EXPECT_GE(std::count(calls.begin(), calls.end(), "hide"), 1);
    // Making the controller is part of hiding it, so made is 1 although the test never asks for
    // the window itself.
    EXPECT_EQ(calls.front(), "hide");
    EXPECT_EQ(made, 1);
    (void)m;
}

}  // namespace
}  // namespace ondrel::coordinator_test
