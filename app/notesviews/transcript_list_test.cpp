/*
 * Checks the transcript list at two levels. The plain tests call `items`, `target`, `nearby` and
 * `highlighted` on a bare list and compare values; one of them also renders the list to see it
 * wrap. The fixture tests render it in a `Host` on a controlled main loop: a test changes `list`,
 * calls `settle` so that builds, timers and queued scrolls run out, then reads texts, frames and
 * scroll distance. Since the host builds its view from `list` anew, a change before `settle` acts
 * as a new input to the same running view, while `show` starts over with a new host.
 */
#include "app/notesviews/transcript_list.h"

#include <gtest/gtest.h>

#include "app/live/palette.h"
#include "app/notesviews/notes_views_test_support.h"
#include "app/notesviews/transcript_paragraphs.h"
#include "app/records/test_support.h"
#include "app/speakers/speaker_tags.h"
#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using notesviews_test::topic;
using records_test::line;
using ui::Host;
using ui::Query;
using ui::View;
using Item = TranscriptListView::Item;

// "h:<title>@<start>/<gap>" for a header, "p:<ids>/<label>" for a paragraph.
std::vector<std::string> describe(const std::vector<Item>& items) {
    // The start is cut to whole seconds, so 125.5 would print as 125; exact starts are checked
    // through `id()` instead. The lines of a paragraph are joined without a separator, so "p:ab"
    // means lines a and b in one paragraph.
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (auto* h = std::get_if<TranscriptListView::Header>(&item.value)) {
            out.push_back("h:" + h->title + "@" + std::to_string(int(h->start)) + (h->gap ? "/gap" : ""));
        } else {
            const auto& p = std::get<TranscriptListView::Paragraph>(item.value);
            std::string s = "p:";
            for (const auto& l : p.lines) s += l.id;
            out.push_back(s + (p.label ? "/label" : ""));
        }
    }
    return out;
}

// Works on `items()` alone, without a host. A topic holds the lines from its start up to the start
// of the next topic in list order, and the first topic also takes what came earlier, as line a at
// -2. A header has its gap once an earlier group has put out rows: a topic without lines does not
// count, an untitled group with lines does.
TEST(TranscriptListItems, TopicsGroupLinesAndHeadersCarryTheirGap) {
    struct Case {
        const char* name;
        std::vector<NoteTopic> topics;
        std::vector<TranscriptLine> lines;
        std::vector<std::string> expect;
    };
    // In the last case A reaches from 0 to B's 300 and takes a, b and c. B would run from 300 back
    // to 100 and stays empty, C's only line b is already shown, and D, from 200 on, is left with d
    // alone.
    const std::vector<Case> cases = {
        {"no topics: no header", {}, {line("a", 0, "them", "x"), line("b", 100, "me", "y")}, {"p:a/label", "p:b/label"}},
        {"topics at 0 and 300",
         {topic(0, "开场"), topic(300, "预算")},
         {line("a", -2, "them", "x"), line("b", 10, "them", "y"), line("c", 400, "them", "z")},
         {"h:开场@0", "p:ab/label", "h:预算@300/gap", "p:c/label"}},
        {"a topic without lines has no header and takes no gap",
         {topic(0, "空"), topic(100, "有"), topic(200, "也有")},
         {line("a", 150, "them", "x"), line("b", 250, "them", "y")},
         {"h:有@100", "p:a/label", "h:也有@200/gap", "p:b/label"}},
        {"an empty title groups without a header", {topic(0, ""), topic(50, "后")}, {line("a", 1, "them", "x"), line("b", 60, "them", "y")},
         {"p:a/label", "h:后@50/gap", "p:b/label"}},
        // Starts moved earlier by the notes engine: each line shows once, under the first topic that holds it.
        {"starts out of order",
         {topic(0, "A"), topic(300, "B"), topic(100, "C"), topic(200, "D")},
         {line("a", 50, "them", "x"), line("b", 150, "them", "y"), line("c", 250, "them", "z"), line("d", 350, "them", "w")},
         {"h:A@0", "p:a/label", "p:b/label", "p:c/label", "h:D@200/gap", "p:d/label"}},
    };
    for (const auto& c : cases) {
        TranscriptListView list;
        list.topics = c.topics;
        list.lines = c.lines;
        auto items = list.items();
        EXPECT_EQ(describe(items), c.expect) << c.name;
        std::set<std::string> ids;
        size_t shown = 0;
        // Ids must differ within one list, and the count below must match the input: together they
        // catch a line that is dropped or shown under two topics.
        for (const auto& item : items) {
            EXPECT_TRUE(ids.insert(item.id()).second) << c.name << ": two items share " << item.id();
            if (auto* p = std::get_if<TranscriptListView::Paragraph>(&item.value)) shown += p->lines.size();
        }
        EXPECT_EQ(shown, c.lines.size()) << c.name << ": every line shows once";
    }
}

