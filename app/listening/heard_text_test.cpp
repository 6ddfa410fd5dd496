#include "app/listening/heard_text.h"

#include <gtest/gtest.h>

#include "app/listening/listening_fixtures_test.h"

#include <string>
#include <vector>

namespace ondrel {
namespace {

using B = HeardText::Boundary;
using Cut = HeardText::Cut;
using Halves = HeardText::Halves;

using listening_test::repeat;
using listening_test::words;

// A tokeniser that answers the given words, found one after another in the text.
HeardText::WordTokens scripted(std::vector<std::string> tokens) {
    return [tokens](std::string_view text, std::string_view) {
        std::vector<platform::text::TextRange> out;
        std::size_t from = 0;
        for (const auto& token : tokens) {
            std::size_t at = text.find(token, from);
            if (at == std::string_view::npos) break;
            out.push_back({at, at + token.size()});
            from = at + token.size();
        }
        return out;
    };
}

TEST(HeardTextClean, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"so... then", "so… then"},
        {"a , b", "a, b"},
        {"Hello  world ..", "Hello world…"},
        {"嗯……，，走吧", "嗯…走吧"},
        {"，好的", "好的"},
        {"- ok then", "ok then"},
        {"", ""},
        {"wait … … , okay", "wait… okay"},
        {"yes,, , no", "yes, no"},
        {"—。 \n fine ?", "fine?"},
        {"ok\xff..", "ok\xEF\xBF\xBD…"},  // invalid UTF-8 becomes a replacement character
    };
    for (auto [in, out] : cases) EXPECT_EQ(HeardText::clean(in), out) << in;
}

TEST(HeardTextFuller, TheDraftWinsOnlyWhenClearlyLonger) {
    struct Case {
        std::string final, draft, expected;
    };
    const Case cases[] = {
        {repeat("字", 10), repeat("字", 16) + "..", repeat("字", 16) + "…"},
        {repeat("字", 10), repeat("字", 15), repeat("字", 10)},
        {words(20), words(23), words(23)},
        {words(20), words(22), words(20)},
        {words(2), "a b c d e - -", "a b c d e - -"},  // dashes are no words: 5 words, just enough
        {words(2), "a b c d", words(2)},
    };
    for (const auto& c : cases) EXPECT_EQ(HeardText::fuller(c.final, c.draft), c.expected) << c.draft;
}

TEST(HeardTextMeasures, SizeIsCJKAndCapped) {
    EXPECT_EQ(HeardText::size("one two\nthree  four "), 4);
    EXPECT_EQ(HeardText::size("你好，世界 ok"), 6);  // letters only, the comma and space are not
    EXPECT_EQ(HeardText::size(""), 0);
    EXPECT_TRUE(HeardText::isCJK("カタカナ"));
    EXPECT_TRUE(HeardText::isCJK("abc 中"));
    EXPECT_FALSE(HeardText::isCJK("한국어"));  // Hangul is not part of this test
    EXPECT_EQ(HeardText::capped("zh-CN"), 60);
    EXPECT_EQ(HeardText::capped("ja"), 60);
    EXPECT_EQ(HeardText::capped("en"), 25);
}

TEST(HeardTextEndsSentence, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"It is 3.", false},
        {"Wait..", false},
        {"This is four words.", false},
        {"We will meet again tomorrow.", true},
        {"We will meet again tomorrow?  ", true},
        {repeat("字", 12) + "。", true},
        {repeat("字", 11) + "。", false},
        {"We will meet again tomorrow", false},
        {"   ", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(HeardText::endsSentence(text), expected) << text;
}

TEST(HeardTextSplitAtSentenceEnd, Table) {
    EXPECT_EQ(HeardText::splitAtSentenceEnd("This is the first sentence here. And then"),
              (Halves{"This is the first sentence here.", "And then"}));
    EXPECT_FALSE(HeardText::splitAtSentenceEnd("This is the first sentence here."));
    EXPECT_FALSE(HeardText::splitAtSentenceEnd("This is the first sentence here. ..."));  // no letter follows
    EXPECT_EQ(HeardText::splitAtSentenceEnd("One two three four five. Six seven eight nine ten! and"),
              (Halves{"One two three four five. Six seven eight nine ten!", "and"}));
    EXPECT_FALSE(HeardText::splitAtSentenceEnd("Too short. Then more words"));
}

