#include "platform/text/containment.h"

#include <gtest/gtest.h>

namespace ondrel::platform::text {
namespace {

TEST(ContainmentTest, OnlyLetterCaseIsIgnored) {
    struct Case {
        const char* text;
        const char* part;
        const char* locale;
        bool contains;
    };
    const Case cases[] = {
        {"we met Kubernetes people", "KUBERNETES", "en-US", true},
        {"KUBERNETES", "kubernetes", "zh-Hans-CN", true},
        {"会议讨论了预算", "预算", "zh-Hans-CN", true},
        {"Straße", "STRASSE", "de-DE", true},   // full folding: ß is ss
        {"ΣΊΣΥΦΟΣ", "σίσυφος", "el-GR", true},  // final sigma folds like sigma
        {"ＡＢＣ", "abc", "en-US", false},      // full width is not folded
        {"abc", "ＡＢＣ", "en-US", false},
        {"café", "cafe", "fr-FR", false},        // nor are diacritics
        {"cafe", "CAFÉ", "fr-FR", false},
        {"İstanbul", "istanbul", "tr-TR", true},  // Turkish: İ is the capital of i
        {"ISTANBUL", "istanbul", "tr-TR", false},  // and I that of ı
        {"ISTANBUL", "ıstanbul", "tr-TR", true},
        {"ISTANBUL", "istanbul", "en-US", true},
        {"short", "longer than the text", "en-US", false},
        {"", "a", "en-US", false},
        {"anything", "", "en-US", false},  // an empty part is contained in nothing
        {"", "", "en-US", false},
        {"bad \xff byte", "BYTE", "en-US", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.part + " / " + c.locale);
        EXPECT_EQ(localizedCaseInsensitiveContains(c.text, c.part, c.locale), c.contains);
        // Folded once and kept, as a search keeps its records' texts: the same answer.
        EXPECT_EQ(FoldedText(c.text, c.locale).contains(FoldedText(c.part, c.locale)), c.contains);
        // Folded into UTF-8 bytes, as a search keeps many texts in one buffer.
        std::string text = "<", part;
        appendCaseFolded(text, c.text, c.locale);
        appendCaseFolded(part, c.part, c.locale);
        EXPECT_EQ(!part.empty() && text.find(part) != std::string::npos, c.contains);
    }
}

TEST(ContainmentTest, TheUsersLocaleFoldsLikeAnyOther) {
    EXPECT_TRUE(localizedCaseInsensitiveContains("Hello World", "WORLD"));
    EXPECT_FALSE(localizedCaseInsensitiveContains("Hello World", ""));
    EXPECT_FALSE(localizedCaseInsensitiveContains("Hello", "Ｈello"));
    EXPECT_TRUE(FoldedText("Hello World").contains(FoldedText("WORLD")));
    EXPECT_FALSE(FoldedText("Hello World").contains(FoldedText("")));
    EXPECT_FALSE(FoldedText().contains(FoldedText()));
}

}  // namespace
}  // namespace ondrel::platform::text