TEST(TranscriptListItems, LabelsShowAtRunStartsWhenSpeakersAreNumbered) {
    TranscriptListView list;
    // Speaker 1 over 60 s makes three paragraphs of one run; speaker 2 starts a new run.
    list.lines = {line("a", 0, "them", "x"), line("b", 31, "them", "y"), line("c", 62, "them", "z"), line("d", 63, "them", "w")};
    // Line d comes one second after c but has another number, so it opens a paragraph of its own.
    // Lines b and c continue speaker 1 and go without a label.
    list.speakers = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 2}};
    EXPECT_EQ(describe(list.items()), (std::vector<std::string>{"p:a/label", "p:b", "p:c", "p:d/label"}));
    // With `voices` filled each paragraph carries a label, even inside a run of one speaker;
    // `speakers` is unchanged here.
    list.voices = {{0, 1}, {1, 2}};
    EXPECT_EQ(describe(list.items()), (std::vector<std::string>{"p:a/label", "p:b/label", "p:c/label", "p:d/label"}));
}

TEST(TranscriptListItems, IdsAndTargets) {
    // A header's id is built from its start with one decimal; the title and the gap play no part
    // in it.
    EXPECT_EQ((Item{TranscriptListView::Header{"t", 75, false}}.id()), "group-75.0");
    EXPECT_EQ((Item{TranscriptListView::Header{"t", 125.5, true}}.id()), "group-125.5");
    TranscriptListView list;
    list.lines = {line("a", 0, "them", "x"), line("b", 5, "them", "y")};
    // `target` gives the id of the row to scroll to, which is the first line of the paragraph that
    // holds the line: b, five seconds after a, sits in a's row. A line the list does not hold
    // gives its own id.
    EXPECT_EQ(list.target(list.lines[1]), "a");
    EXPECT_EQ(list.target(line("zz", 0, "them", "q")), "zz");
}

TEST(TranscriptListItems, BadInputRendersEveryLine) {
    TranscriptListView list;
    // Two topics with the same start and title, then an untitled one that starts before both: the
    // list is neither sorted nor free of duplicates.
    list.topics = {topic(0, "同"), topic(0, "同"), topic(-5, "")};
    std::string words;
    while (words.size() < 20000) words += "word ";
    // First, so that it is on screen: a line without a single break point.
    const std::string unbroken(20000, 'a');
    list.lines.push_back(line("unbroken", -1, "me", unbroken));
    // Every seventh line, beginning with the first, is two bytes that are not valid UTF-8; the
    // others are over 20000 characters long. None of them may make a line vanish from the items.
    for (int i = 0; i < 50; ++i) list.lines.push_back(line("l" + std::to_string(i), i * 3.0, "them", i % 7 ? words : "\xff\xfe"));
    list.lines.push_back(line("empty", 200, "them", ""));
    size_t shown = 0;
    for (const auto& item : list.items())
        if (auto* p = std::get_if<TranscriptListView::Paragraph>(&item.value)) shown += p->lines.size();
    EXPECT_EQ(shown, list.lines.size());
    Host host(View(list), {400, 300});
    auto row = host.get(Query::text(unbroken));
    EXPECT_GT(row.lineCount(), 100) << "wrapped at any letter";
    EXPECT_LE(row.frame().maxX(), 400);
}

