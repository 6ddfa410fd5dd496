/*
 * Checks how the notes engine cuts meetings into parts, joins and caps topics, merges live replies
 * and carries times over. Small helpers build lines and topics whose titles and point names show
 * where each piece came from, so the expected lists can be read directly. The tests share no
 * state: each builds its own input and calls the static engine functions. The figures are mostly
 * chosen to sit on a limit or a tie, so changing a limit in the engine means working them out
 * again.
 */
#include <gtest/gtest.h>

#include "app/notes/notes_engine.h"
#include "app/notes/notes_test_support.h"

namespace ondrel {
namespace {

using namespace notes_test;
using Opt = std::optional<double>;
using Ranges = std::vector<NotesEngine::Range>;

// Speaker and text are the same on every line, so only the times can influence where a cut falls.
std::vector<TranscriptLine> at(std::initializer_list<double> times) {
    std::vector<TranscriptLine> lines;
    for (double t : times) lines.push_back(line(t, "them", "x"));
    return lines;
}

std::vector<std::string> titles(const std::vector<NoteTopic>& topics) {
    std::vector<std::string> out;
    for (const auto& t : topics) out.push_back(t.title);
    return out;
}

// Points are named after the title, as in "b1" and "b2", so a joined list shows which topic gave
// each one. `firstTime` fills only the first slot; the others stay blank.
NoteTopic pointed(double start, std::string title, int points, std::optional<double> firstTime = std::nullopt) {
    NoteTopic t = topic(start, title, "");
    for (int i = 0; i < points; ++i) t.points.push_back(title + std::to_string(i + 1));
    if (firstTime && points > 0) {
        t.pointTimes = std::vector<Opt>(std::size_t(points));
        (*t.pointTimes)[0] = firstTime;
    }
    return t;
}

TEST(NotesTopicsTest, PartsOfLongMeetings) {
    EXPECT_EQ(NotesEngine::parts({}), Ranges{});
    EXPECT_EQ(NotesEngine::parts(at({0, 6000})), (Ranges{{0, 2}}));  // exactly 100 minutes
    // 6030 s makes two parts with the cut at 3015 s. The line at exactly 3015 opens the second
    // part.
    EXPECT_EQ(NotesEngine::parts(at({0, 3000, 3015, 6030})), (Ranges{{0, 2}, {2, 4}}));  // 100.5 minutes
    // Three parts, with cuts at 2420 and 4840 s, both of them exact line times.
    EXPECT_EQ(NotesEngine::parts(at({0, 2000, 2420, 4000, 4840, 7260})), (Ranges{{0, 2}, {2, 4}, {4, 6}}));
    EXPECT_EQ(NotesEngine::parts(longMeeting()), (Ranges{{0, 2}, {2, 4}, {4, 7}}));
    // A long silence puts both cuts before the same line: it is cut once.
    EXPECT_EQ(NotesEngine::parts(at({0, 1, 2, 7800})), (Ranges{{0, 3}, {3, 4}}));
    // Absurd times neither hang nor lose lines.
    auto parts = NotesEngine::parts(at({0, 1e300}));
    // An ASSERT is needed here, because back() on an empty list would be undefined.
    ASSERT_FALSE(parts.empty());
    // The last range has to end at the line count, or the final line would be lost.
    EXPECT_EQ(parts.back().second, 2u);
}

TEST(NotesTopicsTest, Subjects) {
    // Covers both bracket forms, a title that is only a bracket, a bracket in the middle, two
    // brackets of which just the last goes, and a closing bracket without an opening one.
    struct Case {
        const char* title;
        const char* subject;
    } cases[] = {
        {"预算评审（第三季度）", "预算评审"}, {"预算评审 (Q3)", "预算评审"}, {"(草稿)", "(草稿)"},
        {"  招聘  ", "招聘"},                {"A (b) c", "A (b) c"},          {"预算 (a) (b)", "预算 (a)"},
        {"预算）", "预算）"},
    };
    for (const auto& c : cases) EXPECT_EQ(NotesEngine::subject(c.title), c.subject) << c.title;
}

TEST(NotesTopicsTest, JoiningKeepsAtMostFourPoints) {
    // For {1, 4} the second side has three or more points, so the first may keep two but has only
    // one, leaving 4 - 1 = 3 for the second. For {5, 0} the first side takes all four places.
    struct Case {
        int a, b, keptA, keptB;
    } cases[] = {{3, 3, 2, 2}, {1, 4, 1, 3}, {4, 1, 3, 1}, {0, 5, 0, 4}, {2, 2, 2, 2}, {5, 0, 4, 0}};
    for (const auto& c : cases) {
        // Names the failing case by its point counts, such as "4+1", since all cases share the
        // same assertions.
        SCOPED_TRACE(std::to_string(c.a) + "+" + std::to_string(c.b));
        auto j = NotesEngine::joined(pointed(10, "a", c.a), pointed(20, "b", c.b));
        std::vector<std::string> expected;
        for (int i = 0; i < c.keptA; ++i) expected.push_back("a" + std::to_string(i + 1));
        for (int i = 0; i < c.keptB; ++i) expected.push_back("b" + std::to_string(i + 1));
        EXPECT_EQ(j.points, expected);
        EXPECT_EQ(j.start, 10);
        EXPECT_EQ(j.title, "a / b");
    }
}

TEST(NotesTopicsTest, JoiningSummariesTimesAndFishbones) {
    // The first summary ends in "。", so the second follows without a space.
    NoteTopic a = topic(0, "a", "讨论预算。", {"p"}), b = topic(5, "b", "决定延期", {"q"});
    EXPECT_EQ(NotesEngine::joined(a, b).summary, "讨论预算。决定延期");
    // Without a closing full-width mark, a space keeps the two summaries apart.
    a.summary = "Budget talk";
    b.summary = "Delay agreed";
    EXPECT_EQ(NotesEngine::joined(a, b).summary, "Budget talk Delay agreed");
    // An empty first summary must not leave a leading space.
    a.summary = "";
    EXPECT_EQ(NotesEngine::joined(a, b).summary, "Delay agreed");

    EXPECT_FALSE(NotesEngine::joined(a, b).pointTimes);
    b.pointTimes = std::vector<Opt>{42.0};
    // The untimed point of the first topic takes a blank slot, which keeps 42 lined up with "q".
    EXPECT_EQ(NotesEngine::joined(a, b).pointTimes, (std::vector<Opt>{std::nullopt, 42.0}));

    // Only one fishbone fits in a topic: the second topic's is used while the first has none, and
    // the first's wins once it is set.
    b.fishbone = Fishbone{"why", {}};
    EXPECT_EQ(NotesEngine::joined(a, b).fishbone->question, "why");
    a.fishbone = Fishbone{"first", {}};
    EXPECT_EQ(NotesEngine::joined(a, b).fishbone->question, "first");
}

TEST(NotesTopicsTest, ThinningJoinsSameSubjectsFirstThenShortestSpans) {
    // The first pair covers 0 to 700 s and the second only 600 to 800 s. By time the second would
    // be joined, so this shows that equal subjects go first.
    std::vector<NoteTopic> same = {topic(0, "预算 (上)", "上半。"), topic(600, "预算 (下)", "下半。"), topic(700, "招聘", "")};
    auto thin = NotesEngine::thinned(same, 2, 800);
    EXPECT_EQ(titles(thin), (std::vector<std::string>{"预算 (上)", "招聘"}));
    // A join on the same subject keeps the first summary alone and does not append the second.
    EXPECT_EQ(thin[0].summary, "上半。");

    // Spans: A-B 0..700, B-C 600..1000 (the end): A and B is not the shortest.
    std::vector<NoteTopic> spans = {topic(0, "A", ""), topic(600, "B", ""), topic(700, "C", "")};
    EXPECT_EQ(titles(NotesEngine::thinned(spans, 2, 1000)), (std::vector<std::string>{"A", "B / C"}));
    // Equal spans (700 s each): the earlier pair.
    EXPECT_EQ(titles(NotesEngine::thinned(spans, 2, 1300)), (std::vector<std::string>{"A / B", "C"}));
    // A cap of 0 is treated as 1, so one topic is left.
    EXPECT_EQ(NotesEngine::thinned(spans, 0, 1000).size(), 1u);
    EXPECT_EQ(NotesEngine::thinned(spans, 5, 1000).size(), 3u);
}

TEST(NotesTopicsTest, CappingFoldsTheTailWithAllPoints) {
    // With a cap of 2, "c" is folded into "b". Its only time, 25, belongs to c1 and must end up in
    // the fourth slot, after the three blanks for b1 to b3.
    std::vector<NoteTopic> topics = {pointed(0, "a", 1), pointed(10, "b", 3), pointed(20, "c", 3, 25.0)};
    auto capped = NotesEngine::capped(topics, 2);
    ASSERT_EQ(capped.size(), 2u);
    EXPECT_EQ(capped[1].points, (std::vector<std::string>{"b1", "b2", "b3", "c1", "c2", "c3"}));
    EXPECT_EQ(capped[1].pointTimes,
              (std::vector<Opt>{std::nullopt, std::nullopt, std::nullopt, 25.0, std::nullopt, std::nullopt}));
    EXPECT_EQ(capped[1].start, 10);
    EXPECT_EQ(NotesEngine::capped(topics, 0).size(), 1u);
    // Folding untimed topics must not create a list of blanks.
    EXPECT_FALSE(NotesEngine::capped({pointed(0, "a", 1), pointed(1, "b", 1)}, 1)[0].pointTimes);
}

std::vector<NoteTopic> numbered(int n, const std::string& prefix, double step = 60) {
    std::vector<NoteTopic> out;
    for (int i = 0; i < n; ++i) out.push_back(topic(i * step, prefix + std::to_string(i + 1), "s"));
    return out;
}

TEST(NotesTopicsTest, LiveMergeKeepsSettledTopicsAndAtMostTwelve) {
    // A first live pass takes every returned topic, the tail folded into the twelfth.
    auto first = NotesEngine::merge({}, 0, numbered(14, "r"));
    // r13 and r14 are folded into r12, which keeps its own title.
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(first[11].title, "r12");

    // 10 current topics, 8 settled: of 5 new ones only the last 3 come in.
    auto current = numbered(10, "c");
    // Room is 10 - 8 + 1 = 3, so n1 and n2 are dropped. The total of 8 + 3 = 11 needs no joining.
    auto merged = NotesEngine::merge(current, 8, numbered(5, "n"));
    EXPECT_EQ(titles(merged), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "n3", "n4", "n5"}));

