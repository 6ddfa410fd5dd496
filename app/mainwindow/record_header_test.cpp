/*
 * Checks which tools and notices the header above a transcript shows, and what its info line and
 * tooltip say. Each test fills the store, shows the window, selects a record and looks elements up
 * by id after a render. The live tests then change the store and render without selecting again,
 * to see whether the header already shown keeps up.
 */
#include "app/mainwindow/main_window_test_fixture.h"
#include "app/records/record_list.h"
#include "app/settings/app_settings.h"
#include "app/settings/localization.h"

namespace ondrel::mainwindow_test {
namespace {

namespace ui = platform::ui;
using ui::Query;

class RecordHeaderTest : public MainWindowTest {
protected:
    // Fixed texts replace the title field and both strips, so the tests see which strip the header
    // chose and not what a real one draws.
    MainWindowHosts standIns() {
        MainWindowHosts h;
        h.titleField = [](const Session& s) { return ui::Text(s.displayTitle()); };
        h.importStatusStrip = [](const Session&) { return ui::Text("import strip"); };
        h.recordingLanguageStrip = [](const Session&) { return ui::Text("language strip").id("languageStrip"); };
        return h;
    }
    ui::Element header(const std::string& id) {
        state->selection.set(id);
        render();
        return host->get(Query::id("header"));
    }
};

TEST_F(RecordHeaderTest, NoticesAndToolsByRecord) {
    // The noRecording notice expected for noAudio depends on this setting: with recording on, the
    // header leaves it out.
    model->settings().recordAudio.set(false);
    Session liveless = record("noLinesTopics", utc(2026, 12, 16, 1));
    liveless.notes = MeetingNotes{};
    // One empty topic and no lines: notes alone are enough to share, while exporting needs lines,
    // so the two tools differ here.
    liveless.notes->topics = {NoteTopic{}};
    add(liveless);
    add(record("noLinesNoNotes", utc(2026, 12, 16, 1, 5)));
    Session unfinished = record("unfinished", utc(2026, 12, 16, 1, 10), {line("u", 1, "x")});
    unfinished.sourceFile = "a.m4a";
    unfinished.sourcePath = sourceFile("a.m4a");
    unfinished.importing = true;
    add(unfinished);
    Session audioOnly = record("audioOnly", utc(2026, 12, 16, 1, 15));
    audioOnly.sourcePath = sourceFile("rec.m4a");
    add(audioOnly);
    // Only the id and the importing mark differ from the unfinished import, so the mark alone
    // accounts for the strip and the disabled sharing.
    Session importedDone = unfinished;
    importedDone.id = "importedDone";
    importedDone.importing = std::nullopt;
    add(importedDone);
    add(record("noAudio", utc(2026, 12, 16, 1, 20), {line("n", 1, "x")}));
    show(standIns());
    // One line is enough to export the live record, but sharing stays disabled for it while it
    // runs.
    const auto live = store().begin();
    store().append(line("l", 1, "x"));

    struct Case {
        std::string id;
        bool share, exportable;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {live.id, false, true, {}},
        {"noLinesTopics", true, false, {}},
        {"noLinesNoNotes", false, false, {}},
        {"unfinished", false, true, {"importStrip"}},
        {"audioOnly", false, false, {"languageStrip"}},
        {"importedDone", true, true, {}},
        {"noAudio", true, true, {"noRecording"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto h = header(c.id);
        EXPECT_EQ(h.get(Query::id("share")).isEnabled(), c.share);
        EXPECT_EQ(h.get(Query::id("export")).isEnabled(), c.exportable);
        std::vector<std::string> notices;
        // The order here is the order of the expected lists. No case expects missingRecording, so
        // its appearance fails the test.
        for (const char* n : {"importStrip", "languageStrip", "noRecording", "missingRecording"})
            if (h.find(Query::id(n))) notices.push_back(n);
        EXPECT_EQ(notices, c.notices);
        EXPECT_FALSE(h.find(Query::id("quotesToggle"))) << "the notes tab is never shown";
    }
    // A record without an end has 起 after its start, and " · " joins the language pair to that,
    // hence the text searched for.
    auto liveHeader = header(live.id);
    EXPECT_TRUE(liveHeader.find(Query::id("liveTag")));
    EXPECT_NE(liveHeader.get(Query::id("info")).tooltip()->find(" 起 · "), std::string::npos) << "the start, then the language pair";
}

TEST_F(RecordHeaderTest, TurningRecordingOnFromTheHeader) {
    model->settings().recordAudio.set(false);
    add(record("noAudio", utc(2026, 12, 16, 1, 20), {line("n", 1, "x")}));
    show(standIns());
    auto h = header("noAudio");
    EXPECT_EQ(h.get(Query::id("noRecording")).texts().front(), "这场会议没有录音 ·");
    h.get(Query::id("turnRecordingOn")).tap();
    render();
    EXPECT_TRUE(model->settings().recordAudio.peek());
    EXPECT_EQ(host->get(Query::id("recordingOn")).text(), "之后的会议会录音");
    // Once the window is made again with recording on, the line is gone.
    host.reset();
    // The model outlives the window and keeps the setting turned on by the tap. The record still
    // has no audio, so the setting alone removes the notice.
    state.reset();
    show(standIns());
    EXPECT_FALSE(header("noAudio").find(Query::id("noRecording")));
}

// The live record's header stays as it was while lines come, and shows each change of what it shows.
TEST_F(RecordHeaderTest, TheLiveHeaderIsKeptAsLinesComeAndFollowsWhatItShows) {
    const std::string live = store().begin().id;
    // The header compares whether the record has any lines, so the first one must be there before
    // the node is noted: going from none to one builds it again.
    store().append(line("l1", 1, "first words", "第一句"));
    MainWindowHosts hosts = standIns();
    hosts.titleField = MainWindowHosts::real(*model, windowState()).titleField;
    show(hosts);
    host->setEnvironment([](ui::Environment& e) { e.flatRender = true; });
    // The node's address stands for this build of the header: finding the same address after
    // another line means it was kept.
    const ui::Node* kept = &header(live).node();
    store().append(line("l2", 2, "more words", "第二句"));
    render();
    EXPECT_EQ(&host->get(Query::id("header")).node(), kept) << "a line added built the header again";
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* shown;
    };
    // The cases run in order on one live record, each on top of the last. The second moves both
    // the clock and the line to three minutes (180 seconds), and the third expects the line's
    // translation, not its source, as the title.
    const Case cases[] = {
        {"heard in the room too", [&] { store().append(line("l3", 3, "in the room", "会议室里", "them", std::nullopt, "room")); }, "电脑和会议室"},
        {"minutes later", [&] {
             clock().setDate(kNow + std::chrono::minutes(3));
             store().append(line("l4", 180, "later words", "后来的话"));
         }, "3 分钟"},
        {"named by its first long line", [&] { store().append(line("l5", 190, "a sentence long enough to name it", "够长的一句")); },
         "够长的一句"},
        {"renamed", [&] { store().rename(live, "Standup"); }, "Standup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        render();
        EXPECT_FALSE(host->get(Query::id("header")).findAll(Query::containing(c.shown)).empty());
    }
}

// The info line's dates are compared by what they are read from: a zone of another offset and the record's
// end still reach the kept header.
TEST_F(RecordHeaderTest, TheLiveHeaderFollowsTheZoneAndTheEnd) {
    const std::string live = store().begin().id;
    store().append(line("l1", 1, "first words", "第一句"));
    show(standIns());
    const std::string before = header(live).get(Query::id("info")).text();
    // The destructor pins the zone again even when the ASSERT below returns early, so New York
    // time does not leak into later tests.
    struct Zone {
        ~Zone() { records_test::pinTimeZone(); }
    } zone;
    platform::text::setTimeZoneForTesting(std::string("America/New_York"));
    // The new line gets the page built again. The header then finds another zone name and formats
    // its dates anew, though the start has not moved.
    store().append(line("l2", 2, "more words", "第二句"));
    render();
    const std::string shown = host->get(Query::id("info")).text();
    EXPECT_NE(shown, before);
    EXPECT_EQ(shown, MainWindowView::infoText(*store().session(live)));
    store().end(clock().date() + std::chrono::minutes(2), true);
    render();
    const Session ended = *store().session(live);
    ASSERT_TRUE(ended.endedAt);
    EXPECT_EQ(host->get(Query::id("info")).tooltip(), MainWindowView::dateLine(ended, false) + " · " + RecordList::pair(ended, false).value_or(""));
}

TEST_F(RecordHeaderTest, InfoTextAndTooltips) {
    Session both = record("both", utc(2026, 12, 16, 1), {line("a", 1, "x", "甲"), line("b", 2, "y", "乙", "them", std::nullopt, "room")});
    Session room = record("room", utc(2026, 12, 16, 1), {line("a", 1, "x", "甲")});
    room.room = true;
    Session imported = record("imported", utc(2026, 12, 16, 1), {line("a", 1, "x", "甲")});
    imported.sourceFile = "周会.m4a";
    Session mine = record("mine", utc(2026, 12, 16, 1), {line("a", 1, "我", "me", "me")});
    const std::string start = dateText(utc(2026, 12, 16, 1), "MMMdHHmm");
    EXPECT_EQ(MainWindowView::infoText(both), start + " · 30 分钟 · 电脑和会议室");
    EXPECT_EQ(MainWindowView::infoText(room), start + " · 30 分钟 · 会议室");
    EXPECT_EQ(MainWindowView::infoText(imported), start + " · 30 分钟 · 周会.m4a · 导入");
    const std::string line = dateText(utc(2026, 12, 16, 1), "MMMdEEEHHmm");
    EXPECT_EQ(MainWindowView::dateLine(room, false), line + " – " + dateText(*room.endedAt, "HHmm"));
    room.endedAt = std::nullopt;
    EXPECT_EQ(MainWindowView::dateLine(room, false), line);
    EXPECT_EQ(MainWindowView::dateLine(room, true), line + " 起");
    add(mine);
    show(standIns());
    auto h = header("mine");
    // With only the user's own line there is no language pair, so the tooltip is the date line
    // without a separator.
    EXPECT_FALSE(RecordList::pair(mine, false));
    EXPECT_EQ(h.get(Query::id("info")).tooltip(), MainWindowView::dateLine(*store().session("mine"), false));
}

}  // namespace
}  // namespace ondrel::mainwindow_test