TEST(TranscriptListItems, NearbyOffersTheVoicesAroundTheParagraph) {
    TranscriptListView list;
    // Maps a voice to its speaker number. Voice 9, used by line f, is left out on purpose, so it
    // must not be offered.
    list.voices = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    list.lines = {line("a", 0, "them", "a", {}, 3), line("b", 1, "them", "b", {}, 4), line("c", 2, "them", "c", {}, 1),
                  line("d", 3, "them", "d", {}, 1), line("e", 4, "them", "e", {}, 2), line("f", 5, "them", "f", {}, 9),
                  line("g", 6, "me", "g")};
    struct Case {
        std::vector<std::string> paragraph;
        std::vector<int64_t> expect;
    };
    // Picks the named lines out of the list in the order of the ids. An unknown id adds nothing,
    // so "zz" hands `nearby` an empty paragraph, which must give an empty answer.
    auto of = [&](const std::vector<std::string>& ids) {
        std::vector<TranscriptLine> p;
        for (const auto& id : ids)
            for (const auto& l : list.lines)
                if (l.id == id) p.push_back(l);
        return p;
    };
    const std::vector<Case> cases = {
        {{"c", "d"}, {4, 2, 3}},      // i-1, i+|P|, i-2; i+|P|+1 is voice 9, not numbered
        {{"a"}, {4, 1}},              // at the start only the lines after it
        {{"b"}, {3, 1}},              // i+|P|+1 has voice 1 again
        {{"e"}, {1}},                 // i-1 is voice 1, i+|P| voice 9, i-2 voice 1 again, i+|P|+1 has none
        {{"zz"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(list.nearby(of(c.paragraph)), c.expect) << c.paragraph.front();
}

TEST(TranscriptListItems, HighlightMarksEveryOccurrenceAndLaterTermsWin) {
    TranscriptListView list;
    // Matching ignores case. In "xABCd" the first term covers "ABC" and the last one "Cd"; the two
    // overlap and come out as a single run "ABCd". The empty term marks nothing.
    list.terms = {"abc", "", "cd"};
    auto runs = list.highlighted("xABCd abc", false);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& r : runs) got.push_back({r.text, r.background.has_value()});
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"x", false}, {"ABCd", true}, {" ", false}, {"abc", true}}));
    EXPECT_EQ(*runs[1].background, Palette::accentPale);
    EXPECT_EQ(*runs[1].color, Palette::accentInk);
    auto current = list.highlighted("abc", true);
    EXPECT_EQ(*current[0].background, Palette::accent);
    EXPECT_EQ(*current[0].color, ui::Color::white(1));
    // Folding turns "Maße" into "masse", so a match found in the folded text has to be mapped back
    // to the original: both letters of "ss" belong to the one "ß", and the runs are "Ma", "ß" and
    // "e".
    list.terms = {"ss"};
    auto folded = list.highlighted("Maße", false);
    ASSERT_EQ(folded.size(), 3u);
    EXPECT_EQ(folded[1].text, "ß");
}

// Renders a live list of 40 one-line paragraphs, far taller than the default 300-point view, so
// that there is something to scroll. The helpers measure and change the distance to the end.
class TranscriptListTest : public testing::MainLoopTest {
protected:
    // Declared before `host` and therefore destroyed after it: the host's builder reads this list
    // through `this`.
    TranscriptListView list;
    std::unique_ptr<Host> host;
    // One entry for each `onAssign` call, filled only where a test installs that callback.
    std::vector<std::pair<std::set<std::string>, int64_t>> assigned;

