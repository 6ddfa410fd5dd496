/*
 * Drives the transcript column in a hosted window: a test fills the store with records, shows the
 * window, edits state or the store, renders, and reads back rows, menus or scroll requests. Scroll
 * requests reach `requests` through the hook that recording() installs, so a test that checks them
 * must show the window with those hosts. Table-driven tests either rebuild the window for each
 * case or run their cases on one window, where earlier edits stay in force.
 */
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/live/view_extensions.h"
#include "app/mainwindow/main_window_test_fixture.h"
#include "app/records/speaker_labels.h"
#include "app/settings/app_settings.h"
#include "platform/audio/audio_file.h"

namespace ondrel::mainwindow_test {
namespace {

namespace ui = platform::ui;
namespace audio = platform::audio;
using ui::Query;

// One scroll the column asked its host for. The defaulted equality lets a test compare a whole
// list, so a missing, extra or reordered request fails it.
struct Request {
    std::string id;
    std::string anchor;
    bool animated;
    bool operator==(const Request&) const = default;
};

// An anchor outside the three named ones becomes "other", which matches none of the expected
// requests.
std::string anchorName(ui::UnitPoint p) {
    if (p == ui::UnitPoint::top()) return "top";
    if (p == ui::UnitPoint::bottom()) return "bottom";
    if (p == ui::UnitPoint::center()) return "center";
    return "other";
}

// `requests` outlives the window inside one test, so a test that shows again or moves to a new
// step clears it first.
class TranscriptColumnTest : public MainWindowTest {
protected:
    TranscriptColumnTest() { system->setDefaultOutput(output("spk", "Speakers")); }