    // Settled titles are never replaced, whatever their content.
    std::vector<NoteTopic> repeats(current.begin(), current.begin() + 3);
    repeats[0].summary = "changed";
    // Every returned title is settled, so nothing is fresh and the current list comes back whole,
    // with the unsettled c9 and c10.
    EXPECT_EQ(NotesEngine::merge(current, 8, repeats), current);
    auto withNew = repeats;
    withNew.push_back(topic(900, "new", "s"));
    // One fresh topic is enough to replace the unsettled c9 and c10, while c1 keeps its old
    // summary rather than "changed".
    auto m = NotesEngine::merge(current, 8, withNew);
    EXPECT_EQ(titles(m).back(), "new");
    EXPECT_EQ(m[0].summary, "s");
}

TEST(NotesTopicsTest, LiveMergeJoinsShortestSettledPairsToMakeRoom) {
    // 13 topics, 11 settled. A pair covers from its first start to the start of what follows it: c4-c5 and
    // c9-c10 cover 100 s, every other settled pair more.
    std::vector<double> starts = {0, 100, 200, 300, 310, 400, 500, 600, 700, 710, 800, 900, 1000};
    std::vector<NoteTopic> current;
    for (std::size_t i = 0; i < starts.size(); ++i) current.push_back(topic(starts[i], "c" + std::to_string(i + 1), "s"));
    // Room is 13 - 11 + 1 = 3, so all three come in. Together with 11 settled topics that makes
    // 14, and two joins bring it to 12.
    std::vector<NoteTopic> returned = {current[11], current[12], topic(1100, "new", "s")};
    auto merged = NotesEngine::merge(current, 11, returned);
    EXPECT_EQ(titles(merged), (std::vector<std::string>{"c1", "c2", "c3", "c4 / c5", "c6", "c7", "c8", "c9 / c10", "c11",
                                                        "c12", "c13", "new"}));
}