    void SetUp() override {
        records_test::pinTimeZone();
        UserScroll::resetForTesting();
        list.live = true;
        list.partial = ui::Text("partial row");
        for (int i = 0; i < 40; ++i) add();
    }
    void add() {
        int i = int(list.lines.size());
        list.lines.push_back(line("l" + std::to_string(i), i * 31.0, "them", "line " + std::to_string(i)));
    }
    void show(ui::Size size = {400, 300}) {
        // The new host drops the state of the previous one, such as following or an open picker.
        // The builder makes the view from `list` each time it runs, so later changes reach the
        // same host.
        host = std::make_unique<Host>([this] { return View(list); }, size);
        settle();
    }
    // Renders and runs what the list queued until it comes to rest.
    void settle() {
        // The host cannot notice that a test has changed `list`; without this the render could
        // keep the old view.
        host->invalidate();
        // At most 20 rounds, so something that keeps asking for a render or a timer ends the loop
        // rather than hanging the test. The queue is run last in the condition: if it had work,
        // another round renders the result.
        for (int i = 0; i < 20; ++i) {
            host->render();
            advance(100ms);
            if (!host->needsRender() && loop().pendingTimerCount() == 0 && runUntilIdle() == 0) break;
        }
        advance(1s);
        host->render();
    }
    ui::ScrollNode& scroller() { return *ui::nodeAs<ui::ScrollNode>(&host->get(Query::role("scrollView")).node()); }
    double distance() {
        // 0 means scrolled as far down as possible. With 1240 points of content, an offset of 840
        // and a 300-point view it is 100.
        auto g = scroller().geometry();
        return g.contentSize.height - g.contentOffset.y - g.containerSize.height;
    }
    // Moves the list up by `dy` points, by the wheel (the monitors see it) or by the program.
    void scrollUp(double dy, bool wheel) {
        // Both calls take a negative delta to go towards older lines, so a positive `dy` raises
        // `distance()` by that much. The program's scroll aims at the middle of the default 400 by
        // 300 view.
        if (wheel)
            host->get(Query::role("scrollView")).scroll(-dy);
        else
            host->scrollAt({200, 150}, -dy);
        host->render();
    }
    // The bottom marker sits above the content's 12-point bottom padding, so following keeps that much.
    bool atEnd() { return std::abs(distance() - 12) < 0.5; }
    // Rows coming into view correct the guessed content height, so a scroll may need a second turn.
    void scrollToDistance(double d, bool wheel) {
        // The difference is measured again before each step: from the resting 12 to 100 the first
        // step is 88 up, and a later one makes up for rows whose real height changed the content.
        // A target nearer the end gives a negative step, which scrolls down.
        for (int i = 0; i < 4 && std::abs(distance() - d) > 0.25; ++i) scrollUp(d - distance(), wheel);
    }
    bool catchUpShown() { return host->find(Query::containing("句新内容")).has_value(); }
};

// `keptViews` is a running total, so each check takes a difference. The tests here call `render`
// once by hand, as `settle` renders at least twice and would count the rows more than once.
TEST_F(TranscriptListTest, RowsWithUnchangedInputsAreKeptWhenTheListBuildsAgain) {
    list.live = false;
    show();
    const int start = host->keptViews();
    host->invalidate();
    host->render();
    const int rows = host->keptViews() - start;
    EXPECT_GT(rows, 3) << "every row on screen kept";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool allRebuilt;
    };
    // The changes add up from case to case: the search terms are still set when the translation is
    // switched. The added line lies below the screen, so at most one visible row may be built
    // again; the other two inputs reach every row.
    const Case cases[] = {
        {"a line added below", [&] { add(); }, false},
        {"search terms mark every row", [&] { list.terms = {"line"}; }, true},
        {"the translation shown or not", [&] { list.bilingual = !list.bilingual; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = host->keptViews();
        c.change();
        host->invalidate();
        host->render();
        const int kept = host->keptViews() - before;
        if (c.allRebuilt)
            EXPECT_EQ(kept, 0);
        else
            EXPECT_GE(kept, rows - 1);
    }
}

TEST_F(TranscriptListTest, ALiveListOpensAtTheEndAndFollowsNewLines) {
    show();
    EXPECT_TRUE(atEnd());
    add();
    settle();
    EXPECT_TRUE(atEnd());
    EXPECT_FALSE(catchUpShown());
}

TEST_F(TranscriptListTest, FollowingStopsOnlyForTheUsersScrollPastSixtyPoints) {
    struct Case {
        double d;
        bool wheel;
        bool following;
    };
    // 61 by the wheel is the one step just past the limit that ends following; the same distance
    // reached by the program does not, and the next line brings the list back to the end.
    const Case cases[] = {{39, true, true}, {50, true, true}, {61, true, false}, {100, true, false},
                          {39, false, true}, {50, false, true}, {61, false, true}, {100, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.d)) + (c.wheel ? " wheel" : " program"));
        // Drops the line added by the previous case, and the new host below starts out following
        // again, so the cases do not depend on each other.
        list.lines.resize(40);
        show();
        scrollToDistance(c.d, c.wheel);
        EXPECT_NEAR(distance(), c.d, 0.5);
        advance(1s);
        add();
        settle();
        EXPECT_EQ(atEnd(), c.following);
        EXPECT_EQ(catchUpShown(), !c.following);
    }
}