TEST(HeardTextBoundaries, ChineseConnectivesAndParticlesWithAScriptedTokeniser) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
        std::vector<Cut> expected;
    };
    const Case cases[] = {
        // 所以 split in two tokens: no word cut inside, its start a clause; 吧 a particle: a clause after it.
        {"我们明天开会所以大家早点来吧好的",
         {"我们", "明天", "开会", "所", "以", "大家", "早点", "来", "吧", "好的"},
         {{2, B::word}, {4, B::word}, {6, B::clause}, {8, B::word}, {10, B::word}, {12, B::word}, {13, B::word},
          {14, B::clause}}},
        // Where one connective ends another begins: the second start stays a word cut.
        {"他说因为所以", {"他", "说", "因为", "所以"}, {{1, B::word}, {2, B::clause}, {4, B::word}}},
        // A connective not followed by a token start is not one.
        {"所以然后呢", {"所以然", "后", "呢"}, {{3, B::word}, {4, B::word}}},
        // Sentence and clause marks; a comma counts for Chinese in both widths.
        {"好的。走吧,去", {"好的", "走", "吧", "去"}, {{3, B::sentence}, {4, B::word}, {5, B::clause}, {6, B::clause}}},
        // A combining mark stays with its character: offsets count characters.
        {"字\u0301，好", {"字\u0301", "好"}, {{2, B::clause}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeardText::boundaries(c.text, "zh-CN", scripted(c.tokens)), c.expected) << c.text;
    }
}

