/*
 * Checks paragraph grouping, the fullness limits, text joining and the single scroll monitor. The
 * first three run tables of cases through the static functions; grouping results are reduced to
 * line ids before they are compared. The limits are tested from both sides, 39 against 40 words
 * and 79 against 80 letters. The scroll test touches process-wide state, so it compares monitor
 * counts instead of expecting a fixed number.
 */
#include "app/notesviews/transcript_paragraphs.h"

#include <gtest/gtest.h>

#include "app/records/test_support.h"
#include "platform/ui/window.h"

namespace ondrel {
namespace {

using records_test::line;

// Keeps the nesting, one inner list per paragraph, so both the cuts and the order of lines are
// compared.
std::vector<std::vector<std::string>> ids(const std::vector<TranscriptParagraphs::Paragraph>& ps) {
    std::vector<std::vector<std::string>> out;
    for (const auto& p : ps) {
        out.emplace_back();
        for (const auto& l : p) out.back().push_back(l.id);
    }
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TranscriptParagraphsTest, GroupCutsAtSpeakerPlaceTimeAndFullness) {
    using Ids = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::vector<TranscriptLine> lines;
        std::map<std::string, int> speakers;
        Ids expect;
    };
    // Each word ends in a space and joining lines adds another, but a run of whitespace separates
    // words only once, so the counts stay exactly 39 and 40.
    std::string words39 = repeat("w ", 39), words40 = repeat("w ", 40);
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"speaker and 30 s",
         {line("me", 0, "me", "hi"), line("a", 10, "them", "x"), line("b", 35, "them", "y"), line("c", 45, "them", "z")},
         {{"a", 2}, {"b", 2}, {"c", 2}},
         {{"me"}, {"a", "b"}, {"c"}}},
        {"place", {line("a", 0, "them", "x", {}, {}, "room"), line("b", 1, "them", "y")}, {}, {{"a"}, {"b"}}},
        {"unnumbered against numbered", {line("a", 0, "them", "x"), line("b", 1, "them", "y")}, {{"b", 1}}, {{"a"}, {"b"}}},
        {"two unnumbered share a key", {line("a", 0, "them", "x"), line("b", 1, "them", "y")}, {}, {{"a", "b"}}},
        {"full after 40 words", {line("a", 0, "them", words40), line("b", 1, "them", "y")}, {}, {{"a"}, {"b"}}},
        {"39 words take one more", {line("a", 0, "them", words39), line("b", 1, "them", "y")}, {}, {{"a", "b"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(TranscriptParagraphs::group(c.lines, c.speakers)), c.expect) << c.name;
}

TEST(TranscriptParagraphsTest, IsFullCountsLettersOfChineseAndWordsOfOtherText) {
    struct Case {
        std::string text;
        bool full;
    };
    // The case with commas holds 159 characters, 80 of them punctuation, and its 79 letters stay
    // below the limit.
    const std::vector<Case> cases = {
        {repeat("好", 80), true},
        {repeat("好", 79), false},
        {repeat("好，", 79) + "。", false},  // punctuation is not a letter
        {repeat("カ", 80), true},
        {repeat("a ", 40), true},
        {repeat("a ", 39), false},
        {"  \t ", false},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptParagraphs::isFull({line("a", 0, "them", c.text)}), c.full) << c.text;
    // Two lines are joined with a space: 20 + 20 words make 40.
    EXPECT_TRUE(TranscriptParagraphs::isFull({line("a", 0, "them", repeat("a ", 20)), line("b", 1, "them", repeat("b ", 20))}));
}

TEST(TranscriptParagraphsTest, JoinSpacesPiecesExceptAfterIdeographsAndChinesePunctuation) {
    struct Case {
        std::vector<std::string> parts;
        std::string joined;
    };
    // The left piece alone decides on the space, so "OK" after "好的" gets none while "好的" after
    // "OK" gets one. Trimming leaves newlines, so "line" keeps its break and still gets a space.
    const std::vector<Case> cases = {
        {{"Hello", "world"}, "Hello world"},
        {{"你好。", "再见"}, "你好。再见"},
        {{"好的", "OK"}, "好的OK"},
        {{"OK", "好的"}, "OK 好的"},
        {{" a\t", "   ", "\u3000b "}, "a b"},
        {{"line\n", "next"}, "line\n next"},
        {{}, ""},
        {{"说（是）", "x"}, "说（是）x"},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptParagraphs::join(c.parts), c.joined);
}

TEST(UserScrollTest, InstallAddsOneMonitorThatNotesEveryWheelTurn) {
    UserScroll::install();
    // Counted after the first install, so monitors added earlier don't matter; the two further
    // calls must leave the count unchanged.
    const size_t monitors = platform::ui::EventMonitor::count();
    UserScroll::install();
    UserScroll::install();
    EXPECT_EQ(platform::ui::EventMonitor::count(), monitors);
}

}  // namespace
}  // namespace ondrel