// Between the two limits the list keeps the state it had. The test above reaches 50 while
// following and goes on following; here 50 is reached after following had stopped, and it stays
// stopped. Only at 39 does it resume, whether the wheel or the program got it there.
TEST_F(TranscriptListTest, BetweenFortyAndSixtyPointsNothingChanges) {
    for (bool wheel : {true, false}) {
        SCOPED_TRACE(wheel ? "wheel" : "program");
        list.lines.resize(40);
        show();
        scrollToDistance(100, true);
        advance(1s);
        scrollToDistance(50, wheel);  // still not following
        add();
        settle();
        EXPECT_TRUE(catchUpShown());
        EXPECT_GT(distance(), 40);
        scrollToDistance(39, wheel);  // following again
        add();
        settle();
        EXPECT_TRUE(atEnd());
        EXPECT_FALSE(catchUpShown());
    }
}

// Five new lines and the partial row arrive in one build. `show` has left the queue empty, so the
// number of tasks run is the number of scrolls queued. `settle` would run them uncounted, hence
// the render by hand.
TEST_F(TranscriptListTest, ChangesInOneTurnQueueOneScroll) {
    show();
    for (int i = 0; i < 5; ++i) add();
    list.partialShown = true;
    host->invalidate();
    host->render();
    EXPECT_EQ(runUntilIdle(), 1u);
    settle();
    EXPECT_TRUE(atEnd());
    EXPECT_TRUE(host->find(Query::text("partial row")));
}

TEST_F(TranscriptListTest, TheCatchUpButtonCountsNewLinesAndBringsTheUserBack) {
    show();
    scrollToDistance(100, true);
    advance(1s);
    add();
    add();
    // Gives the newest line a text of its own, so that finding it cannot be mistaken for another
    // row.
    list.lines.back().src = "the newest words";
    settle();
    auto button = host->get(Query::text("2 句新内容"));
    EXPECT_TRUE(host->find(Query::text("the newest words")));
    EXPECT_GT(distance(), 60);
    ASSERT_TRUE(button.tap());
    settle();
    EXPECT_TRUE(atEnd());
    EXPECT_FALSE(catchUpShown());
    // Being at the end after the tap could be a single scroll; only a further line shows that
    // following was switched on again.
    add();
    settle();
    EXPECT_TRUE(atEnd()) << "following again";
}

// While search terms are set, a new line neither brings up the button nor moves the list, so the
// reader keeps their place among the matches.
TEST_F(TranscriptListTest, SearchTermsKeepTheButtonAwayAndTheListStill) {
    show();
    scrollToDistance(100, true);
    list.terms = {"line"};
    add();
    settle();
    EXPECT_FALSE(catchUpShown());
    const double d = distance();
    EXPECT_GT(d, 60);
}

TEST_F(TranscriptListTest, JumpToRevealsTheFirstLineFromASecondBeforeAtTheTop) {
    for (int i = 0; i < 400; ++i) add();  // a long list: the rows far down are not built yet
    list.live = false;
    show();
    struct Case {
        double t;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{125, "line 4"}, {6200, "line 200"}, {1e9, "line 439"}, {32, "line 1"}}) {
        SCOPED_TRACE(c.text);
        list.jumpTo = c.t;
        settle();
        auto row = host->get(Query::text(c.text));
        double top = host->get(Query::role("scrollView")).frame().y;
        // The scroll stops at the end of the content, so the distance is 0 here and not the 12
        // that following leaves.
        if (c.text == "line 439")
            EXPECT_TRUE(distance() < 0.5) << "the last line cannot come further up than the end";
        else
            EXPECT_NEAR(row.frame().y, top + 9, 1) << "the paragraph's top at the top";
    }
}

