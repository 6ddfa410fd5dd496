/*
 * Builds notes views from hand-made records, renders each in a headless host, and checks the
 * texts, colours, shapes and tooltips found in its element tree. Taps go through the host too: the
 * fixture hands the views a callback that appends each requested time to a vector, so a test can
 * assert both which time was sent and in what order. Two groups need no host and compare returned
 * values directly, one for marked text runs and one for clock ranges. Expected clock texts follow
 * from seconds, so 760 reads 12:40. Tests that change their data after the first render must
 * invalidate and render again before looking.
 */
#include "app/notesviews/notes_views.h"

#include <gtest/gtest.h>

#include "app/live/palette.h"
#include "app/notesviews/notes_views_test_support.h"
#include "app/records/test_support.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using notesviews_test::topic;
using ui::Host;
using ui::Query;
using ui::View;

// Takes the fields in a different order from NoteItem's own, which is text, owner, support, time.
// The two optional values come last here, so most calls can stop after the support count.
NoteItem item(std::string text, int64_t support, std::optional<double> t = std::nullopt, std::optional<std::string> owner = std::nullopt) {
    return NoteItem{std::move(text), std::move(owner), support, t};
}

// Starts at the element itself and climbs through its parents until one has a tooltip. A view sets
// its tooltip on a wrapper around the text, so asking the text element alone could miss it.
// Without a tooltip up to the root the result is nullopt.
std::optional<std::string> tooltipAbove(std::optional<ui::Element> e) {
    for (; e; e = e->parent())
        if (auto t = e->tooltip()) return t;
    return std::nullopt;
}

class NotesViewsTest : public testing::MainLoopTest {
protected:
    void SetUp() override { records_test::pinTimeZone(); }
    // Times received from the views, in tap order. A tap that carries no time leaves no entry
    // here.
    std::vector<double> jumps;
    JumpAction jump() {
        // Captures the fixture by pointer, so the returned action must not outlive the test. The
        // hosts that hold it are locals of the test bodies and go away before the fixture does.
        return [this](double t) { jumps.push_back(t); };
    }
};