TEST(HeardTextBoundaries, MarksSpacesAndLanguages) {
    struct Case {
        std::string text, language;
        std::vector<std::string> tokens;
        std::vector<Cut> expected;
    };
    const Case cases[] = {
        // A cut followed by spaces is reported after them; two entries may share an offset.
        {"Hi there, you", "en", {"Hi", "there", "you"}, {{3, B::word}, {10, B::clause}, {10, B::word}}},
        // Followed only by spaces: reported at the end of the text. A final full stop is no cut.
        {"Done.  ", "en", {"Done"}, {{7, B::sentence}}},
        {"Done.", "en", {"Done"}, {}},
        // "、" is a clause mark for Japanese only; "," is not for Japanese.
        {"はい、いいえ,", "ja", {}, {{3, B::clause}}},
        {"a、b", "en", {}, {}},
        // An emoji with a skin-tone modifier is one character.
        {"👍🏽, ok", "en", {"ok"}, {{3, B::clause}, {3, B::word}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeardText::boundaries(c.text, c.language, scripted(c.tokens)), c.expected) << c.text;
    }
}

TEST(HeardTextBoundaries, PlatformTokeniser) {
    EXPECT_EQ(HeardText::boundaries("We met. Then we left", "en"),
              (std::vector<Cut>{{3, B::word}, {8, B::sentence}, {8, B::word}, {13, B::word}, {16, B::word}}));
}

TEST(HeardTextSplit, NearestStrongEnoughCutWithLongEnoughHalves) {
    struct Case {
        std::string text;
        int near;
        B kind;
        int within;
        std::optional<Halves> expected;
    };
    const Case cases[] = {
        {"This is the first part, and this is the second part", 24, B::clause, 8,
         Halves{"This is the first part,", "and this is the second part"}},
        // The only clause cut leaves a head of two words.
        {"Short one, then a much longer tail here", 10, B::clause, 8, std::nullopt},
        // Out of reach.
        {"This is the first part, and this is the second part", 40, B::clause, 8, std::nullopt},
        // Equal distance: the stronger kind.
        {"a1 a2 a3 a4 a5, b1 b2 b3 b4.c1", 22, B::clause, 6, Halves{"a1 a2 a3 a4 a5, b1 b2 b3 b4.", "c1"}},
        // Equal distance and kind: the earlier.
        {"a1 a2 a3 a4 a5, b1 b2 b3 b4 b5, c1", 24, B::clause, 8, Halves{"a1 a2 a3 a4 a5,", "b1 b2 b3 b4 b5, c1"}},
        // A tail without letters is no tail.
        {"one two three four five, 123", 25, B::clause, 8, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HeardText::split(c.text, c.near, c.kind, c.within, "en"), c.expected) << c.text;

    // A CJK head needs 12 letters.
    const std::string zh = repeat("字", 11) + "，" + repeat("字", 5) + "。" + repeat("字", 4);
    EXPECT_FALSE(HeardText::split(zh, 12, B::clause, 5, "zh-CN", scripted({})));
    EXPECT_EQ(HeardText::split(zh, 16, B::clause, 8, "zh-CN", scripted({})),
              (Halves{repeat("字", 11) + "，" + repeat("字", 5) + "。", repeat("字", 4)}));
}

TEST(HeardTextInsideConnectives, MapsInnerOffsetsToTheStart) {
    auto chars = [](std::vector<std::string> v) { return v; };
    EXPECT_EQ(HeardText::insideConnectives(chars({"我", "们", "所", "以", "就", "是", "说"})),
              (std::map<int, int>{{3, 2}, {5, 4}, {6, 4}}));
    EXPECT_TRUE(HeardText::insideConnectives(chars({"好", "的"})).empty());
}

TEST(HeardTextEndsInLatin, CountsAsciiLettersAfterTheLastCJKOrHangul) {
    EXPECT_TRUE(HeardText::endsInLatin("我们开会。please send me the report"));
    EXPECT_FALSE(HeardText::endsInLatin("我们开会。send the file"));
    EXPECT_FALSE(HeardText::endsInLatin("please send me the report 한"));
    EXPECT_TRUE(HeardText::endsInLatin("please send me the report"));  // no CJK: counted from the start
    EXPECT_FALSE(HeardText::endsInLatin("我们开会。éééééééééééééééé"));  // not ASCII
}

TEST(HeardTextContinues, Table) {
    struct Case {
        std::string previous, next;
        double gap;
        bool cut, expected;
    };
    const Case cases[] = {
        {"we were saying,", "that it works", 1.6, true, false},
        {"we were saying,", "that it works", -0.6, true, false},
        {"we were saying,", "that it works", 1.5, false, true},
        {"你们准备好了吗？", "好了", 0.2, true, false},
        {"We stopped.", "and then", 0.2, false, false},
        {"We stopped.", "And then", 0.2, true, false},
        {"We stopped.", "and then", 0.2, true, true},
        {"", "and then", 0.2, true, false},
        {words(40) + ",", "more", 0.2, true, false},
        {words(39) + ",", "more", 0.2, true, true},
        // Half of 80 characters is over 39; 79 characters pass that test but not the joint size cap.
        {repeat("字", 80), "好", 0.2, true, false},
        {repeat("字", 30) + "，", repeat("字", 30), 0.2, true, true},
        {repeat("字", 30) + "，", repeat("字", 31), 0.2, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeardText::continues(c.previous, c.next, c.gap, c.cut), c.expected) << c.previous << " | " << c.next;
}

TEST(HeardTextJoin, Table) {
    EXPECT_EQ(HeardText::join("hello.", "world"), "hello world");
    EXPECT_EQ(HeardText::join("你好。", "世界"), "你好世界");
    EXPECT_EQ(HeardText::join("hello,", "world"), "hello, world");
    EXPECT_EQ(HeardText::join("好.", "的"), "好的");
}

TEST(HeardTextFullWidth, Table) {
    struct Case {
        const char* text;
        const char* lang;
        const char* expected;
    };
    const Case cases[] = {
        {"你好, 世界", "zh-Hans", "你好，世界"},
        {"OK, fine", "zh-Hans", "OK, fine"},
        {"你好 , 世界", "zh-Hans", "你好 , 世界"},
        {"你好, 世界", "en", "你好, 世界"},
        {"本当?  はい! 次: 終わり; 以上.", "ja", "本当？はい！次：終わり；以上."},
        {"字\u0301, 好", "zh", "字\u0301, 好"},  // the combining mark is no Han scalar
        {", 好", "zh", ", 好"},
    };
    for (const auto& c : cases) EXPECT_EQ(HeardText::fullWidthPunctuation(c.text, c.lang), c.expected) << c.text;
}

}  // namespace
}  // namespace ondrel