TEST_F(TranscriptListTest, AppearingWithAJumpTargetStopsFollowing) {
    // Set before the list first appears, while `live` is on: the jump has to win over opening at
    // the end. The next line is then counted on the button instead of being scrolled to.
    list.jumpTo = 62;
    show();
    EXPECT_GT(distance(), 60);
    add();
    settle();
    EXPECT_TRUE(host->find(Query::text("1 句新内容")));
}

TEST_F(TranscriptListTest, CurrentMatchIsRevealedInTheMiddle) {
    for (int i = 0; i < 400; ++i) add();
    list.live = false;
    list.terms = {"line 300"};
    show();
    // Set only after the first render, so it is the change that causes the scroll, to a row far
    // below those built so far.
    list.currentMatch = "l300";
    settle();
    auto row = host->get(Query::text("line 300"));
    auto sv = host->get(Query::role("scrollView")).frame();
    EXPECT_NEAR(row.frame().midY(), sv.midY(), 12);
    EXPECT_EQ(row.highlightedRuns(), std::vector<std::string>{"line 300"});
}

TEST_F(TranscriptListTest, EmptyListsShowTheWaitingViewOrTheEmptyText) {
    list.lines.clear();
    list.live = false;
    show();
    auto empty = host->get(Query::text("说话的内容会出现在这里"));
    EXPECT_EQ(*empty.foreground(), Palette::tertiary);
    // The same host goes through the states: the empty text when not live, the waiting view when
    // live, and the partial row in its place once that is shown.
    list.live = true;
    settle();
    EXPECT_TRUE(host->find(Query::text("等有人开口")));
    list.partialShown = true;
    settle();
    EXPECT_FALSE(host->find(Query::text("等有人开口")));
    EXPECT_TRUE(host->find(Query::text("partial row")));
}

class ParagraphRowTest : public TranscriptListTest {
protected:
    // The fill behind the row that holds the text; nothing for a clear one.
    std::optional<ui::Color> rowBackground(const std::string& text) {
        // Climbs from the text to the nearest ancestor that has a background. A plain row's clear
        // fill counts as one too and comes back as `Color::clear()`, not as nullopt.
        for (std::optional<ui::Element> e = host->get(Query::text(text)); e; e = e->parent())
            if (auto b = e->background()) return b;
        return std::nullopt;
    }
    // Replaces the base `SetUp` without calling it, so the 40 lines and the partial row are absent
    // and the time zone and scroll state are set here again. The five lines make four paragraphs:
    // a with b (no voice), c (voice 5, speaker 2), m (the user) and h (voice 3, speaker 1), the
    // last one past the hour.
    void SetUp() override {
        records_test::pinTimeZone();
        UserScroll::resetForTesting();
        list.live = false;
        list.lines = {line("a", 10, "them", "abc one", std::string("一 ABC")), line("b", 12, "them", "two", std::string("two")),
                      line("c", 50, "them", "three", {}, 5), line("m", 60, "me", "我说的", std::string("what I said")),
                      line("h", 3700, "them", "late", {}, 3)};
        list.voices = {{3, 1}, {5, 2}};
        list.speakers = {{"c", 2}, {"h", 1}};
        list.onAssign = [this](const std::set<std::string>& ids, int64_t v) { assigned.push_back({ids, v}); };
    }
};

TEST_F(ParagraphRowTest, TextsTimesAndTranslations) {
    show({500, 600});
    EXPECT_TRUE(host->find(Query::text("abc one two")));
    EXPECT_TRUE(host->find(Query::text("一 ABC"))) << "a translation equal to its source adds nothing";
    EXPECT_FALSE(host->find(Query::containing("一 ABC two")));
    // 3700 s is 1:01:40, which needs the wider time column; the width depends on the paragraph's
    // own time, so 00:10 keeps the narrow one.
    EXPECT_EQ(host->get(Query::text("1:01:40")).parent()->frame().width, 56);
    EXPECT_EQ(host->get(Query::text("00:10")).parent()->frame().width, 40);
    EXPECT_TRUE(host->find(Query::text("你")));
    list.bilingual = false;
    settle();
    EXPECT_FALSE(host->find(Query::text("一 ABC")));
}

