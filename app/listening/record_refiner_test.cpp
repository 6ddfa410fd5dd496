/*
 * Checks which lines settle, where the cuts fall and what stays pending. Most tests build a
 * refiner from literal lines, settle once, and compare the returned pieces with the text and lines
 * left behind. The others call split and wordStarts directly, to pin the raw positions and edges
 * that settle depends on.
 */
#include "app/listening/record_refiner.h"

#include <gtest/gtest.h>

#include "platform/text/unicode.h"

namespace ondrel {
namespace {

using Settled = std::vector<std::pair<int, std::string>>;

std::vector<std::string> chars(std::string_view s) { return platform::text::graphemes(s); }

RecordRefiner refiner(std::vector<RecordRefiner::Line> lines, std::string pending, double heardThrough) {
    RecordRefiner r;
    r.lines = std::move(lines);
    r.pending = std::move(pending);
    r.heardThrough = heardThrough;
    return r;
}

TEST(RecordRefinerTest, WhichLinesSettleDependsOnHowFarTheSecondPassHeard) {
    struct Case {
        std::vector<RecordRefiner::Line> lines;
        double heardThrough;
        std::vector<int> settled;
    };
    const RecordRefiner::Line a{1, 6, 10.0, "hello there"}, b{2, 10.5, 13.0, "see you"};
    const Case cases[] = {
        {{a, b}, 9.96, {1}},       // within the tolerance, and a newer line follows
        {{a, b}, 9.94, {}},
        {{a}, 10.0, {}},           // the newest line needs two more seconds
        {{a}, 11.99, {}},
        {{a}, 12.0, {1}},
        {{a, b}, 15.0, {1, 2}},
    };
    for (const auto& c : cases) {
        // settle changes the refiner, so each case starts from a new one; the pending text is the
        // same throughout because only the ids are compared.
        auto r = refiner(c.lines, "Hello there. See you.", c.heardThrough);
        std::vector<int> ids;
        for (const auto& [id, text] : r.settle(false)) ids.push_back(id);
        EXPECT_EQ(ids, c.settled) << c.heardThrough << " with " << c.lines.size() << " lines";
        EXPECT_EQ(r.lines.size(), c.lines.size() - c.settled.size());
    }
}

// The first old text has 23 characters and its raw cut is 26, just before the "F". The search
// finds the "?" at index 24 and pulls the cut back to 25, so the space opens the second piece.
TEST(RecordRefinerTest, CutsLandAfterThePunctuationThatFollowsEachLine) {
    auto r = refiner({{1, 0, 2, "hello there how are you"}, {2, 2, 4, "fine thanks"}},
                     "Hello there, how are you? Fine, thanks.", 10);
    EXPECT_EQ(r.settle(true), (Settled{{1, "Hello there, how are you?"}, {2, " Fine, thanks."}}));
    EXPECT_EQ(r.pending, "");
    EXPECT_TRUE(r.lines.empty());
}

TEST(RecordRefinerTest, TheNextUnsettledLineAnchorsTheEndAndTheRestStaysPending) {
    auto r = refiner({{1, 0, 2, "good morning"}, {2, 2, 9, "let us begin"}}, "Good morning. Let us begin", 2.5);
    EXPECT_EQ(r.settle(false), (Settled{{1, "Good morning."}}));
    EXPECT_EQ(r.pending, " Let us begin");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].id, 2);
}

// The old text matches the first 13 characters exactly, so the cut is 13. Without the free tail
// the alignment would run to the end and the line would take all 27.
TEST(RecordRefinerTest, WithAFreeTailNewTextPastTheOldLinesStaysForLaterLines) {
    auto r = refiner({{1, 0, 2, "one two three"}}, "one two three four five six", 5);
    EXPECT_EQ(r.settle(false), (Settled{{1, "one two three"}}));
    EXPECT_EQ(r.pending, " four five six");
}

TEST(RecordRefinerTest, EmptyPendingGivesEmptyTexts) {
    auto r = refiner({{1, 0, 1, "a b"}, {2, 1, 2, "c d"}}, "", 10);
    EXPECT_EQ(r.settle(true), (Settled{{1, ""}, {2, ""}}));
    // Without lines settle returns at once, even on the final call.
    EXPECT_TRUE(refiner({}, "x", 10).settle(true).empty());
}

TEST(RecordRefinerTest, ACutInsideAWordMovesToTheNearerWordEdgeAndTheFollowingOneOnATie) {
    // Old texts end in the middle of "abcdef" / "abcd": no punctuation is near, so word edges decide.
    struct Case {
        std::string now;
        std::vector<std::string> old;
        int expected;
    };
    const Case cases[] = {
        {"xx abcdef yy", {"xx abcd", "ef yy"}, 9},   // position 7: 9 is 2 away, 3 is 4 away
        {"xx abcdef yy", {"xx ab", "cdef yy"}, 3},   // position 5: 3 is 2 away, 9 is 4 away
        {"xx abcd yy", {"xx ab", "cd yy"}, 7},       // position 5: 3 and 7 are both 2 away
    };
    // The old texts joined equal `now`, so the alignment is exact and the raw first cut is simply
    // the length of the first old text.
    for (const auto& c : cases)
        EXPECT_EQ(RecordRefiner::split(chars(c.now), c.old, false).front(), c.expected) << c.now;
}

TEST(RecordRefinerTest, SplitMapsEveryEndToZeroWhenEitherSideIsEmpty) {
    EXPECT_EQ(RecordRefiner::split({}, {"a", "b"}, false), (std::vector<int>{0, 0}));
    EXPECT_EQ(RecordRefiner::split(chars("abc"), {"", ""}, false), (std::vector<int>{0, 0}));
    EXPECT_TRUE(RecordRefiner::split(chars("abc"), {}, true).empty());
}

// One replaced character does not shift the alignment: the first cut lands at 7, already behind
// the full-width stop, and stays there. The final call gives the second line everything after it.
TEST(RecordRefinerTest, ChineseLinesSplitAtTheFullWidthMark) {
    auto r = refiner({{1, 0, 2, "今天天气很好"}, {2, 2, 4, "我们出去走走"}}, "今天天气真好。我们出去走走吧。", 10);
    EXPECT_EQ(r.settle(true), (Settled{{1, "今天天气真好。"}, {2, "我们出去走走吧。"}}));
}

TEST(RecordRefinerTest, WordStartsHoldBothEdgesOfEveryWord) {
    EXPECT_EQ(RecordRefiner::wordStarts(chars("ab, cd")), (std::set<int>{0, 2, 4, 6}));
    // With no characters, 0 and the count are the same entry.
    EXPECT_EQ(RecordRefiner::wordStarts({}), (std::set<int>{0}));
}

}  // namespace
}  // namespace ondrel
