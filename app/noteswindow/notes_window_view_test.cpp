/*
 * Checks the notes window and the conversation view at two levels. Static functions of the view
 * are fed plain values in tables: status text, search, catch-up counts, captions, rows. The rest
 * runs a real app model through the fixture, puts the view in a host of a given size, taps or
 * scrolls it, and reads back the elements, the view's state and the resize requests. Window state
 * lives behind a shared pointer, so the copy inside the host and the copy held by a test see the
 * same values. Time moves only by advance(), and work queued by a render is drained with
 * runUntilIdle().
 */
#include "app/noteswindow/notes_window_view.h"

#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/od.h"
#include "app/notes/notes_engine.h"
#include "app/notes/notes_test_support.h"
#include "app/records/transcript_export.h"
#include "platform/text/localization.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using Command = NotesWindowCommands::Command;
using Layout = NotesWindowCommands::Layout;
using notes_test::pointsTopic;
using ui::Query;
using Width = std::pair<double, std::optional<double>>;

// Without a translation dst stays nullopt, which differs from an empty string. The speaker
// defaults to the other side; rows marked as the user's own need "me".
TranscriptLine textLine(std::string id, double t, std::string src, std::optional<std::string> dst = std::nullopt,
                        std::string speaker = "them") {
    TranscriptLine l;
    l.id = std::move(id);
    l.t = t;
    l.speaker = speaker;
    l.src = std::move(src);
    l.dst = std::move(dst);
    return l;
}

// Small stand-ins of the notes views the window hosts.
NotesWindowHosts standIns() {
    NotesWindowHosts h;
    h.notesContent = [](const NotesWindowHosts::NotesContent& c) {
        return ui::Text("notes content " + std::to_string(c.notes.topics.size())).id("notesContent");
    };
    h.transcriptList = [](const NotesWindowHosts::TranscriptList& l) {
        return ui::Text("transcript of " + std::to_string(l.lines.size())).id("transcriptList");
    };
    h.generating = [](int heard) { return ui::Text("generating " + std::to_string(heard)).id("generating"); };
    h.listening = [](int heard) { return ui::Text("listening " + std::to_string(heard)).id("listening"); };
    h.endingStrip = [](const MeetingEndWatch::Pending&, bool compact) {
        return ui::Text(compact ? "ending compact" : "ending").id("endingStrip");
    };
    return h;
}

// Keeps one state object and a log of resize requests beside the model of the base fixture.
// Nothing here resizes a host: a test that wants the new size sets the state's width or builds
// another host itself.
class NotesViewTest : public coordinator_test::AppModelTest {
protected:
    // Creates the model and the state on first use and reuses them afterwards, so two calls give
    // views over the same state. A test that needs fresh flags resets `state` before calling. The
    // view's callback captures the fixture, so the view must not outlive the test.
    NotesWindowView view() {
        AppModel& m = model ? *model : make();
        if (!state) state = std::make_shared<NotesWindowState>();
        return NotesWindowView{m, m.notes(), *m.store(), m.settings(), state,
                               [this](double w, std::optional<double> h) { widths.emplace_back(w, h); },
                               std::make_shared<const NotesWindowHosts>(standIns())};
    }
    // A live record with `n` lines.
    Session liveWith(int n) {
        // Needs a model, so view() or make() has to come first. Lines are spaced 10 s apart from
        // 0, and their ids restart at l0 in each record. The session is read again at the end
        // because `s` was taken before the lines were appended.
        Session s = model->store()->begin();
        for (int i = 0; i < n; ++i) model->store()->append(textLine("l" + std::to_string(i), i * 10.0, "line " + std::to_string(i)));
        return *model->store()->session(s.id);
    }
    std::shared_ptr<NotesWindowState> state;
    // Resize requests in call order as width and optional height; nullopt means that the view
    // asked for a width alone.
    std::vector<Width> widths;
};

TEST(NotesWindowStatus, StatusLineTable) {
    // A fixed instant stands in for the current time, so the ages in the table are exact and do
    // not depend on when the test runs.
    const auto now = platform::runtime::Date{} + std::chrono::hours(1000);
    // Marks a row without notes. The value is far beyond the ages used in the table, and it leaves
    // updatedAt unset instead of producing a very old date.
    constexpr int kNoNotes = 1 << 30;
    struct Case {
        bool live;
        int heard;
        double elapsed;
        const char* header;  // the shown record's, none when null
        int age;             // of the notes, seconds
        bool updating;
        const char* text;
    };
    // While live, the text shows elapsed time and ignores the age of the notes: 3725 s is 1 h, 2
    // min and 5 s, hence 1:02:05, while 62 s has no hour part. Otherwise the age decides: below 10
    // s, a negative one included, reads as just updated, 10 to 59 counts seconds, and from 60
    // whole minutes are rounded down, so 119 gives 1. An update in progress drops the age.
    const Case cases[] = {
        {true, 0, 8, nullptr, 30, false, "正在听 · 00:08"},
        {true, 3, 62, nullptr, 30, false, "正在记录 · 01:02 · 3 句"},
        {true, 3, 3725, nullptr, kNoNotes, false, "正在记录 · 1:02:05 · 3 句"},
        {false, 0, 0, nullptr, kNoNotes, false, "没有在记录"},
        {false, 0, 0, "H", -5, false, "已结束 · H · 刚刚更新"},
        {false, 0, 0, "H", 9, false, "已结束 · H · 刚刚更新"},
        {false, 0, 0, "H", 10, false, "已结束 · H · 10 秒前更新"},
        {false, 0, 0, "H", 59, false, "已结束 · H · 59 秒前更新"},
        {false, 0, 0, "H", 60, false, "已结束 · H · 1 分钟前更新"},
        {false, 0, 0, "H", 119, false, "已结束 · H · 1 分钟前更新"},
        {false, 0, 0, nullptr, 119, false, "没有在记录 · 1 分钟前更新"},
        {false, 0, 0, "H", 119, true, "已结束 · H"},
    };
    for (const Case& c : cases) {
        NotesWindowView::Status s;
        s.live = c.live;
        s.heard = c.heard;
        s.elapsed = c.elapsed;
        if (c.header) s.shownHeader = c.header;
        // An age of -5 puts the update five seconds after `now`, which covers clocks that disagree
        // slightly.
        if (c.age != kNoNotes) s.updatedAt = now - std::chrono::seconds(c.age);
        s.updating = c.updating;
        s.now = now;
        EXPECT_EQ(NotesWindowView::statusLine(s), c.text);
    }
}