    // The hook captures `this`, so the hosts must not be called after the fixture is gone.
    MainWindowHosts recording() {
        MainWindowHosts h;
        h.scrolled = [this](const std::string& id, ui::UnitPoint anchor, bool animated) {
            requests.push_back({id, anchorName(anchor), animated});
        };
        return h;
    }
    // Writes a mono file of a constant quiet level, so its length is exact: 12 seconds give 12 *
    // 48000 = 576000 samples in one buffer. The file is closed before its path is returned, so a
    // player opens a finished file.
    std::string wav(const std::string& name, double seconds) {
        const auto path = dirs.root() / name;
        audio::FileSettings settings;
        settings.type = audio::FileType::wav;
        auto file = audio::AudioFile::openForWriting(path, settings, audio::AudioFormat::float32Mono(48000));
        std::vector<float> samples(static_cast<size_t>(seconds * 48000), 0.05f);
        file->write(*audio::PCMBuffer::fromFloats(48000, samples));
        file->close();
        return path.string();
    }
    // Record "A": two voices past their fifth line each, so the lines get speaker numbers, each run headed by its tag.
    void showTwoVoices() {
        // Lines l0 to l5 are voice 1 and l6 to l11 voice 2, four seconds apart, so the runs start
        // at l0 and l6.
        std::vector<TranscriptLine> lines;
        for (int i = 0; i < 12; ++i)
            lines.push_back(line("l" + std::to_string(i), i * 4.0, "these are some words " + std::to_string(i), std::nullopt, "them", i < 6 ? 1 : 2));
        add(record("A", utc(2026, 12, 16, 2), lines));
        model->settings().speakerVoices.set(true);
        show();
    }
    std::vector<Request> requests;
};

TEST_F(TranscriptColumnTest, JumpWhenShownPicksTheLineFromASecondBefore) {
    add(record("A", utc(2026, 12, 16, 2), {line("l10", 10, "a"), line("l64", 64, "b"), line("l70", 70, "c")}));
    add(record("B", utc(2026, 12, 15, 2), {line("b1", 1, "x")}));
    struct Case {
        double jump;
        std::vector<Request> requests;
    };
    // The target is the first line at or after the jump less one second. 65 looks from 64 and
    // takes l64, not l70; 62.9 looks from 61.9 and also takes l64; 0 takes the first line; 71.5
    // looks from 70.5, past the last line, and asks for no scroll.
    const Case cases[] = {{65.0, {{"l64", "top", false}}}, {62.9, {{"l64", "top", false}}}, {0, {{"l10", "top", false}}}, {71.5, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jump);
        host.reset();
        state.reset();
        requests.clear();
        // The window opens on B, so that choosing A below is a real change of record.
        windowState()->selection.set("B");
        show(recording());
        // The jump is set before the selection, so it is already waiting when A's lines are first
        // shown.
        state->jumpTo.set(c.jump);
        state->selection.set("A");
        render();
        EXPECT_EQ(requests, c.requests);
        // This holds for 71.5 too: a jump that found no line is used up and can't fire later on
        // another record.
        EXPECT_FALSE(state->jumpTo.peek()) << "a jump happens once";
    }
}

TEST_F(TranscriptColumnTest, LiveLinesFollowAtTheBottomOnlyForTheLiveRecord) {
    add(record("A", utc(2026, 12, 16, 2), {line("a1", 1, "x")}));
    const auto live = store().begin();
    // Appending without an id goes to the live record. l1 is there before the column is shown, so
    // it must not cause a scroll.
    store().append(line("l1", 1, "first"));
    show(recording());
    state->selection.set(live.id);
    render();
    EXPECT_TRUE(requests.empty()) << "not when the column is first shown";
    store().append(line("l2", 2, "second"));
    render();
    EXPECT_EQ(requests, (std::vector<Request>{{"l2", "bottom", true}}));
    requests.clear();
    state->selection.set("A");
    render();
    // The explicit id sends the line to A, which is selected but not live, while the live record
    // is still open.
    store().append(line("a2", 3, "late"), "A");
    render();
    EXPECT_TRUE(requests.empty()) << "a record that is not live does not follow";
}

TEST_F(TranscriptColumnTest, PlaybackFollowsTheCurrentLineAtTheCentre) {
    Session imported = record("A", utc(2026, 12, 16, 2), {line("l0", 0, "a"), line("l5", 5, "b"), line("l9", 9, "c")});
    imported.sourceFile = "a.wav";
    // Twelve seconds of sound reach past the last line, which starts at 9.
    imported.sourcePath = wav("a.wav", 12);
    add(imported);
    show(recording());
    ASSERT_TRUE(state->player.player);
    auto time = host->get(Query::id("l5")).get(Query::id("time"));
    EXPECT_EQ(time.tooltip(), "从这里播放");
    // The one tap must do three things: start playback, centre the row with animation, and colour
    // its time.
    time.tap();
    render();
    EXPECT_TRUE(state->player.playing.peek());
    EXPECT_EQ(requests, (std::vector<Request>{{"l5", "center", true}}));
    EXPECT_EQ(host->get(Query::id("l5")).get(Query::id("time")).foreground(), Palette::accent);
    state->player.unload();
}

TEST_F(TranscriptColumnTest, ThePlayheadMarksTheLastLineStartedByItInTheRecordsOrder) {
    struct Case {
        const char* name;
        std::vector<double> starts;  // of lines l0, l1, l2
        double time;
        const char* current;  // "" for none
    };
    // A line counts as started a little before its time: at 8.85 the line at 9 is current, 0.15
    // seconds early. With starts 0, 9, 5 the list order decides, not the latest start: at 9.5 all
    // three have started and l2 wins though l1 started later, and at 6 l1 is skipped because it
    // has not started.
    const Case cases[] = {
        {"in order, between two lines", {0, 5, 9}, 6, "l1"},
        {"in order, a fifth of a second early", {0, 5, 9}, 8.85, "l2"},
        {"in order, after the last", {0, 5, 9}, 11, "l2"},
        {"in order, before the first", {2, 5, 9}, 1, ""},
        {"out of order: the last in the list that started", {0, 9, 5}, 9.5, "l2"},
        {"out of order, between", {0, 9, 5}, 6, "l2"},
        {"out of order, early", {0, 9, 5}, 4, "l0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        state.reset();
        // The store outlives the window, so the record of the case before is taken out by hand.
        store().sessions.set({});
        // `c` is a reference into `cases`, so the pointer difference is the case's index and gives
        // each record its own id. A copy of the case would break this.
        Session imported = record("A" + std::to_string(&c - cases), utc(2026, 12, 16, 2),
                                  {line("l0", c.starts[0], "a"), line("l1", c.starts[1], "b"), line("l2", c.starts[2], "c")});
        imported.sourceFile = "a.wav";
        imported.sourcePath = wav("a.wav", 12);
        add(imported);
        show();
        ASSERT_TRUE(state->player.player);
        // The playhead is placed directly, without playing, so the time can't move on before the
        // check.
        state->player.time.set(c.time);
        render();
        // The three rows are checked both ways, so a second marked row fails as well. With "" no
        // id matches and no row may be marked.
        for (const char* id : {"l0", "l1", "l2"})
            EXPECT_EQ(host->get(Query::id(id)).get(Query::id("time")).foreground() == Palette::accent, std::string(id) == c.current) << id;
        state->player.unload();
    }
}

TEST_F(TranscriptColumnTest, ALinesRowsFollowTheEditsOfItsRecord) {
    showTwoVoices();
    auto tagged = [&](const char* id) { return host->get(Query::id(id)).find(Query::id("speakerMenu")).has_value(); };
    EXPECT_TRUE(tagged("l0"));
    EXPECT_FALSE(tagged("l1"));
    EXPECT_TRUE(tagged("l6"));
    store().setSource("A", "l3", "a line said again");
    render();
    EXPECT_TRUE(host->find(Query::text("a line said again")));
    // This splits voice 1's run: l0 to l2 stay, l3 is voice 2, l4 and l5 are voice 1 again. Tags
    // are due at l3 and l4 but not at l5, which continues the run.
    model->assignLines("A", {"l3"}, 2);
    render();
    EXPECT_TRUE(tagged("l3")) << "a run of the other voice starts there";
    EXPECT_TRUE(tagged("l4")) << "and the first voice's run starts again after it";
    EXPECT_FALSE(tagged("l5"));
}

// A line added keeps the rows above it as they were; each edit still reaches every row it shows in.
TEST_F(TranscriptColumnTest, RowsAreKeptAsLinesComeAndFollowEveryEditOfWhatTheyShow) {
    showTwoVoices();
    // The node's address stands for the row's identity: the same address after a render means that
    // the row was kept, not built again.
    auto nodeOf = [&](const char* id) { return &host->get(Query::id(id)).node(); };
    const ui::Node* first = nodeOf("l0");
    store().append(line("l12", 48, "a line that came later", std::nullopt, "them", 2), "A");
    render();
    EXPECT_TRUE(host->find(Query::text("a line that came later")));
    EXPECT_EQ(nodeOf("l0"), first) << "a row whose line did not change is kept";
    // The titles are copied before the menu is dismissed, and the dismissal leaves no open menu
    // for the next step.
    auto menuOf = [&](const char* id) {
        EXPECT_TRUE(host->get(Query::id(id)).rightClick());
        auto titles = host->openMenu() ? host->openMenu()->titles() : std::vector<std::string>{};
        host->dismissMenu();
        return titles;
    };
    struct Case {
        const char* name;
        std::function<void()> edit;
        std::function<void()> check;
    };
    // The cases share one window and run in order. The voice's name is checked on l0 while l0 is
    // still voice 1; the last case moves l0 to voice 2, so it has to stay last.
    const Case cases[] = {
        {"its text", [&] { store().setSource("A", "l0", "said again"); },
         [&] { EXPECT_EQ(host->get(Query::id("l0")).get(Query::id("src")).text(), "said again"); }},
        {"its translation", [&] { store().setTranslation("A", "l1", "译文"); },
         [&] { EXPECT_FALSE(host->get(Query::id("l1")).findAll(Query::text("译文")).empty()); }},
        {"a voice's name", [&] { store().setVoiceName("A", 2, "Ada"); },
         [&] {
             const auto titles = menuOf("l0");
             EXPECT_NE(std::find(titles.begin(), titles.end(), "Ada"), titles.end()) << "the menu of a line of the other voice";
         }},
        {"the voice of the line before", [&] { model->assignLines("A", {"l0"}, 2); },
         [&] { EXPECT_TRUE(host->get(Query::id("l1")).find(Query::id("speakerMenu"))) << "its run starts after a line of another voice"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.edit();
        render();
        c.check();
    }
}

TEST_F(TranscriptColumnTest, AJumpToLine1500Of2000PutsItAtThePageTop) {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < 2000; ++i) lines.push_back(line("l" + std::to_string(i), i * 4.0, "line " + std::to_string(i), "第 " + std::to_string(i) + " 句"));
    add(record("long", utc(2026, 12, 16, 2), lines));
    add(record("B", utc(2026, 12, 15, 2), {line("b1", 1, "x")}));
    windowState()->selection.set("B");
    show();
    // The jump is to 6000 seconds. Less the one second allowed, that is 5999: l1499 at 5996 is too
    // early, so l1500 at 6000 is the target.
    state->jumpTo.set(1500 * 4.0);
    state->selection.set("long");
    render();
    render();
    auto row = host->get(Query::id("l1500"));
    EXPECT_NEAR(row.frame().y, 0, 1.0);
}

TEST_F(TranscriptColumnTest, PinnedBarComesAsTheHeaderScrollsAwayAndGoesOnAnotherRecord) {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < 60; ++i) lines.push_back(line("l" + std::to_string(i), i * 4.0, "line " + std::to_string(i)));
    add(record("A", utc(2026, 12, 16, 2), lines));
    add(record("B", utc(2026, 12, 15, 2), lines));
    show(recording());
    EXPECT_FALSE(host->find(Query::id("pinnedBar")));
    host->scrollAt({700, 400}, 600);
    render();
    EXPECT_TRUE(state->pinned.peek());
    ASSERT_TRUE(host->find(Query::id("pinnedBar")));
    // Requests made up to here are dropped, so the one checked below can come from the tap alone.
    requests.clear();
    advance(std::chrono::milliseconds(300));  // the bar has faded in
    render();
    EXPECT_TRUE(host->get(Query::id("toTop")).tap());
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), (Request{PinnedHeader::top, "top", true}));
    host->scrollAt({700, 400}, 600);
    render();
    // Without this the next check would prove nothing, as `pinned` could already be false.
    ASSERT_TRUE(state->pinned.peek());
    state->selection.set("B");
    // Read before the render on purpose: choosing another record must clear the flag at once, not
    // when the column is next built.
    EXPECT_FALSE(state->pinned.peek());
    render();
    EXPECT_FALSE(host->find(Query::id("pinnedBar")));
}

// The scroll view stays while the record changes, and what it holds and the pinned bar show each change.
TEST_F(TranscriptColumnTest, ThePinnedBarAndTheLinesFollowTheRecordInTheScrollViewThatStays) {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < 60; ++i) lines.push_back(line("l" + std::to_string(i), i * 4.0, "line " + std::to_string(i)));
    add(record("A", utc(2026, 12, 16, 2), lines));
    show(recording());
    host->scrollAt({700, 400}, 600);
    render();
    ASSERT_TRUE(state->pinned.peek());
    const ui::Node* scroll = &host->get(Query::id("transcript.A")).node();
    // After the scroll not every row need be in the tree, so the test looks for the first line the
    // host can find and edits that one.
    std::string shownLine;
    for (const auto& l : lines)
        if (host->find(Query::id(l.id.str()))) {
            shownLine = l.id.str();
            break;
        }
    ASSERT_FALSE(shownLine.empty());
    const ui::Node* bar = &host->get(Query::id("pinnedBar")).node();
    // l60 goes on from the others at 60 * 4 = 240 seconds. The bar shows nothing of it, so its
    // node must stay the same.
    store().append(line("l60", 240, "line 60"), "A");
    render();
    EXPECT_EQ(&host->get(Query::id("pinnedBar")).node(), bar) << "a line added leaves the bar as it was";
    store().rename("A", "Roadmap review");
    render();
    EXPECT_FALSE(host->get(Query::id("pinnedBar")).findAll(Query::text("Roadmap review")).empty());
    store().setTranslation("A", shownLine, "路线图");
    render();
    EXPECT_FALSE(host->get(Query::id(shownLine)).findAll(Query::text("路线图")).empty());
    EXPECT_EQ(&host->get(Query::id("transcript.A")).node(), scroll);
}