TEST(HighlightTest, FactsMarkDatesWeekdaysNumbersAndRelativeDays) {
    struct Case {
        std::string text;
        std::vector<std::string> marked;
    };
    // The cases fix where a mark starts and stops. A weekday or relative day takes the part of day
    // after it, a number takes its unit (20%, 1,000元, 3 个), and 第12版 marks just the digits. A lone
    // digit without a unit, as in 数字5, stays plain, and bytes that are not valid UTF-8 must come
    // through unchanged.
    const std::vector<Case> cases = {
        {"3月5日下午交付", {"3月5日"}},
        {"下周三上午开会", {"下周三上午"}},
        {"明天下午见", {"明天下午"}},
        {"涨了20%", {"20%"}},
        {"花了1,000元", {"1,000元"}},
        {"第12版", {"12"}},
        {"只有5个", {"5个"}},
        {"数字5", {}},
        {"3 个", {"3 个"}},
        {"用3个月", {"3个"}},
        {"星期天和礼拜一", {"星期天", "礼拜一"}},
        {"没有事实", {}},
        {"", {}},
        {"\xff\xfe 12", {"12"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> marked;
        std::string joined;
        // Each run is added to the joined text whether marked or not, so a dropped or repeated
        // byte fails the second check even when the marks are right. A run counts as marked when
        // it has a background.
        for (const auto& r : Highlight::facts(c.text)) {
            joined += r.text;
            if (r.background) {
                marked.push_back(r.text);
                EXPECT_EQ(*r.background, Palette::mark);
                EXPECT_EQ(r.weight, ui::FontWeight::semibold);
                EXPECT_EQ(r.size, 15);
            }
        }
        EXPECT_EQ(marked, c.marked) << c.text;
        EXPECT_EQ(joined, c.text) << "no text lost";
    }
}

TEST(TopicViewTest, RangeText) {
    struct Case {
        std::optional<double> end;
        bool current;
        std::string range;
    };
    // The start is 190 s, shown as 03:10. An end of 191 is not more than one second later, so it
    // is treated like no end at all, as is 100, which lies before the start. 3790 s is 1 h 3 min
    // 10 s and brings in the hour digits.
    const std::vector<Case> cases = {
        {465, false, "03:10\u201307:45"}, {465, true, "03:10\u201307:45"}, {191, false, "03:10"},  {191, true, "03:10 起"},
        {std::nullopt, false, "03:10"},   {std::nullopt, true, "03:10 起"}, {100, false, "03:10"}, {3790, false, "03:10\u20131:03:10"},
    };
    for (const auto& c : cases) EXPECT_EQ((TopicView{topic(190, "t"), c.end, c.current, {}, {}}.range()), c.range);
}

TEST_F(NotesViewsTest, TopicCardMarksTagsTimesAndTheCurrentCard) {
    // Three points but two time entries, the second of them empty: the first point gets a time
    // link, the second has none set, and the third lies past the end of the times.
    NoteTopic t = topic(190, "预算", {"砍掉一半", "推迟上线", "新增测试"});
    t.summary = "讨论了预算";
    t.pointTimes = std::vector<std::optional<double>>{200, std::nullopt};  // shorter than the points
    Host host(View(TopicView{t, std::nullopt, true, {"预算", "推迟上线", "新增测试"}, jump()}), {400, 400});
    EXPECT_TRUE(host.find(Query::text("正在讲")));
    // The title is in the fresh set along with two of the points, which would make three tags. The
    // current card shows its own tag instead of the fresh one beside the title, so two remain.
    EXPECT_EQ(host.findAll(Query::text("新")).size(), 2u) << "the current title shows 正在讲 only";
    EXPECT_EQ(host.findAll(Query::text("03:20")).size(), 1u);
    ASSERT_TRUE(host.get(Query::text("03:10 起")).tap());
    ASSERT_TRUE(host.get(Query::text("03:20")).tap());
    // The header button sends the topic's start, 190, and the point's link sends the point's own
    // time, 200.
    EXPECT_EQ(jumps, (std::vector<double>{190, 200}));
    std::optional<ui::Color> behind;
    // Climbs from the title and stops at the first element that has a background, which should be
    // the tinted card around the whole topic.
    for (std::optional<ui::Element> e = host.get(Query::text("预算")); e && !behind; e = e->parent()) behind = e->background();
    EXPECT_EQ(behind, Palette::accentWash);
    EXPECT_EQ(*host.get(Query::text("03:10 起")).foreground(), Palette::accentInk);
}

TEST_F(NotesViewsTest, NotesBehindRowReadsItsCountAndJumps) {
    Host host(View(NotesBehindRow{760, 1, jump()}), {400, 120});
    // 760 s is 12 min 40 s. The count of 1 is put into the sentence as it stands.
    auto text = host.get(Query::text("12:40 之后的 1 句还在整理"));
    EXPECT_EQ(*text.foreground(), Palette::accentInk);
    ASSERT_TRUE(host.get(Query::text("先看原话 →")).tap());
    EXPECT_EQ(jumps, std::vector<double>{760});
    // The dashed border is laid over the label, so it is picked as the last shape in the tree.
    // Another shape added after it in the row would break this lookup.
    auto outline = host.findAll(Query::role("shape")).back();
    auto style = outline.strokeStyle();
    ASSERT_TRUE(style);
    EXPECT_EQ(style->dash, (std::vector<double>{4, 3}));
}

// One row of the table below: the inputs of a NotesContentView, then the texts expected in it and
// those that must be missing.
struct CardCase {
    const char* name;
    MeetingNotes notes;
    bool live = false;
    std::optional<double> coveredUntil;
    int behind = 0;
    bool summaryJustChanged = false;
    std::vector<std::string> present, absent;
};

// Covers the main item variants at once: a conclusion with support 4 at 192 s (03:12), one with
// support 0 that must look weakly backed, and a to-do with an owner but no time, which shows its
// support count without a clock.
MeetingNotes fullNotes() {
    MeetingNotes n;
    n.summary = "本次会议确定了预算。";
    n.topics = {topic(0, "开场"), topic(300, "预算")};
    n.conclusions = {item("预算减半", 4, 192), item("另找供应商", 0, 50)};
    n.todos = {item("写方案", 2, std::nullopt, "小王")};
    n.terms = {NoteTerm{"小王", "产品经理", {}}};
    return n;
}

TEST_F(NotesViewsTest, CardSectionsFollowTheNotes) {
    MeetingNotes onlyTodos;
    onlyTodos.todos = {item("写方案", 1)};
    MeetingNotes onlyTopics;
    onlyTopics.topics = {topic(0, "开场")};
    MeetingNotes finalNotes = fullNotes();
    finalNotes.final = true;
    // 754 s reads 12:34. The line about sentences still being processed needs live notes, a
    // covered time and a count above zero; the cases take away the time and the count in turn and
    // expect it to vanish. Final notes carry the finished label even while the meeting is live.
    const std::vector<CardCase> cases = {
        {"empty", MeetingNotes{}, false, std::nullopt, 0, false, {}, {"总结", "议题", "结论", "结论和待办", "人名和术语"}},
        {"full, finished", fullNotes(), false, std::nullopt, 0, false,
         {"总结", "议题", "结论和待办", "人名和术语", "03:12 · 4 句", "依据较少", "写方案（小王）", "依据 2 句"},
         {"完整版", "速记版", "刚更新", "正在讲"}},
        {"live with coverage", fullNotes(), true, 754, 5, true,
         {"速记版 · 到 12:34", "刚更新", "正在讲", "12:34 之后的 5 句还在整理"}, {"完整版"}},
        {"live without coverage", fullNotes(), true, std::nullopt, 5, false, {"速记版"}, {"之后的"}},
        {"live, nothing behind", fullNotes(), true, 754, 0, false, {"速记版 · 到 12:34"}, {"之后的"}},
        {"final while live", finalNotes, true, 754, 0, false, {"完整版"}, {"速记版"}},
        {"only to-dos", onlyTodos, false, std::nullopt, 0, false, {"结论和待办"}, {"总结", "议题"}},
        {"only topics, live and behind", onlyTopics, true, 10, 2, false, {"议题", "00:10 之后的 2 句还在整理"}, {"总结"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesContentView view;
        view.notes = c.notes;
        view.live = c.live;
        view.coveredUntil = c.coveredUntil;
        view.behind = c.behind;
        view.summaryJustChanged = c.summaryJustChanged;
        Host host(View(view), {600, 1200});
        for (const auto& t : c.present) EXPECT_TRUE(host.find(Query::text(t))) << t;
        // Absent texts are searched as substrings while present ones are matched as given. A
        // fragment such as 之后的 therefore rules out the sentence for whatever time or count it
        // might carry.
        for (const auto& t : c.absent) EXPECT_FALSE(host.find(Query::containing(t))) << t;
    }
}

TEST_F(NotesViewsTest, CardRowsMarkToDosAndFaintUnbackedItems) {
    NotesContentView view;
    view.notes = fullNotes();
    view.onJump = jump();
    Host host(View(view), {600, 1200});
    // Support 0 gives the fainter colour, while the conclusion with support 4 keeps the normal
    // ink.
    EXPECT_EQ(*host.get(Query::text("另找供应商")).foreground(), Palette::tertiary);
    EXPECT_EQ(*host.get(Query::text("预算减半")).foreground(), Palette::ink);
    EXPECT_EQ(host.findAll(Query::role("image")).size(), 1u) << "one circle, for the one to-do";
    ASSERT_TRUE(host.get(Query::text("03:12 · 4 句")).tap());
    EXPECT_EQ(jumps, std::vector<double>{192});
    // The last topic of a finished record ends at the record's end.
    view.endedAt = 900;
    // A second host is built because the first was given the view as it was before the end time
    // was set. The first topic ends where the next begins, at 300 s (05:00), and the last one at
    // 900 s (15:00).
    Host ended(View(view), {600, 1200});
    EXPECT_TRUE(ended.find(Query::text("05:00\u201315:00")));
    EXPECT_TRUE(ended.find(Query::text("00:00\u201305:00")));
}

TEST_F(NotesViewsTest, DocumentModeShowsOnlyThePage) {
    NotesContentView view;
    view.notes = fullNotes();
    view.document = true;
    // Live state, coverage and a backlog are all set here, so the missing label and backlog line
    // can be put down to document mode alone.
    view.live = true;
    view.coveredUntil = 754;
    view.behind = 3;
    Host host(View(view), {600, 1400});
    EXPECT_FALSE(host.find(Query::containing("速记版")));
    EXPECT_FALSE(host.find(Query::containing("之后的")));
    EXPECT_TRUE(host.find(Query::text("01")));
    EXPECT_TRUE(host.find(Query::text("02")));
    EXPECT_EQ(*host.get(Query::text("本次会议确定了预算。")).foreground(), Palette::body);
}

TEST_F(NotesViewsTest, DocumentConclusionsAreNumberedAndFactsMarkedOnlyWhenBacked) {
    MeetingNotes n;
    n.conclusions = {item("3月5日交付", 2, 30), item("明天再说", 0, 40)};
    n.todos = {item("下周三上午复盘", 1)};
    Host host(View(DocumentNotesView{n, {}, false, false, jump()}), {600, 600});
    EXPECT_TRUE(host.find(Query::text("结论和待办")));
    // The number's colour follows the support: the first conclusion has 2 supporting sentences and
    // a link colour, the second has 0 and a muted one. The unbacked item also loses its marks and
    // its time link, although its text holds a relative day and its time is 40 s.
    EXPECT_EQ(*host.get(Query::text("1")).foreground(), Palette::link);
    EXPECT_EQ(*host.get(Query::text("2")).foreground(), Palette::secondary);
    EXPECT_EQ(host.get(Query::text("3月5日交付")).highlightedRuns(), std::vector<std::string>{"3月5日"});
    EXPECT_TRUE(host.get(Query::text("明天再说")).highlightedRuns().empty());
    EXPECT_TRUE(host.find(Query::text("依据较少")));
    EXPECT_FALSE(host.find(Query::text("00:40"))) << "no time link on an unbacked item";
    EXPECT_TRUE(host.find(Query::text("00:30")));
    EXPECT_EQ(host.findAll(Query::role("image")).size(), 1u);
}

TEST_F(NotesViewsTest, DocumentTopicRowsOpenAndTheUsersCloseHolds) {
    MeetingNotes n;
    n.topics = {topic(0, "开场", {"第一点"}), topic(100, "预算", {"第二点"}), topic(200, "收尾", {"第三点"})};
    bool live = true;
    bool updating = true;
    // The builder reads the notes and both flags by reference, so the test can change them in
    // place. A change reaches the tree after invalidate and render.
    Host host([&] { return View(DocumentNotesView{n, {}, live, updating, {}}); }, {600, 900});
    auto shown = [&](const char* point) { return host.find(Query::text(point)).has_value(); };
    EXPECT_TRUE(shown("第一点")) << "the first row starts open";
    EXPECT_FALSE(shown("第二点"));
    EXPECT_TRUE(shown("第三点")) << "the current row starts open";
    EXPECT_EQ(host.findAll(Query::text("正在讲")).size(), 1u);
    // The user closes the current row: it stays closed while current, and opens when it becomes current
    // again.
    ASSERT_TRUE(host.get(Query::text("收尾")).tap());
    // Moves the loop's clock on before the next render, so the check sees the row after the tap
    // has taken effect.
    advance(std::chrono::milliseconds(300));
    host.render();
    EXPECT_FALSE(shown("第三点"));
    // Being current means being the last topic of live notes, so switching live off and on gives
    // the row a change from not current to current without touching the topics.
    live = false;  // current false
    host.invalidate();
    host.render();
    EXPECT_FALSE(shown("第三点"));
    EXPECT_FALSE(host.find(Query::text("正在讲")));
    live = true;  // current true again
    host.invalidate();
    host.render();
    EXPECT_TRUE(shown("第三点"));
    // Closes the row a second time and repeats the round trip, which shows that reopening works on
    // each return to current and not just the first.
    ASSERT_TRUE(host.get(Query::text("收尾")).tap());
    advance(std::chrono::milliseconds(300));
    host.render();
    live = false;
    host.invalidate();
    host.render();
    live = true;
    host.invalidate();
    host.render();
    EXPECT_TRUE(shown("第三点"));
    // A new last topic opens; the previous last row stays as it was.
    n.topics.push_back(topic(300, "加题", {"第四点"}));
    // The added topic is now last, and live is still true, so it takes over as the current row.
    // The row before it was open and must not be closed by losing that place.
    host.invalidate();
    host.render();
    EXPECT_TRUE(shown("第四点"));
    EXPECT_TRUE(shown("第三点"));
}

TEST_F(NotesViewsTest, DocumentTopicNumbersAndPointTooltips) {
    MeetingNotes n;
    // One hundred topics reach the point where two-digit padding no longer fits: 01 and 99 have
    // two digits, and 100 must appear whole.
    for (int i = 0; i < 100; ++i) n.topics.push_back(topic(i * 10.0, "题" + std::to_string(i)));
    n.topics[0].points = {"有时间", "没时间", "越界"};
    n.topics[0].pointTimes = std::vector<std::optional<double>>{75, std::nullopt};
    Host host(View(DocumentNotesView{n, {}, false, false, {}}), {600, 20000});
    EXPECT_TRUE(host.find(Query::text("01")));
    EXPECT_TRUE(host.find(Query::text("99")));
    EXPECT_TRUE(host.find(Query::text("100")));
    // 75 s gives 01:15. The second point has an empty time entry and the third has no entry at
    // all, and neither may produce a tooltip.
    EXPECT_EQ(tooltipAbove(host.get(Query::text("有时间"))), "01:15");
    EXPECT_EQ(tooltipAbove(host.get(Query::text("没时间"))), std::nullopt);
    EXPECT_EQ(tooltipAbove(host.get(Query::text("越界"))), std::nullopt);
}

TEST_F(NotesViewsTest, BadNotesRenderWithoutLosingARow) {
    MeetingNotes n;
    // Each round of the loop adds 16 bytes, five three-byte characters and a space, so it ends
    // after 1250 rounds at exactly 20000 bytes.
    std::string longLine;
    while (longLine.size() < 20000) longLine += "很长的一句 ";
    n.summary = "\xff\xfe summary";
    NoteTopic a = topic(10, "同名", {"一", "二"});
    a.pointTimes = std::vector<std::optional<double>>{1, 2, 3, 4};  // longer than the points
    NoteTopic b = topic(10, "同名", {"三"});                          // the same id
    Fishbone big;
    // Two hundred branches with an empty detail, no time and a negative support count. The last
    // one, 分支199, is looked up later to show that none were cut off at the end.
    for (int i = 0; i < 200; ++i) big.branches.push_back(FishboneBranch{"分支" + std::to_string(i), "", std::nullopt, -3});
    b.fishbone = big;
    NoteTopic c = topic(20, "", {"", "四", "五"});
    c.pointTimes = std::vector<std::optional<double>>{21};  // shorter than the points
    n.topics = {a, b, c};
    n.conclusions = {item(longLine, -1), item("", 2, 5)};
    // A lone lead byte of a two-byte UTF-8 sequence, so the text ends in the middle of a
    // character.
    n.todos = {item("\xc3", 1)};
    for (bool document : {false, true}) {
        SCOPED_TRACE(document ? "document" : "cards");
        NotesContentView view;
        view.notes = n;
        view.document = document;
        Host host(View(view), {600, 20000});
        // Two topics share both title and start. Finding the title twice shows that neither row
        // replaced the other in either mode.
        EXPECT_EQ(host.findAll(Query::text("同名")).size(), 2u);
        // These texts belong to the second and third topics. In document mode such rows can start
        // closed, so their points are looked for in the cards alone.
        if (!document) {
            EXPECT_TRUE(host.find(Query::text("三")));
            EXPECT_TRUE(host.find(Query::text("分支199")));
            EXPECT_TRUE(host.find(Query::text("五"))) << "a point past its times";
        }
    }
}

class FishboneTest : public NotesViewsTest {
protected:
    static Fishbone diagram(int n, std::string longLabel = {}) {
        Fishbone f;
        f.question = "为什么延期";
        // Branch i has time 10·i and support 2, with one exception per index: 0 may take the long
        // label, 1 has a detail, 2 has no time, and 3 has support 0. With four branches the times
        // are 0, 10, none and 30.
        for (int i = 0; i < n; ++i)
            f.branches.push_back(FishboneBranch{i == 0 && !longLabel.empty() ? longLabel : "原因" + std::to_string(i), i == 1 ? "细节" : "",
                                                i == 2 ? std::nullopt : std::optional<double>(10.0 * i), i == 3 ? 0 : 2});
        return f;
    }
    // The dots of the spine, top to bottom.
    static std::vector<ui::Element> dots(Host& host) {
        // The dots are recognised by shape and size, a circle 7 wide. A change of the dot's size
        // in the view has to be made here as well.
        std::vector<ui::Element> out;
        for (auto& s : host.findAll(Query::role("shape")))
            if (s.shape() && s.shape()->kind == ui::ShapeKind::circle && s.frame().width == 7) out.push_back(s);
        return out;
    }
};

TEST_F(FishboneTest, RowsSitOnTheSpineWithEqualHalves) {
    Host host(View(FishboneView{diagram(5, "一个很长很长的原因，长到要在卡片里折成好几行才能放下，所以这一行会比别的行高出不少"), jump()}), {420, 600});
    auto ds = dots(host);
    // Two branches share a row, so five need three rows.
    ASSERT_EQ(ds.size(), 3u);
    auto left = host.get(Query::text("原因2")).parent();  // the card holds the text
    std::vector<ui::Rect> rows;
    for (auto& d : ds) {
        // The row is the horizontal stack around the spine.
        std::optional<ui::Element> row = d;
        while (row && row->node().kind != "HStack") row = row->parent();
        ASSERT_TRUE(row);
        rows.push_back(row->frame());
        EXPECT_NEAR(d.frame().midY(), row->frame().midY(), 0.5) << "the dot is level with the row's centre";
        EXPECT_EQ(*d.fill(), Palette::ink);
    }
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_NEAR(rows[i].y - rows[i - 1].maxY(), 6, 0.01) << "rows 6 pt apart";
    EXPECT_GT(rows[0].height, rows[1].height + 20) << "the tall label grows its row";
    // The spine segment runs the row's full height: bars above and below the dot.
    auto bars = host.findAll(Query::role("shape"));
    // Each of the three rows has one grey bar above its dot and one below, six in all.
    size_t greyBars = 0;
    for (auto& b : bars)
        if (b.fill() == ui::Color::white(0.84)) {
            ++greyBars;
            EXPECT_EQ(b.frame().width, 2);
        }
    EXPECT_EQ(greyBars, 6u);
    // Equal halves beside the 18-pt spine, the odd row's right half empty.
    auto cardOf = [&](const std::string& t) {
        // Climbs from the label to the enclosing button, whose frame is the whole card; the text's
        // own frame would vary with its length.
        std::optional<ui::Element> e = host.get(Query::text(t));
        while (e && e->role() != "button") e = e->parent();
        return e->frame();
    };
    ui::Rect l = cardOf("原因2"), r = cardOf("原因3");
    EXPECT_NEAR(l.width, r.width, 0.5);
    // Even indices sit left of the spine and odd ones right, so 原因2 and 原因3 share a row and the
    // gap between them is the spine's width.
    EXPECT_NEAR(r.x - l.maxX(), 18, 0.5);
    EXPECT_NEAR(cardOf("原因4").width, l.width, 0.5);
}

TEST_F(FishboneTest, WeakBranchesAreDashedAndEveryBranchSaysWhereItLeads) {
    Host host(View(FishboneView{diagram(4), jump()}), {420, 400});
    auto weak = host.get(Query::text("原因3"));
    EXPECT_EQ(*weak.foreground(), Palette::tertiary);
    EXPECT_EQ(tooltipAbove(weak), "依据较少，仅供参考");
    EXPECT_EQ(tooltipAbove(host.get(Query::text("原因0"))), "看原话");
    std::optional<ui::StrokeStyle> dashed;
    std::optional<ui::Color> dashColor;
    // Borders with a clear stroke are passed over, so what is left should be the visible dashed
    // border of the weakly backed branch.
    for (auto& s : host.findAll(Query::role("shape")))
        if (auto st = s.strokeStyle(); st && !st->dash.empty() && s.strokeColor() != ui::Color::clear()) {
            dashed = st;
            dashColor = s.strokeColor();
        }
    ASSERT_TRUE(dashed);
    EXPECT_EQ(dashed->dash, (std::vector<double>{4, 3}));
    EXPECT_EQ(dashed->cap, ui::LineCap::butt);
    EXPECT_EQ(*dashColor, ui::Color::white(0.8));
    ASSERT_TRUE(weak.tap());
    ASSERT_TRUE(host.get(Query::text("原因2")).tap());  // no time: nothing
    ASSERT_TRUE(host.get(Query::text("原因1")).tap());
    // Three taps but two entries: the branch without a time accepts the tap and sends nothing.
    EXPECT_EQ(jumps, (std::vector<double>{30, 10}));
    EXPECT_TRUE(host.find(Query::text("细节")));
}

TEST_F(FishboneTest, WithoutBranchesOnlyHeaderAndFootnoteShow) {
    Fishbone f;
    Host host(View(FishboneView{f, {}}), {420, 200});
    // With no question set, the header falls back to a bare 为什么.
    EXPECT_TRUE(host.find(Query::text("为什么")));
    EXPECT_TRUE(host.find(Query::text("鱼骨图")));
    EXPECT_TRUE(host.find(Query::text("点击分支跳回原话")));
    EXPECT_TRUE(dots(host).empty());
}

}  // namespace
}  // namespace ondrel