TEST(NotesWindowItems, PointsAreTimedByTheirPointTimesElseByTheTopicsStart) {
    MeetingNotes notes;
    // The four topics cover full, short, empty and absent point times. A point without its own
    // time takes its topic's start: d and e count as 100 and f as 400.
    notes.topics = {pointsTopic(100, "long", {"a", "b"}, std::vector<std::optional<double>>{50, 300}),
                    pointsTopic(100, "short", {"c", "d"}, std::vector<std::optional<double>>{50}),
                    pointsTopic(100, "holes", {"e"}, std::vector<std::optional<double>>{std::nullopt}),
                    pointsTopic(400, "missing", {"f"})};
    // At 60 only the points timed 50 are in, although their topics start at 100, so a point can be
    // included before its own title.
    EXPECT_EQ(NotesWindowView::items(notes, 60), (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(NotesWindowView::items(notes, 101), (std::set<std::string>{"a", "c", "d", "e", "long", "short", "holes"}));
    // No time limit: four titles and the six points a to f make ten.
    EXPECT_EQ(NotesWindowView::items(notes, INFINITY).size(), 10u);
}

TEST(NotesWindowSearch, TermsWidenByNameAndHeardForms) {
    // The terms cover a name with two heard forms, a name with an empty form, an entry with only
    // blanks, and a second entry under the same name. The blank ones must add nothing, since an
    // empty string is contained in every query.
    std::vector<NoteTerm> terms{{"Kubernetes", "", {"酷伯内蒂斯", "cube net ease"}},
                                {"Dora", "", {"多拉", ""}},
                                {"", "", {"   "}},
                                {"Kubernetes", "", {"k8s"}}};
    struct Case {
        std::string query;
        std::vector<std::string> terms;
    };
    // The query is trimmed and comes first. Containment is tried in both directions without regard
    // to case: "kube" lies inside the name, while "KUBERNETES CLUSTER" contains it. A hit brings
    // in the name and its heard forms once each, so both Kubernetes entries merge and k8s follows
    // the first entry's forms. For 多拉 the form equals the query and is not listed again.
    const Case cases[] = {
        {"   \t", {}},
        {"  kube ", {"kube", "Kubernetes", "酷伯内蒂斯", "cube net ease", "k8s"}},
        {"KUBERNETES CLUSTER", {"KUBERNETES CLUSTER", "Kubernetes", "酷伯内蒂斯", "cube net ease", "k8s"}},
        {"多拉", {"多拉", "Dora"}},
        {"ｄｏｒａ", {"ｄｏｒａ"}},  // full width is not folded
        {"net", {"net", "Kubernetes", "酷伯内蒂斯", "cube net ease", "k8s"}},
        {"x", {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(NotesWindowView::searchTerms(c.query, terms), c.terms);
    }
}

TEST(NotesWindowSearch, LinesMatchOnTheirSourceOrTranslation) {
    std::vector<TranscriptLine> lines{textLine("1", 0, "We deploy on kubernetes"),
                                      textLine("2", 1, "没有", "Kubernetes again"), textLine("3", 2, "nothing here"),
                                      textLine("4", 3, "", std::nullopt)};
    EXPECT_EQ(NotesWindowView::matches({"KUBERNETES"}, lines), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(NotesWindowView::matches({"here", "again"}, lines), (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(NotesWindowView::matches({}, lines).empty());
    EXPECT_TRUE(NotesWindowView::matches({""}, lines).empty()) << "an empty term matches no line";
    EXPECT_EQ(NotesWindowView::currentIndex(5, 2), 1) << "past the end: the last match";
    // With no matches the index stays at 0 rather than becoming -1, so a caller still has to check
    // for an empty result before using it.
    EXPECT_EQ(NotesWindowView::currentIndex(3, 0), 0);
}

TEST(NotesWindowCatchUp, AddedCountAndLabel) {
    MeetingNotes notes;
    notes.topics = {pointsTopic(0, "old", {"p1", "p2", "new point"}), pointsTopic(60, "fresh", {"x", "y", "z"})};
    // Titles and points share one set of seen strings, so an item is recognised by its text alone.
    const std::set<std::string> seen{"old", "p1", "p2"};
    auto added = NotesWindowView::added(notes, seen);
    ASSERT_EQ(added.size(), 2u);
    // An old topic with something new is kept, but only its unseen points are listed.
    EXPECT_EQ(added[0].second, (std::vector<std::string>{"new point"}));
    // One title is unseen, "fresh". The points are one from "old" and three from "fresh", which
    // makes four.
    EXPECT_EQ(NotesWindowView::addedCount(added, seen), (std::pair<int, int>{1, 4}));
    // The flag picks the separator between the two parts, 、 or a comma. A part whose count is zero
    // is left out, so {0, 0} leaves just the prefix.
    EXPECT_EQ(NotesWindowView::addedLabel({1, 3}, true), "收起后新增 1 个议题、3 条要点");
    EXPECT_EQ(NotesWindowView::addedLabel({1, 3}, false), "收起后新增 1 个议题, 3 条要点");
    EXPECT_EQ(NotesWindowView::addedLabel({0, 1}, true), "收起后新增 1 条要点");
    EXPECT_EQ(NotesWindowView::addedLabel({0, 0}, true), "收起后新增 ");
    // Nothing new: an old topic with every point seen is left out.
    EXPECT_TRUE(NotesWindowView::added(notes, {"old", "p1", "p2", "new point", "fresh", "x", "y", "z"}).empty());
    // A rewritten title is a new topic; its seen points are not repeated.
    MeetingNotes renamed;
    renamed.topics = {pointsTopic(0, "old, renamed", {"p1", "p2"})};
    auto again = NotesWindowView::added(renamed, seen);
    EXPECT_EQ(NotesWindowView::addedCount(again, seen), (std::pair<int, int>{1, 0}));
    // The span runs from the second argument to the first and is rounded down: 59.9 s gives 59
    // seconds and 179 s gives 2 minutes. A negative span, as from 5 to 0, is held at zero.
    EXPECT_EQ(NotesWindowView::span(59.9, 0), "59 秒");
    EXPECT_EQ(NotesWindowView::span(60, 0), "1 分钟");
    EXPECT_EQ(NotesWindowView::span(179, 0), "2 分钟");
    EXPECT_EQ(NotesWindowView::span(0, 5), "0 秒");
}

TEST(NotesWindowProgress, BehindCountsTheLinesPastTheNotesAfterTwoMinutes) {
    std::vector<TranscriptLine> lines;
    for (int i = 1; i <= 55; ++i) lines.push_back(textLine(std::to_string(i), i == 40 ? 600 : i * 10.0, "x"));
    MeetingNotes notes;
    notes.covered = 40;
    EXPECT_EQ(NotesWindowView::lastCovered(notes, lines), 600);
    // The last covered line is at 600, so the delay ends at 600 + 120 = 720. From then on the
    // count is 55 lines minus 40 covered, 15.
    EXPECT_EQ(NotesWindowView::behind(true, &lines, notes, 719.9), 0);
    EXPECT_EQ(NotesWindowView::behind(true, &lines, notes, 720), 15);
    EXPECT_EQ(NotesWindowView::behind(false, &lines, notes, 900), 0);
    EXPECT_EQ(NotesWindowView::behind(true, nullptr, notes, 900), 0);
    // Zero, one past the 55 lines, and a negative count all fall outside the list. They give time
    // 0 and no backlog, even at 9000 s, and must not be used as an index.
    for (int64_t bad : {int64_t(0), int64_t(56), int64_t(-3)}) {
        notes.covered = bad;
        EXPECT_EQ(NotesWindowView::lastCovered(notes, lines), 0);
        EXPECT_EQ(NotesWindowView::behind(true, &lines, notes, 9000), 0);
    }
}

TEST(NotesWindowCaption, PartialShownOnlyForANewSpokenText) {
    std::vector<TranscriptLine> lines{textLine("1", 0, "hello there")};
    EXPECT_FALSE(NotesWindowView::partialShown(false, "new words", lines));
    // Text of only punctuation and spaces has nothing to show.
    EXPECT_FALSE(NotesWindowView::partialShown(true, " …， ", lines));
    // A partial is held back when a stored line contains it, and also when it contains a stored
    // line, as the next check does. This avoids showing the same sentence twice as it is being
    // stored.
    EXPECT_FALSE(NotesWindowView::partialShown(true, "there", lines));
    EXPECT_FALSE(NotesWindowView::partialShown(true, "hello there friend", lines));
    EXPECT_TRUE(NotesWindowView::partialShown(true, "goodbye", lines));
    EXPECT_TRUE(NotesWindowView::partialShown(true, "好", {}));
}

TEST(ConversationRows, SortedByTimeThenTheLiveSentencesTheLastThreeLinesLack) {
    std::vector<TranscriptLine> lines{textLine("5", 5, "five"), textLine("A", 3, "a"), textLine("B", 3, "b", "B!", "me")};
    // The live sentence is passed here with the live flag off, so it adds no row.
    auto rows = ConversationView::rows(lines, false, {"x", "y"}, {});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "A");
    EXPECT_EQ(rows[1].id, "B");
    EXPECT_EQ(rows[2].id, "5");
    EXPECT_TRUE(rows[1].mine);
    EXPECT_EQ(rows[1].primary, "B!");
    EXPECT_EQ(rows[0].primary, "") << "no translation: the bubble draws …";
    std::vector<TranscriptLine> four{textLine("1", 1, "old"), textLine("2", 2, "x"), textLine("3", 3, "y"),
                                     textLine("4", 4, "z")};
    EXPECT_EQ(ConversationView::rows(four, true, {"x", "X!"}, {}).size(), 4u) << "the third-last line holds it";
    // Four stored rows, then the other side's live sentence, then the user's: six in this fixed
    // order.
    auto shown = ConversationView::rows(four, true, {"old", "OLD"}, {"mine", ""});
    ASSERT_EQ(shown.size(), 6u) << "only the fourth-last line holds it";
    EXPECT_TRUE(shown[4].live && !shown[4].mine);
    EXPECT_TRUE(shown[5].live && shown[5].mine);
    // The live source is empty but has a translation. It equals the stored line's empty source, so
    // the sentence counts as already present.
    std::vector<TranscriptLine> blank{textLine("1", 1, "")};
    EXPECT_EQ(ConversationView::rows(blank, true, {"", "partial"}, {}).size(), 1u) << "an empty source equals an empty line";
}

TEST_F(NotesViewTest, CommandsAtTheWidthsAroundTheCompactCard) {
    struct Case {
        Command command;
        double width;
        std::vector<Width> calls;
    };
    // Below 360 the window counts as the compact card. Asking for the card there does nothing, and
    // leaving it also asks for a height, because the card's own is too low for the other layouts.
    // From 360 up, sidebar and wide change only the width. Search needs a resize only from the
    // card, while catch-up asks for 320 by 420 at either width.
    const Case cases[] = {
        {Command::layoutTo(Layout::card), 359, {}},
        {Command::layoutTo(Layout::card), 360, {{320, 230}}},
        {Command::layoutTo(Layout::sidebar), 359, {{460, 760}}},
        {Command::layoutTo(Layout::sidebar), 360, {{460, std::nullopt}}},
        {Command::layoutTo(Layout::wide), 359, {{820, 760}}},
        {Command::layoutTo(Layout::wide), 360, {{820, std::nullopt}}},
        {Command::catchUp(), 359, {{320, 420}}},
        {Command::catchUp(), 360, {{320, 420}}},
        {Command::search(), 359, {{460, 760}}},
        {Command::search(), 360, {}},
    };
    for (const Case& c : cases) {
        // Dropping the state makes view() build a new one, so flags set by one command do not
        // reach the next case. The model is shared by all cases.
        state.reset();
        NotesWindowView v = view();
        widths.clear();
        v.state->width.set(c.width);
        // An arbitrary non-zero mark. It shows whether catch-up starts a new collapse, which
        // overwrites it with 0 as no meeting is running, or keeps the one begun when the card was
        // made.
        v.state->collapsedAt.set(42);
        v.run(c.command);
        EXPECT_EQ(widths, c.calls);
        if (c.command.kind == Command::Kind::catchUp) {
            EXPECT_TRUE(v.state->catchUp.peek());
            EXPECT_EQ(v.state->collapsedAt.peek(), c.width < 360 ? 42 : 0) << "compact: the catch-up window stays";
        }
        if (c.command.kind == Command::Kind::search) {
            EXPECT_EQ(v.state->tab.peek(), "transcript");
        }
    }
}

TEST_F(NotesViewTest, TheShownRecordIsTheLiveOneElseTheEnginesNeverTheNewest) {
    NotesWindowView v = view();
    // Two finished records are made, so that the newest and the one chosen later are different.
    Session first = liveWith(1);
    model->store()->end(std::nullopt, true);
    Session second = liveWith(1);
    model->store()->end(std::nullopt, true);
    ASSERT_TRUE(model->store()->session(first.id));
    EXPECT_FALSE(v.shown()) << "the newest is not the shown record";
    // The engine's choice counts only while nothing is live: the record begun below takes over
    // although the engine still has the first one selected.
    model->notes().show(first.id);
    ASSERT_TRUE(v.shown());
    EXPECT_EQ(v.shown()->id, first.id);
    Session live = model->store()->begin();
    ASSERT_TRUE(v.shown());
    EXPECT_EQ(v.shown()->id, live.id);
    (void)second;
}

TEST_F(NotesViewTest, LayoutFollowsTheWidth) {
    NotesWindowView v = view();
    struct Case {
        double width;
        const char* layout;
        bool tabs, search, caption;
    };
    // Neither stored line contains this text, so it is a new partial that a caption may show.
    model->liveSource.set("spoken");
    liveWith(2);
    // The limits are 360 and 760, each belonging to the larger layout. Tabs and caption exist only
    // in the single pane, and the search field only in the wide layout.
    const Case cases[] = {{359, "compact", false, false, false},
                          {360, "onePane", true, false, true},
                          {759, "onePane", true, false, true},
                          {760, "wide", false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        ui::Host host([v] { return ui::View(v); }, {c.width, 700});
        host.render();  // laid out again at the width it was given
        EXPECT_TRUE(host.find(Query::id(c.layout)));
        EXPECT_EQ(bool(host.find(Query::id("tabs"))), c.tabs);
        EXPECT_EQ(bool(host.find(Query::id("search"))), c.search);
        EXPECT_EQ(bool(host.find(Query::id("caption"))), c.caption);
        // The measured width reaches the state through queued work, so the loop must run before it
        // is read.
        runUntilIdle();
        EXPECT_EQ(v.state->width.peek(), c.width);
    }
}

TEST_F(NotesViewTest, TheEndButtonStopsAtOnceWithoutLinesAndAsksWithThem) {
    NotesWindowView v = view();
    Session s = model->store()->begin();
    model->running.set(true);
    ui::Host host([v] { return ui::View(v); }, {460, 760});
    // The record has no lines yet, so there is nothing to lose and no question is asked. The
    // store's live id is cleared by the tap itself.
    host.get(Query::id("end")).tap();
    EXPECT_FALSE(model->store()->liveID.peek()) << "no lines: ended at once";
    // The first record has ended, so this opens a second one, now with a line. That line is what
    // makes the same button ask first.
    liveWith(1);
    host.render();
    host.get(Query::id("end")).tap();
    host.render();
    EXPECT_TRUE(v.state->confirmEnd.peek());
    EXPECT_TRUE(host.find(Query::text("结束这场会议？")));
    (void)s;
}

TEST_F(NotesViewTest, AConfirmationLeftOpenHidesBetweenMeetingsAndComesBackInTheNext) {
    NotesWindowView v = view();
    liveWith(3);
    ui::Host host([v] { return ui::View(v); }, {460, 760});
    host.get(Query::id("end")).tap();
    host.render();
    ASSERT_TRUE(host.find(Query::text("结束这场会议？")));
    // The meeting ends another way (automatically): the flag stays, hidden while no meeting is live.
    model->store()->end(std::nullopt, true);
    host.render();
    EXPECT_TRUE(v.state->confirmEnd.peek());
    EXPECT_FALSE(host.find(Query::text("结束这场会议？")));
    liveWith(1);
    host.render();
    EXPECT_TRUE(v.state->confirmEnd.peek());
    EXPECT_TRUE(host.find(Query::text("结束这场会议？"))) << "shown again in the next meeting";
    host.get(Query::text("继续记录")).tap();
    EXPECT_FALSE(v.state->confirmEnd.peek());
}

TEST_F(NotesViewTest, TheBadgeHintWaitsHalfASecondOfHover) {
    NotesWindowView v = view();
    // The first hover is broken off at 400 ms, and the following second goes past the moment its
    // hint was due. A hint that appeared now would mean that leaving had not cancelled the wait.
    v.hoverBadge(true);
    advance(400ms);
    v.hoverBadge(false);
    advance(1s);
    EXPECT_FALSE(v.state->badgeHint.peek()) << "left at 0.4 s: no hint";
    v.hoverBadge(true);
    // The second hover counts from zero: 499 ms shows nothing, and one more millisecond completes
    // the half second.
    advance(499ms);
    EXPECT_FALSE(v.state->badgeHint.peek());
    advance(1ms);
    EXPECT_TRUE(v.state->badgeHint.peek());
    v.hoverBadge(false);
    EXPECT_FALSE(v.state->badgeHint.peek()) << "leaving removes it at once";
}

TEST_F(NotesViewTest, TheBadgeSaysWhoSeesThePanel) {
    NotesWindowView v = view();
    model->settings().notesCapturable.set(false);
    ui::Host host([v] { return ui::View(v); }, {460, 760});
    // Looked up anew on each call, so the value read after the tap comes from the view as it is
    // then and not from an element found earlier.
    auto badge = [&] { return host.get(Query::id("capturable")).get(Query::role("button")); };
    EXPECT_EQ(badge().accessibilityLabel(), "共享屏幕时让对方看到");
    EXPECT_EQ(badge().accessibilityValue(), "仅自己可见");
    badge().tap();
    EXPECT_TRUE(model->settings().notesCapturable.peek());
    EXPECT_EQ(badge().accessibilityValue(), "对方可见");
}

TEST_F(NotesViewTest, TheNotesScrollFadesInOverItsTop24Points) {
    make();
    liveWith(2);
    auto hosts = standIns();
    // A plain black block in place of the notes: any grey in the picture comes from the fade
    // alone. At 1200 pt it is taller than the window, so it does scroll.
    hosts.notesContent = [](const NotesWindowHosts::NotesContent&) { return ui::View(ui::Color::black()).frame(400.0, 1200.0); };
    MeetingNotes notes;
    notes.topics = {pointsTopic(0, "First", {})};
    model->notes().notes.set(notes);
    state = std::make_shared<NotesWindowState>();
    NotesWindowView v{*model, model->notes(), *model->store(), model->settings(), state, [](double, std::optional<double>) {},
                      std::make_shared<const NotesWindowHosts>(hosts)};
    ui::Host host([v] { return ui::View(v); }, {460, 760});
    runUntilIdle();
    host.render();
    const ui::Rect scroll = host.get(Query::id("notesScroll")).frame();
    // At scale 1 a point is one pixel, so the frame's coordinates can index the picture directly.
    auto shot = host.snapshot(1);
    auto grey = [&](double dy) { return shot->pixel(int(scroll.midX()), int(scroll.y + dy)).r; };
    // The content starts 16 pt down: faded to a grey there, full black below the band.
    EXPECT_GT(grey(17), 0.15);
    // The fade must get darker on the way down. A linear one over white would leave about 1 -
    // 17/24 = 0.29 grey at 17 pt and 0.04 at 23 pt.
    EXPECT_LT(grey(23), grey(17));
    EXPECT_LT(grey(30), 0.02);
}

TEST_F(NotesViewTest, TheTickMovesTheStatusClockWithoutRebuildingTheTranscriptList) {
    make();
    liveWith(3);
    NotesWindowHosts hosts = standIns();
    hosts.transcriptList = NotesWindowHosts::real(*model).transcriptList;
    state = std::make_shared<NotesWindowState>();
    state->tab.set("transcript");
    NotesWindowView v{*model, model->notes(), *model->store(), model->settings(), state,
                      [](double, std::optional<double>) {}, std::make_shared<const NotesWindowHosts>(hosts)};
    ui::Host host([v] { return ui::View(v); }, {460, 760});
    host.render();
    runUntilIdle();
    host.render();
    EXPECT_NE(host.get(Query::id("status")).text().find("00:00"), std::string::npos);
    ASSERT_TRUE(host.find(Query::containing("line 2")));
    // Taken after two renders with the queue drained between them, so that views kept while the
    // window settles are not counted as kept by the tick.
    const int kept = host.keptViews();
    advance(3s);
    runUntilIdle();
    host.render();
    EXPECT_NE(host.get(Query::id("status")).text().find("00:03"), std::string::npos);
    EXPECT_GT(host.keptViews(), kept) << "the list, its inputs unchanged, was kept as it was";
    // A new line reaches the list at once, not at the next tick.
    model->store()->append(textLine("l3", 30, "line 3"));
    host.render();
    EXPECT_TRUE(host.find(Query::containing("line 3")));
}

TEST_F(NotesViewTest, TheCompactCardsCycle) {
    NotesWindowView v = view();
    liveWith(2);
    MeetingNotes notes;
    notes.topics = {pointsTopic(0, "Budget", {"cut travel"})};
    model->notes().notes.set(notes);
    // The command reads the width from the state. Below 360 the window would already be the card,
    // and neither the resize nor the collapse would happen. The notes must be set before it, so
    // that Budget and its point count as seen.
    v.state->width.set(460);
    v.run(Command::layoutTo(Layout::card));
    EXPECT_EQ(widths, (std::vector<Width>{{320, 230}}));
    // The callback only logs the request, so the state is given the new width by hand to match the
    // host built next.
    v.state->width.set(320);
    ui::Host host([v] { return ui::View(v); }, {320, 230});
    EXPECT_EQ(host.get(Query::id("cardTitle")).text(), "Budget");
    EXPECT_EQ(host.get(Query::id("lastPoint")).text(), "cut travel");
    EXPECT_EQ(host.get(Query::id("sinceCollapse")).text(), "收起 0 秒 · 还在讲这个");
    // New notes arrive.
    notes.topics.push_back(pointsTopic(120, "Hiring", {"two engineers", "one designer", "start in May"}));
    model->notes().notes.set(notes);
    host.render();
    // Unseen items replace the last point on the card. Hiring is a new topic with three points,
    // and Budget is not counted again.
    EXPECT_FALSE(host.find(Query::id("lastPoint")));
    EXPECT_TRUE(host.find(Query::text("收起后新增 1 个议题、3 条要点")));
    widths.clear();
    host.get(Query::id("catchUp")).tap();
    EXPECT_TRUE(v.state->catchUp.peek());
    EXPECT_EQ(widths, (std::vector<Width>{{320, 420}}));
    host.render();
    EXPECT_TRUE(host.find(Query::text("two engineers；one designer；start in May")));
    widths.clear();
    // Confirming closes the catch-up, adds the current items to the seen set and asks for the
    // small card again, 230 high instead of 420.
    host.get(Query::text("看过了")).tap();
    EXPECT_FALSE(v.state->catchUp.peek());
    EXPECT_EQ(v.state->seenItems.peek().count("Hiring"), 1u);
    EXPECT_EQ(widths, (std::vector<Width>{{320, 230}}));
    host.render();
    EXPECT_EQ(host.get(Query::id("cardTitle")).text(), "Hiring");
}

TEST_F(NotesViewTest, TheNotesFollowTheCurrentTopicUnlessTheUserScrolledInTheLast20Seconds) {
    make();
    liveWith(2);
    std::optional<platform::runtime::Date> wheel;
    int installs = 0;
    auto hosts = standIns();
    // Topic cards tall enough to scroll, with the anchors the real notes content gives them.
    hosts.notesContent = [](const NotesWindowHosts::NotesContent& c) {
        // Cards are 600 pt high, so the topic at index n starts 600 × n below the top of the
        // content. That offset lets the position checks tell a scrolled list from one at rest.
        std::vector<ui::View> cards;
        for (const auto& t : c.notes.topics) cards.push_back(ui::Text(t.title).frame(400.0, 600.0).id("topic-" + t.id()));
        return ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(cards));
    };
    // Counts installations; the checks expect exactly one after several renders. The last wheel
    // time is read through a reference, so changing `wheel` later steers the running view.
    hosts.installUserScroll = [&] { ++installs; };
    hosts.userScrollLast = [&] { return wheel; };
    // The run loop's date is the clock that advance() moves, so the times stored in the notes and
    // the wheel stay consistent with the simulated time.
    auto clock = [] { return platform::runtime::RunLoop::main().date(); };
    MeetingNotes notes;
    notes.topics = {pointsTopic(0, "First", {}), pointsTopic(60, "Second", {})};
    notes.updatedAt = clock();
    model->notes().notes.set(notes);
    state = std::make_shared<NotesWindowState>();
    state->width.set(460);
    NotesWindowView v{*model, model->notes(), *model->store(), model->settings(), state, [](double, std::optional<double>) {},
                      std::make_shared<const NotesWindowHosts>(hosts)};
    ui::Host host([v] { return ui::View(v); }, {460, 760});
    runUntilIdle();
    host.render();
    // Where a topic's card starts in the window.
    auto y = [&](const std::string& title) {
        for (const auto& t : model->notes().notes.peek().topics)
            if (t.title == title) return host.get(Query::id("topic-" + t.id())).frame().y;
        return -1.0;
    };
    const double first = y("Second");
    EXPECT_EQ(installs, 1);
    // At rest Second would start at least 600 pt down, so a position under 400 proves that the
    // list was scrolled.
    EXPECT_LT(first, 400) << "shown at first during a meeting: the last topic at the top";

    // The user scrolls back up: the wheel event came just before the scroll.
    wheel = clock();
    advance(100ms);
    // The distance exceeds both cards together, so the list goes back to its start and Second
    // moves down again.
    host.scrollAt({200, 600}, -2000);
    runUntilIdle();
    host.render();
    EXPECT_GT(y("Second"), first + 100);
    // Date::min() is the value before any user scroll. The time is kept to show at the end that a
    // program scroll leaves it alone.
    const auto scrolledAt = state->notesScrolledAt.peek();
    EXPECT_NE(scrolledAt, platform::runtime::Date::min()) << "0.1 s after the wheel: the user's";

    // A new version 5 s later leaves the user's place alone.
    advance(5s);
    notes.topics.push_back(pointsTopic(120, "Third", {}));
    notes.updatedAt = clock();
    model->notes().notes.set(notes);
    runUntilIdle();
    host.render();
    advance(1s);
    host.render();
    // Third starts 1200 pt into the content, so it lies below the 760 pt window as long as the
    // list has stayed at the top.
    EXPECT_GT(y("Third"), 760) << "scrolled by the user 5 s ago";

    // 21 s after the user's scroll the next version brings the current topic up, animated.
    advance(16s);
    // The clock has moved 5 + 1 + 16 = 22 s since the user's scroll, which is past the 20 s for
    // which their place is kept.
    notes.topics.push_back(pointsTopic(180, "Fourth", {}));
    notes.updatedAt = clock();
    model->notes().notes.set(notes);
    runUntilIdle();
    host.render();
    // Lets the scroll animation finish; a frame read earlier could be anywhere on the way.
    advance(1s);
    runUntilIdle();
    host.render();
    EXPECT_LT(y("Fourth"), 400);
    // A scroll 0.6 s after the last wheel event is the program's, not the user's.
    wheel = clock() - 600ms;
    // A wheel event 0.1 s before a scroll made it the user's, and 0.6 s is too long, so the
    // recorded time must stay as it was.
    host.scrollAt({200, 600}, -300);
    runUntilIdle();
    EXPECT_EQ(state->notesScrolledAt.peek(), scrolledAt);
}

TEST_F(NotesViewTest, TheBannerAgainstTheServiceLine) {
    using St = NotesEngine::State;
    using Tone = StatusLine::Tone;
    using Reason = AICheck::Reason;
    struct Case {
        St state;
        bool live;
        std::optional<Reason> firstFailed;  // of the AI check
        bool localNetworkDenied;
        bool translationBad;
        std::optional<Tone> tone;  // none: no banner
        std::string text;          // with %@ for the service's label
        std::string action;
    };
    // The unreachable banner follows the AI check, not the engine: with the engine updating and
    // the first failure unreachable it shows, with the engine unreachable and no failed check it
    // does not. Only the invalid key shows without a meeting, and it outranks a failing
    // translation. Missing local network permission asks the user to act when the service is
    // unreachable; with an idle engine it hides the translation banner as well.
    const std::vector<Case> cases{
        {St::updating, true, Reason::unreachable, false, false, Tone::waiting, "字幕和纪要等 %@ 恢复 · 连上后自动继续", ""},
        {St::unreachable, true, Reason::unreachable, true, false, Tone::needsYou, "连不上 %@ · 缺本地网络权限", "去开启"},
        {St::unreachable, false, Reason::unreachable, false, false, std::nullopt, "", ""},
        {St::unreachable, true, Reason::invalidKey, false, false, std::nullopt, "", ""},
        {St::unreachable, true, std::nullopt, false, false, std::nullopt, "", ""},
        {St::invalidKey, false, std::nullopt, false, false, Tone::needsYou, "key 失效了 · 纪要等新的 key", "换 key"},
        {St::rateLimited, true, std::nullopt, false, false, Tone::waiting, "%@ 很忙 · 纪要稍后补上，字幕照常", ""},
        {St::rateLimited, false, std::nullopt, false, false, std::nullopt, "", ""},
        {St::failed, true, std::nullopt, false, false, Tone::info, "这轮纪要没写好 · 下轮自动补上", ""},
        {St::failed, false, std::nullopt, false, false, std::nullopt, "", ""},
        {St::idle, true, std::nullopt, false, true, Tone::waiting, "译文等 %@ 恢复 · 字幕先显示原文", ""},
        {St::unreachable, true, Reason::unreachable, false, true, Tone::waiting, "译文和纪要等 %@ 恢复 · 字幕先显示原文", ""},
        {St::updating, true, Reason::invalidKey, false, true, Tone::waiting, "译文等 %@ 恢复 · 字幕先显示原文", ""},
        {St::idle, false, std::nullopt, false, true, std::nullopt, "", ""},
        {St::invalidKey, true, std::nullopt, false, true, Tone::needsYou, "key 失效了 · 纪要等新的 key", "换 key"},
        {St::idle, true, std::nullopt, true, true, std::nullopt, "", ""},
        {St::idle, true, std::nullopt, true, false, std::nullopt, "", ""},
    };
    NotesWindowView v = view();
    // The service's name comes from the view itself, so the expected texts hold for whatever
    // service the fixture has configured.
    const std::string label = v.serviceLabel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + (c.live ? " live" : " not live"));
        // The store is touched only when the row differs from the current state, so consecutive
        // live rows share one record.
        if (c.live && !model->store()->liveID.peek()) model->store()->begin();
        if (!c.live && model->store()->liveID.peek()) model->store()->end(std::nullopt, true);
        AICheck check;
        if (c.firstFailed) {
            // A later step always fails as unreachable too. In the rows where the first failure is
            // an invalid key, a view that looked at the later failure would wrongly announce an
            // unreachable service.
            check.set(AICheck::StepID::reach, AICheck::State::fail(*c.firstFailed));
            check.set(AICheck::StepID::key, AICheck::State::fail(Reason::unreachable));
        }
        check.localNetworkDenied = c.localNetworkDenied;
        model->dora()->aiCheck.set(check);
        model->translationHealth.set(TranslationHealth{c.translationBad, c.translationBad});
        model->notes().state.set(c.state);
        auto line = v.bannerLine();
        ASSERT_EQ(line.has_value(), c.tone.has_value());
        // For a row without a banner its absence is the whole expectation, and there is no line to
        // compare.
        if (!line) continue;
        EXPECT_EQ(line->tone, *c.tone);
        EXPECT_EQ(line->text, platform::text::interpolate(c.text, {label}));
        EXPECT_EQ(line->action ? line->action->title : "", c.action);
    }
}

TEST_F(NotesViewTest, TheFinishedMeetingsHeadline) {
    NotesWindowView v = view();
    EXPECT_EQ(v.endedText(), "现在没有在记录");
    Session s = liveWith(2);
    model->store()->end(std::nullopt, true);
    model->notes().show(s.id);
    EXPECT_EQ(v.endedText(), "会议已结束，文字记录已保存");
    MeetingNotes notes;
    notes.topics = {pointsTopic(0, "Budget", {})};
    model->notes().notes.set(notes);
    // Only the beginning is compared, since rfind with position 0 can match nowhere else. What
    // follows the separator is left open.
    EXPECT_EQ(v.endedText().rfind("会议已结束，完整版纪要已整理好 · ", 0), 0u) << "topics without a summary count";
    // The engine's state outranks the notes at hand: without a key the same topic no longer counts
    // as complete notes, and an update in progress announces itself.
    model->notes().state.set(NotesEngine::State::noKey);
    EXPECT_EQ(v.endedText(), "会议已结束，文字记录已保存");
    model->notes().state.set(NotesEngine::State::updating);
    EXPECT_EQ(v.endedText(), "会议已结束，正在整理完整版纪要…");
}

TEST_F(NotesViewTest, TheConversationsHeaderAndEmptyStates) {
    make();
    auto hosts = std::make_shared<const NotesWindowHosts>(standIns());
    ConversationView c{*model, hosts};
    ui::Host host([c] { return ui::View(c); }, {460, 760});
    EXPECT_EQ(host.get(Query::id("empty")).text(), "开始同传后，对话会显示在这里");
    EXPECT_FALSE(host.find(Query::id("liveDot")));
    EXPECT_FALSE(host.find(Query::id("stop")));
    // An open record without lines, so the empty state remains but its text changes from an
    // invitation to start into waiting for speech.
    liveWith(0);
    model->running.set(true);
    model->interpreter().phase.set(Interpreter::Phase::reconnecting());
    host.render();
    EXPECT_EQ(host.get(Query::id("empty")).text(), "等对方开口…");
    EXPECT_EQ(host.get(Query::id("liveDot")).fill(), OD::warn) << "not live yet";
    model->interpreter().phase.set(Interpreter::Phase::live());
    host.render();
    EXPECT_EQ(host.get(Query::id("liveDot")).fill(), OD::live);
    // Source and translation of the sentence being spoken. Nothing is stored yet, but a row is
    // drawn from it and the empty state has to go.
    model->interpreter().liveThem.set({"hello", "你好"});
    host.render();
    EXPECT_FALSE(host.find(Query::id("empty"))) << "a sentence being spoken is no empty state";
    EXPECT_TRUE(host.find(Query::text("你好")));
    model->running.set(false);
}

TEST_F(NotesViewTest, TheConversationsStopButtonEndsThroughTheCoordinatorsQuestion) {
    struct Case {
        const char* name;
        int lines;
        std::optional<int> answer;  // the button pressed in the question, none when no question comes
        bool ended;
    };
    // The answer is the index of the pressed button: 0 ends the meeting and 1 keeps recording.
    // Without lines no question may appear.
    const Case cases[] = {{"no lines: ended at once", 0, std::nullopt, true},
                          {"lines, the user keeps recording", 2, 1, false},
                          {"lines, the user ends", 2, 0, true}};
    make();
    auto hosts = std::make_shared<const NotesWindowHosts>(standIns());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startLive();
        for (int i = 0; i < c.lines; ++i) model->store()->append(textLine("s" + std::to_string(i), i, "hi"));
        ConversationView view{*model, hosts};
        ui::Host host([view] { return ui::View(view); }, {460, 760});
        // In these tests `ui->` is the fixture's member, while `ui::` is the namespace alias from
        // the top: lookup before `::` skips variables. The list is emptied so that the count below
        // belongs to this case alone.
        ui->alerts.clear();
        if (c.answer) ui->alertResponses = {*c.answer};
        auto stop = host.get(Query::id("stop"));
        EXPECT_EQ(stop.tooltip(), "结束同传");
        ASSERT_TRUE(stop.tap());
        runUntilIdle();
        ASSERT_EQ(ui->alerts.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(ui->alerts[0].messageText, "结束这场会议？");
        }
        EXPECT_EQ(!model->store()->liveID.peek(), c.ended);
        // The case that keeps recording leaves a live record behind. It is stopped here so that
        // the next round starts without one.
        if (!c.ended) model->stop(std::nullopt);
        runUntilIdle();
    }
}

TEST_F(NotesViewTest, TheConversationScrollsToTheEndOnNewLinesAndNewLiveTranslations) {
    make();
    liveWith(40);
    model->running.set(true);
    auto hosts = std::make_shared<const NotesWindowHosts>(standIns());
    ConversationView view{*model, hosts};
    ui::Host host([view] { return ui::View(view); }, {460, 400});
    host.render();
    // Renders first, then looks for the marker after the last row. It must lie wholly inside the
    // 400 pt window, with half a point for rounding, and at least 40 pt down.
    auto atEnd = [&] {
        host.render();
        auto end = host.find(Query::id("end"));
        return end && end->frame().maxY() <= 400.5 && end->frame().y >= 40;
    };
    EXPECT_FALSE(atEnd()) << "not on first showing";
    model->store()->append(textLine("new", 500, "the newest"));
    host.render();
    // The scroll is still under way here, which is how an animated one is told from a jump. The
    // second that follows completes it.
    EXPECT_EQ(host.runningScrolls(), 1u) << "animated";
    advance(1s);  // the default animation
    runUntilIdle();
    EXPECT_TRUE(atEnd()) << "a new stored line";

    host.scrollAt({230, 200}, -2000);
    ASSERT_FALSE(atEnd());
    // Scrolled away from the end, the list must stay put while only the source text grows. The
    // translation set next brings it back without any advance(), so that scroll cannot be an
    // animation.
    model->interpreter().liveThem.set({"spoken", ""});
    EXPECT_FALSE(atEnd()) << "a change of the live source text alone";
    model->interpreter().liveThem.set({"spoken", "说的话"});
    host.render();
    EXPECT_TRUE(atEnd()) << "a new live translation, without animation";
    model->running.set(false);
}

// Renders of the three layouts and the conversation, with the real notes views, into the folder named by
// ONDREL_RENDER_DIR (to be looked at; nothing is compared).
TEST_F(NotesViewTest, RendersOfTheLayoutsAndTheConversation) {
    const char* dir = std::getenv("ONDREL_RENDER_DIR");
    if (!dir) GTEST_SKIP() << "ONDREL_RENDER_DIR not set";
    make();
    // Chinese and English alternate, so both scripts show up in the pictures as source text.
    const char* said[] = {"我们先看一下上线时间。", "The test environment restarts every afternoon.", "那回归测试就跑不完了。",
                          "Then we move the launch by two weeks.", "预算维持二十万元。", "I will send the plan on Wednesday."};
    Session s = model->store()->begin();
    // Even entries are the user's Chinese lines and odd ones the other side's English lines, 25 s
    // apart, so the last is at 125 s. Every line has a translation.
    for (int i = 0; i < 6; ++i)
        model->store()->append(textLine("r" + std::to_string(i), i * 25.0, said[i], i % 2 ? "译文：" + std::string(said[i]) : "Translated line",
                                        i % 2 ? "them" : "me"));
    model->running.set(true);
    model->notes().notes.set(notes_test::launchLiveNotes());
    auto hosts = std::make_shared<const NotesWindowHosts>(NotesWindowHosts::real(*model));
    state = std::make_shared<NotesWindowState>();
    NotesWindowView v{*model, model->notes(), *model->store(), model->settings(), state, [](double, std::optional<double>) {}, hosts};
    // One size per layout: 320 is below the compact limit of 360, 460 gives the single pane and
    // 820 is past the 760 of the wide layout. The card uses the catch-up height.
    const std::pair<const char*, ui::Size> layouts[] = {{"card", {320, 420}}, {"sidebar", {460, 760}}, {"wide", {820, 760}}};
    for (const auto& [name, size] : layouts) {
        ui::Host host([v] { return ui::View(v).background(ui::Color::whiteColor()); }, size);
        host.render();
        runUntilIdle();
        // Written at scale 2, so the 320 by 420 card becomes 640 by 840 pixels. The folder must
        // already be writable, or the expectation fails.
        EXPECT_TRUE(host.writePng(std::string(dir) + "/notes-window-" + name + "@2x.png", 2));
    }
    ConversationView c{*model, hosts, "conversation"};
    ui::Host host([c] { return ui::View(c); }, {460, 760});
    host.render();
    EXPECT_TRUE(host.writePng(std::string(dir) + "/conversation@2x.png", 2));
    model->running.set(false);
    (void)s;
}

}  // namespace
}  // namespace ondrel