TEST_F(TranscriptColumnTest, LabelsAndTextByViewMode) {
    // With voices off, the other side's lines carry one common label instead of speaker numbers.
    model->settings().speakerVoices.set(false);
    add(record("A", utc(2026, 12, 16, 2),
               {line("t", 1, "hello", "你好"), line("m", 2, "我说", std::nullopt, "me"), line("u", 3, "untranslated")}));
    show();
    struct Case {
        const char* view;
        std::vector<std::string> translated;  // texts of the translated line
        double srcSize;
    };
    // The source is set at 13 beside its translation and at 15 when alone. A size of 0 means that
    // the view shows no source for the translated line, so there is no size to check.
    const Case cases[] = {{"both", {"对方", "hello", "你好"}, 13}, {"src", {"对方", "hello"}, 15}, {"dst", {"对方", "你好"}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        state->view.set(c.view);
        render();
        auto row = host->get(Query::id("t"));
        std::vector<std::string> texts = row.texts();
        texts.erase(texts.begin());  // the time
        EXPECT_EQ(texts, c.translated);
        if (c.srcSize > 0) {
            EXPECT_EQ(row.get(Query::id("src")).font()->size, c.srcSize);
        }
        // This holds in the "dst" view too: a line without a translation falls back to its source
        // at full size.
        EXPECT_EQ(host->get(Query::id("u")).get(Query::id("src")).font()->size, 15) << "nothing awaited: the source in full";
        EXPECT_EQ(host->get(Query::id("m")).get(Query::id("who")).text(), "你");
    }
}

TEST_F(TranscriptColumnTest, AssignMenuListsVoicesBySpeakerNumberAndMarksTheLinesVoice) {
    std::vector<TranscriptLine> lines;
    // Voice 7 speaks first, so it is speaker 1; voice 2 is speaker 2.
    for (int i = 0; i < 6; ++i) lines.push_back(line("a" + std::to_string(i), i, "A substantive sentence number " + std::to_string(i), std::nullopt, "them", 7));
    for (int i = 0; i < 6; ++i) lines.push_back(line("b" + std::to_string(i), 10 + i, "Another substantive sentence " + std::to_string(i), std::nullopt, "them", 2));
    add(record("A", utc(2026, 12, 16, 2), lines));
    model->settings().speakerVoices.set(true);
    const auto s = *store().session("A");
    const auto voices = SpeakerLabels::voiceNumbers(s.lines);
    ASSERT_EQ(voices.size(), 2u);
    std::vector<std::string> titles;
    // lines[7] is b1, after a0 to a5 and b0, and belongs to voice 2, so the tick is on speaker 2.
    // The title has the speaker number, while the identifier keeps the voice stored in the line.
    for (const auto& item : view().assignMenu(s, s.lines[7], voices)) titles.push_back(item.title + "/" + item.identifier);
    EXPECT_EQ(titles, (std::vector<std::string>{"说话人 1/7", "说话人 2 ✓/2"}));
    show();
    ASSERT_TRUE(host->get(Query::id("b1")).rightClick());
    // Speaker 1 must be turned back into voice 7. Storing the number shown in the title would put
    // the line on voice 1.
    ASSERT_TRUE(host->chooseMenuItem("说话人 1"));
    EXPECT_EQ(store().session("A")->lines[7].voice, 7);
}

}  // namespace
}  // namespace ondrel::mainwindow_test