// The row is the time column (40 pt, 56 from an hour on), 12 pt, the text column, 12 pt and a spacer,
// padded 12 by 9; the column stacks the speaker line, the text and the translation 4 pt apart. Widths from
// one where the text must wrap hard to a wide one, with the picker's extra part in the column too.
TEST_F(ParagraphRowTest, TheRowPlacesItsColumnsAsItsStacksDo) {
    const std::string longText =
        "The staging servers restart every afternoon, so the regression suite never finishes before the build "
        "is replaced and nobody can tell whether the last fix held.";
    list.lines[0].src = longText;
    // Paddings, time column and gaps take 12 + 40 + 12 + 12 + 12 = 88 points, which leaves the
    // text at most 72, 332 and 872. The first two force wrapping.
    for (double width : {160.0, 420.0, 960.0})
        for (bool open : {false, true}) {
            SCOPED_TRACE(std::to_string(int(width)) + (open ? " with the picker open" : ""));
            // A new host for each combination, so the picker starts closed and the tap below opens
            // it.
            show({width, 900});
            if (open) {
                ASSERT_TRUE(host->get(Query::text("未识别")).tap());
            }
            const std::string source = longText + " two";
            auto text = host->get(Query::text(source)), translation = host->get(Query::text("一 ABC"));
            auto time = host->get(Query::text("00:10")).parent()->frame();
            // The row: the nearest frame 12 pt left of the time column.
            std::optional<ui::Rect> row;
            for (std::optional<ui::Element> e = text; e && !row; e = e->parent())
                if (std::abs(e->frame().x + 12 - time.x) < 0.01 && e->background()) row = e->frame();
            ASSERT_TRUE(row);
            EXPECT_EQ(row->width, width);
            EXPECT_EQ(time.width, 40);
            EXPECT_NEAR(time.y, row->y + 9 + 2, 0.01) << "the time padded 2 pt from the top";
            EXPECT_NEAR(text.frame().x, time.maxX() + 12, 0.01);
            EXPECT_LE(text.frame().maxX(), row->maxX() - 12 - 12 + 0.01) << "the spacer's gap stays free";
            if (width < 900) {
                EXPECT_GT(text.lineCount(), 2) << "wrapped in the column's width";
            }
            // The speaker line: the outermost view around the tag that ends above the text.
            double speakerBottom = 0;
            // Goes outwards while the view still ends above the text, so the last bottom edge
            // stored is that of the whole speaker line and not just of the tag.
            for (std::optional<ui::Element> e = host->get(Query::text("未识别")); e && e->frame().maxY() <= text.frame().y + 0.01;
                 e = e->parent())
                speakerBottom = e->frame().maxY();
            EXPECT_NEAR(speakerBottom + 4, text.frame().y, 0.01);
            EXPECT_NEAR(translation.frame().y, text.frame().maxY() + 4, 0.01);
            EXPECT_NEAR(translation.frame().x, text.frame().x, 0.01);
            double bottom = translation.frame().maxY();
            if (open) {
                // "说话人 2" is also the speaker line of the paragraph below; the chip in the open
                // picker comes first in the tree, hence `front`.
                auto chips = host->findAll(Query::text("说话人 2"));
                ASSERT_FALSE(chips.empty());
                EXPECT_GT(chips.front().frame().y, translation.frame().maxY() + 4) << "the picker comes last, 6 pt lower";
                bottom = std::max(bottom, chips.front().frame().maxY());
            }
            // With the picker open only a lower bound holds, as the chip measured need not be the
            // lowest thing in it.
            if (open) {
                EXPECT_GE(row->maxY() - 9 + 0.01, bottom) << "9 pt below the column";
            } else {
                EXPECT_NEAR(row->maxY() - 9, bottom, 0.01) << "9 pt below the column";
            }
        }
}