TEST(NotesTopicsTest, LiveMergeShortensLongSummaries) {
    // Each of these characters takes several bytes in UTF-8, so the limits hold only if characters
    // are counted.
    auto han = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "字";
        return s;
    };
    // In order: a stop at index 49 ends the text there; a stop at index 4 is too early, so 160
    // characters and an ellipsis remain; exactly 160 characters pass unchanged; and the last case
    // loses its two leading spaces only after the cut, leaving 158.
    struct Case {
        std::string summary;
        std::string expected;
    } cases[] = {
        {han(49) + "。" + han(150), han(49) + "。"},
        {"abcd." + std::string(195, 'x'), "abcd." + std::string(155, 'x') + "…"},
        {han(160), han(160)},
        {"  " + std::string(158, 'y') + "   " + std::string(40, 'z'), std::string(158, 'y') + "…"},
    };
    for (const auto& c : cases) {
        // The shortening function is local to the engine's source file, so it is reached through a
        // merge with no settled topics.
        auto merged = NotesEngine::merge({}, 0, {topic(0, "t", c.summary)});
        EXPECT_EQ(merged.at(0).summary, c.expected);
    }
}

TEST(NotesTopicsTest, CarriedTimesNeverMoveLater) {
    MeetingNotes old;
    old.topics = {topic(300, "a", "", {"known", "other"})};
    old.topics[0].pointTimes = std::vector<Opt>{300.0, std::nullopt};
    old.conclusions = {NoteItem{"same words", std::nullopt, 1, 100.0}, NoteItem{"old wording", std::nullopt, 1, 50.0}};
    // The same words also occur as a conclusion at 100 s, which is read first, so 999 is ignored.
    old.todos = {NoteItem{"same words", std::nullopt, 1, 999.0}};

    MeetingNotes now;
    // "known" has an earlier time in the old notes, "fresh" has none there, and "late" lies after
    // its topic's start.
    now.topics = {topic(400, "b", "", {"known", "fresh"}), topic(100, "c", "", {"late"})};
    now.topics[0].pointTimes = std::vector<Opt>{420.0, 450.0};
    now.topics[1].pointTimes = std::vector<Opt>{500.0};
    now.conclusions = {NoteItem{"same words", std::nullopt, 1, 200.0}, NoteItem{"new wording", std::nullopt, 1, 80.0}};
    now.todos = {NoteItem{"same words", std::nullopt, 1, std::nullopt}};
    NotesEngine::carryTimes(old, now);

    EXPECT_EQ(now.topics[0].pointTimes, (std::vector<Opt>{300.0, 450.0}));
    // The start follows the carried point time back from 400 to 300.
    EXPECT_EQ(now.topics[0].start, 300);
    // The only point is at 500, later than the start, so the start stays.
    EXPECT_EQ(now.topics[1].start, 100);
    EXPECT_EQ(now.conclusions[0].t, Opt(100));
    // The wording changed, so the old 50 s finds no match and the item keeps its own time.
    EXPECT_EQ(now.conclusions[1].t, Opt(80));
    EXPECT_EQ(now.todos[0].t, Opt(100));  // the first remembered time of the text wins

    // Nothing known and nothing timed: point times stay absent.
    MeetingNotes bare;
    bare.topics = {topic(5, "d", "", {"x"})};
    NotesEngine::carryTimes(MeetingNotes{}, bare);
    EXPECT_FALSE(bare.topics[0].pointTimes);
    EXPECT_EQ(bare.topics[0].start, 5);
}

}  // namespace
}  // namespace ondrel
