/*
 * Exercises notes jumps, the quotes column and the notes page against two seeded records, A with
 * three lines and B with one. Some tests call the window view directly and read the resulting
 * state, while others build a UI host, render it and query elements by id. State set between
 * renders shows up in the next render, so the order of set, render and expect matters. Scrolling
 * in the quotes column is observed through the scrolled hook, which receives the row id and anchor
 * of each request.
 */
#include "app/ai/rivo_zuvizo.h"
#include "app/mainwindow/main_window_test_fixture.h"
#include "app/mainwindow/session_notes_view.h"
#include "app/notes/notes_engine.h"
#include "app/settings/app_settings.h"

namespace ondrel::mainwindow_test {
namespace {

namespace ui = platform::ui;
using ui::Query;

class NotesTabTest : public MainWindowTest {
protected:
    NotesTabTest() {
        // The times 10, 64 and 70 leave a wide gap and a narrow one for the pick tests. Line l64
        // is spoken by "me" and has no translation, so it covers both the own-speaker label and
        // the placeholder text.
        add(record("A", utc(2026, 12, 16, 2),
                   {line("l10", 10, "first", "第一"), line("l64", 64, "我说的", std::nullopt, "me"), line("l70", 70, "third", "第三")}));
        add(record("B", utc(2026, 12, 15, 2), {line("b1", 1, "x")}));
    }
    // Builds a fresh host bound to one record id. The builder looks the record up in the store
    // each time it runs, so notes added later appear on the next render, but showing another
    // record takes another call. The id must exist in the store because the lookup is
    // dereferenced. Set windowHeight before calling, as it is read only when the host is created.
    ui::Host& showNotes(const Session& s) {
        const MainWindowView v = view();
        notesHost = std::make_unique<ui::Host>(
            [this, v, s] {
                return ui::View(SessionNotesView{*model, model->notes(), *model->dora(), *store().session(s.id), ui::Text("header").frame(std::nullopt, headerHeight).id("hdr"),
                                                 [](std::function<void()>) { return ui::Text("bar").id("bar"); },
                                                 [this](double t) { jumps.push_back(t); }});
            },
            ui::Size{900, windowHeight});
        notesHost->render();
        return *notesHost;
    }
    double headerHeight = 40;
    double windowHeight = 700;
    std::unique_ptr<ui::Host> notesHost;
    std::vector<double> jumps;
};

// Tries both sides of the width limit: 1375 sends the jump to the transcript and 1376 to the
// quotes column. The last step shows that width alone is not enough once the switch is off.
TEST_F(NotesTabTest, NotesJumpGoesToTheQuotesOnlyFrom1376Points) {
    windowState()->setShowQuotes(true);
    EXPECT_EQ(defaults->boolean("mainShowQuotes"), true);
    state->tab.set("notes");
    state->detailWidth.set(1375);
    view().notesJump(65);
    EXPECT_EQ(state->jumpTo.peek(), 65);
    EXPECT_EQ(state->tab.peek(), "transcript");
    EXPECT_FALSE(state->quoteJump.peek());
    // A jump to the quotes column leaves jumpTo untouched, so the 65 from the first jump has to be
    // cleared here or the later check that jumpTo is empty would fail.
    state->jumpTo.set(std::nullopt);
    state->detailWidth.set(1376);
    view().notesJump(66);
    EXPECT_EQ(state->quoteJump.peek(), 66);
    EXPECT_FALSE(state->jumpTo.peek());
    state->setShowQuotes(false);
    view().notesJump(67);
    EXPECT_EQ(state->jumpTo.peek(), 67) << "the switch off: the transcript";
}

TEST_F(NotesTabTest, PickedLineTable) {
    const auto a = *store().session("A");
    struct Case {
        double time;
        std::optional<std::string> id;
    };
    // A line matches when its time is at least the asked time minus one second. For 65.0 the bound
    // is 64, which l64 just meets; for 62.9 it is 61.9, which l10 misses and l64 meets. For 500
    // nothing matches, so the last line is taken.
    const Case cases[] = {{65.0, "l64"}, {63.0, "l64"}, {62.9, "l64"}, {0, "l10"}, {500, "l70"}};
    for (const auto& c : cases) {
        auto l = MainWindowView::pickedLine(a, c.time);
        EXPECT_EQ(l ? std::optional<std::string>(l->id) : std::nullopt, c.id) << c.time;
    }
    EXPECT_FALSE(MainWindowView::pickedLine(record("empty", utc(2026, 12, 1)), 5));
}

TEST_F(NotesTabTest, QuotesColumnRowsAndPick) {
    // With voices off the column gets no speaker numbers, which leaves the own-speaker label as
    // the only one a row can show.
    model->settings().speakerVoices.set(false);
    std::vector<std::pair<std::string, std::string>> requests;
    MainWindowHosts hosts;
    hosts.scrolled = [&](const std::string& id, ui::UnitPoint anchor, bool) {
        requests.emplace_back(id, anchor == ui::UnitPoint::top() ? "top" : "bottom");
    };
    const MainWindowView v = view(hosts);
    ui::Host h([v, this] { return v.quotes(*store().session("A")); }, {300, 700});
    h.render();
    EXPECT_EQ(h.get(Query::id("allLines")).text(), "全部 3 句");
    EXPECT_EQ(h.get(Query::id("l64")).get(Query::id("who")).text(), "你");
    EXPECT_FALSE(h.get(Query::id("l10")).find(Query::id("who"))) << "voices off: the other side has no label";
    EXPECT_EQ(h.get(Query::id("l64")).get(Query::id("dst")).text(), "翻译中…");
    EXPECT_EQ(h.get(Query::id("l10")).tooltip(), "00:10");
    // The bound becomes 64, so l64 is picked at the very edge. The line count and record id stay
    // the same, which is why exactly one request, anchored at the top, is expected.
    state->quoteJump.set(65);
    h.render();
    EXPECT_EQ(requests, (std::vector<std::pair<std::string, std::string>>{{"l64", "top"}}));
    EXPECT_EQ(h.get(Query::id("l64")).background(), Palette::fill);
    h.get(Query::id("allLines")).tap();
    EXPECT_EQ(state->tab.peek(), "transcript");
}

TEST_F(NotesTabTest, WhileAQuoteIsPickedTheLiveRecordIsNotFollowed) {
    const auto live = store().begin();
    store().append(line("x1", 1, "one"));
    std::vector<std::string> requests;
    MainWindowHosts hosts;
    hosts.scrolled = [&](const std::string& id, ui::UnitPoint, bool) { requests.push_back(id); };
    const MainWindowView v = view(hosts);
    // Captured by reference in the builder, so one host can be switched to another record and its
    // change handlers see the old and new ids.
    std::string shown = live.id;
    ui::Host h([v, this, &shown] { return v.quotes(*store().session(shown)); }, {300, 700});
    h.render();
    store().append(line("x2", 2, "two"));
    h.invalidate();
    h.render();
    EXPECT_EQ(requests, std::vector<std::string>{"x2"});
    state->quoteJump.set(1);
    h.render();
    // Picking second 1 scrolls to x1 by itself; that request is dropped so the check below sees
    // only what appending x3 causes.
    requests.clear();
    store().append(line("x3", 3, "three"));
    h.invalidate();
    h.render();
    EXPECT_TRUE(requests.empty());
    // Record A also has three lines, as the live record does by now, so the line count does not
    // change and the record id alone triggers the clearing.
    shown = "A";
    h.invalidate();
    h.render();
    EXPECT_FALSE(state->quoteJump.peek()) << "another record clears the pick";
}

TEST_F(NotesTabTest, ContentBlockByRecordAndEngine) {
    model->dora()->relayAvailable = [] { return true; };
    // An ended record without notes: the card.
    showNotes(*store().session("A"));
    EXPECT_TRUE(notesHost->find(Query::id("notesCard")));
    EXPECT_TRUE(notesHost->find(Query::text("生成纪要")));
    // The same record now shows progress instead of the card, because its id is the one being
    // generated.
    model->notes().generatingID.set("A");
    notesHost->render();
    EXPECT_TRUE(notesHost->find(Query::id("notesGenerating")));
    model->notes().generatingID.set(std::nullopt);
    // Topics without a summary count as notes; a speaker placeholder shows the speaker's name.
    MeetingNotes notes;
    NoteTopic topic;
    topic.start = 10;
    topic.title = "说话人 2 的预算";
    topic.points = {"细节"};
    notes.topics = {topic};
    store().setNotes("A", notes);
    store().setVoiceName("A", 5, "Alice");
    notesHost->render();
    EXPECT_TRUE(notesHost->find(Query::id("notesContent")));

    // A live record: listening while the engine is idle, generating while it updates.
    const auto live = store().begin();
    store().append(line("z1", 1, "one"));
    showNotes(*store().session(live.id));
    EXPECT_TRUE(notesHost->find(Query::id("notesListening")));
    model->notes().state.set(NotesEngine::State::updating);
    notesHost->render();
    EXPECT_TRUE(notesHost->find(Query::id("notesGenerating")));
    model->notes().state.set(NotesEngine::State::idle);

    // No way to write notes: no card.
    model->dora()->relayAvailable = [] { return false; };
    // Ends the live record first, so that B is judged as a plain record with no session running.
    store().end(std::nullopt, true);
    showNotes(*store().session("B"));
    EXPECT_FALSE(notesHost->find(Query::id("notesCard")));
}

TEST_F(NotesTabTest, PinnedBarOfTheNotesPage) {
    model->dora()->relayAvailable = [] { return true; };
    // The header is taller than the 200 point window, so it has to be scrolled away before the bar
    // may appear. The scroll point is the middle of the 900 by 200 window.
    headerHeight = 300;
    windowHeight = 200;
    showNotes(*store().session("A"));
    EXPECT_FALSE(notesHost->find(Query::id("bar")));
    notesHost->scrollAt({450, 100}, 1000);
    notesHost->render();
    EXPECT_TRUE(notesHost->find(Query::id("bar")));
    notesHost->scrollAt({450, 100}, -1000);
    notesHost->render();
    EXPECT_FALSE(notesHost->find(Query::id("bar")));
}

}  // namespace
}  // namespace ondrel::mainwindow_test