TEST_F(ParagraphRowTest, SearchMarksDimsAndTintsTheCurrentParagraph) {
    list.terms = {"abc"};
    // Names the second line of the first paragraph, while the term occurs in its first line: the
    // whole paragraph is tinted as current. Paragraphs without a match are dimmed to half.
    list.currentMatch = "b";
    show({500, 600});
    auto src = host->get(Query::text("abc one two"));
    EXPECT_EQ(src.highlightedRuns(), std::vector<std::string>{"abc"});
    EXPECT_EQ(host->get(Query::text("一 ABC")).highlightedRuns(), std::vector<std::string>{"ABC"});
    auto time = host->get(Query::text("00:10"));
    EXPECT_EQ(time.font()->weight, ui::FontWeight::semibold);
    EXPECT_EQ(*time.foreground(), Palette::accentInk);
    EXPECT_EQ(rowBackground("abc one two"), Palette::accentWash);
    EXPECT_DOUBLE_EQ(src.opacity(), 1);
    EXPECT_DOUBLE_EQ(host->get(Query::text("three")).opacity(), 0.5);
    EXPECT_EQ(*host->get(Query::text("00:50")).foreground(), Palette::tertiary);
}

TEST_F(ParagraphRowTest, BackgroundsInTheirOrder) {
    struct Case {
        const char* name;
        bool live;
        std::optional<int64_t> marked;
        bool open;
        std::string text;
        std::optional<ui::Color> expect;
    };
    // Picker, newest line, marked voice, clear: the first that applies gives the fill. "late" is
    // marked by voice 3 and is also the last line of a live list, so it passes two conditions in
    // the fourth case and all three in the fifth. Marking voice 5 tints "three" in the ink of its
    // speaker number, 2.
    const std::vector<Case> cases = {
        {"plain", false, std::nullopt, false, "three", ui::Color::clear()},
        {"marked voice", false, 5, false, "three", SpeakerColor::ink(2).opacity(0.07)},
        {"marked, other voice", false, 3, false, "three", ui::Color::clear()},
        {"newest beats marked", true, 3, false, "late", Palette::accentWash},
        {"picker open beats newest", true, 3, true, "late", Palette::fill},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list.live = c.live;
        list.marked = c.marked;
        show({500, 600});
        if (c.open) {
            ASSERT_TRUE(host->get(Query::text("说话人 1")).tap());
        }
        EXPECT_EQ(rowBackground(c.text), c.expect);
    }
}

// The title tells which picker is open: "这段" for the paragraph of two lines, "这句" for the one with
// a single line. Among the hits for "说话人 2", `back` is the speaker line of "three" and `front` the
// chip in the first paragraph's picker. Picking it passes on the ids of both lines and voice 5,
// not the speaker number 2, and closes the picker.
TEST_F(ParagraphRowTest, TheSpeakerButtonOpensOnePickerAndAPickAssignsTheParagraph) {
    show({500, 700});
    auto unknown = host->findAll(Query::text("未识别"));
    ASSERT_FALSE(unknown.empty());
    ASSERT_TRUE(unknown[0].tap());
    EXPECT_TRUE(host->find(Query::text("这段是谁说的")));
    ASSERT_TRUE(host->findAll(Query::text("说话人 2")).back().tap());  // the speaker line of "three" opens its picker instead
    EXPECT_FALSE(host->find(Query::text("这段是谁说的")));
    EXPECT_TRUE(host->find(Query::text("这句是谁说的")));
    host->get(Query::text("未识别")).tap();
    ASSERT_TRUE(host->find(Query::text("这段是谁说的")));
    auto chips = host->findAll(Query::text("说话人 2"));
    ASSERT_TRUE(chips.front().tap());
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0].first, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(assigned[0].second, 5);
    EXPECT_FALSE(host->find(Query::containing("是谁说的")));
}

TEST_F(ParagraphRowTest, WithoutAnActionTagsAreNotButtonsAndTheRecalibrationMarkShows) {
    // The speaker tags are buttons only while there is a callback to give the choice to. The list
    // is live but at its end, so no catch-up button turns up in the search either.
    list.onAssign = nullptr;
    list.live = true;
    list.places = true;
    // One settling line is enough for its whole paragraph, a with b, to show the mark.
    list.settling = {"b"};
    show({500, 600});
    EXPECT_FALSE(host->find(Query::role("button")));
    EXPECT_TRUE(host->find(Query::text("说话人 2")));
    EXPECT_TRUE(host->find(Query::text("校准中")));
    EXPECT_EQ(host->findAll(Query::text("线上")).size(), 3u) << "the other side's paragraphs, not the user's";
}

}  // namespace
}  // namespace ondrel
