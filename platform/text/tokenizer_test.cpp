/*
 * Checks the word, sentence and character splitting against mixed English and Chinese texts,
 * comparing words and sentences as strings and characters as byte offsets.
 */
#include "platform/text/tokenizer.h"

#include <string>

#include <gtest/gtest.h>

namespace ondrel::platform::text {
namespace {

std::vector<std::string> texts(std::string_view text, const std::vector<TextRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges) out.emplace_back(text.substr(r.begin, r.end - r.begin));
    return out;
}

TEST(TokenizerTest, Words) {
    struct Case {
        std::string text;
        const char* hint;
        std::vector<std::string> words;
    };
    // The Chinese sentence is expected to split alike with the "zh-Hans" hint and with none. In
    // the last row the combining accents must not break the word.
    const Case cases[] = {
        {"Hello, world! It's 42.5 times", "en", {"Hello", "world", "It's", "42.5", "times"}},
        {"我们今天下午开会", "zh-Hans", {"我们", "今天", "下午", "开会"}},
        {"我们今天下午开会", "", {"我们", "今天", "下午", "开会"}},
        {"会议记录：OK，谢谢。", "zh-Hans", {"会议", "记录", "OK", "谢谢"}},
        {"   ", "en", {}},
        {"", "en", {}},
        {"e\u0301te\u0301", "fr", {"e\u0301te\u0301"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(texts(c.text, wordTokens(c.text, c.hint)), c.words);
    }
}

TEST(TokenizerTest, Sentences) {
    const std::string text = "Hi there. How are you?  好的。再见！\nBye";
    // The expected pieces joined together give the whole text back, since blanks and the line
    // break stay with the sentence before them.
    EXPECT_EQ(texts(text, sentenceRanges(text)),
              (std::vector<std::string>{"Hi there. ", "How are you?  ", "好的。", "再见！\n", "Bye"}));
    EXPECT_TRUE(sentenceRanges("").empty());
}

TEST(TokenizerTest, CharacterOffsets) {
    // "e" with its two-byte accent fills bytes 0 to 3, "a" one more and "中" three, hence the final
    // 7.
    EXPECT_EQ(characterOffsets("e\u0301a中"), (std::vector<std::size_t>{0, 3, 4, 7}));
    EXPECT_EQ(characterOffsets(""), std::vector<std::size_t>{0});
    const std::string flag = "\U0001F1E8\U0001F1F3";
    EXPECT_EQ(characterOffsets(flag + "x"), (std::vector<std::size_t>{0, 8, 9}));
}

}  // namespace
}  // namespace ondrel::platform::text
