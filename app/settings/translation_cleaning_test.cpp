/*
 * Runs raw model replies through cleanTranslation and compares the text, or the refusal, with what
 * is expected. The table pairs each reply with a target language, since the same text can pass for
 * one and be refused for another. Separate tests cover broken input, a very long reply and the
 * size of the echo list.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/settings/language.h"

namespace ondrel {
namespace {

TEST(CleanTranslation, Table) {
    struct Case {
        std::string text, target;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"大家好", "zh-CN", "大家好"},
        {"翻译", "zh-CN", std::nullopt},
        {"Translate.", "zh-CN", std::nullopt},
        {"  Übersetzen! ", "de", std::nullopt},
        {"<think>用户要翻译</think>ignored</think>大家好", "zh-CN", "大家好"},
        {"Here is the translation:\n大家好", "zh-CN", "大家好"},
        {"大家好\nNote: the subtitle seems garbled\nmore", "zh-CN", "大家好"},  // commentary after a kept line stops
        {"Translation:   大家好", "zh-CN", "大家好"},
        {"TRANSLATION:\n大家好", "zh-CN", "大家好"},
        {"看起来字幕是乱码", "zh-CN", std::nullopt},
        {"“大家好”", "zh-CN", "大家好"},
        {"“A” and “B”", "en", "“A” and “B”"},
        {"\"Hello\"", "en", "Hello"},
        {"「こんにちは」", "ja", "こんにちは"},
        {"\"", "en", "\""},
        {"Good morning everyone", "zh-CN", std::nullopt},  // still English for a Chinese target
        {"大家早上好 all", "en", std::nullopt},  // more than half CJK for an English target
        {"Good morning 大家", "en", "Good morning 大家"},
        {"2026", "zh-CN", "2026"},
        {"2026", "en", "2026"},
        {"안녕하세요", "ko", "안녕하세요"},
        {"   \n\t", "en", std::nullopt},
        {"line one\r\nline two", "en", "line one line two"},
    };
    // The reply is printed on failure, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(TranslationTexts::cleanTranslation(c.text, c.target), c.expected) << c.text;
}

TEST(CleanTranslation, InvalidUtf8AndHugeRepliesAreHandled) {
    // The stray byte comes back as U+FFFD, three bytes in UTF-8, and the rest of the reply is
    // kept.
    EXPECT_EQ(TranslationTexts::cleanTranslation("ok\xff", "en"), "ok\xEF\xBF\xBD");
    // One line of 1,048,576 letters must come back at full length.
    const std::string huge(1 << 20, 'a');
    EXPECT_EQ(TranslationTexts::cleanTranslation(huge, "en")->size(), huge.size());
}

TEST(CleanTranslation, EchoSetHoldsTheTwentyOneWords) {
    // A set drops duplicates, so a repeated word would not raise this count.
    EXPECT_EQ(TranslationTexts::instructionEchoes().size(), 21u);
}

}  // namespace
}  // namespace ondrel
