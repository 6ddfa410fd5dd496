#include "platform/text/containment.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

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
        // Matched in place, as a search matches the texts it keeps no folded copy of.
        if (foldsByLowering(c.text, c.locale)) {
            EXPECT_EQ(loweredContains(c.text, part), c.contains);
        }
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

// What ICU's own folding of the whole text gives.
std::string icuFolded(const std::string& text, bool turkic) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    std::string out;
    return u.toUTF8String(out);
}

// Texts that fold to themselves skip ICU: every code point of the BMP, alone and between Chinese
// letters, and texts that mix kept and folded letters, fold as ICU folds them.
TEST(ContainmentTest, FoldingMatchesICUForEveryCodePoint) {
    for (const bool turkic : {false, true}) {
        const char* locale = turkic ? "tr-TR" : "en-US";
        for (UChar32 c = 0x80; c <= 0xffff; ++c) {
            std::string one;
            icu::UnicodeString(c).toUTF8String(one);
            const std::string text = "会" + one + "议";
            std::string folded;
            appendCaseFolded(folded, text, locale);
            ASSERT_EQ(folded, icuFolded(text, turkic)) << "U+" << std::hex << c << (turkic ? " (Turkish)" : "");
            if (foldsByLowering(text, locale)) {
                ASSERT_EQ(text, folded) << "U+" << std::hex << c << (turkic ? " (Turkish)" : "");
            }
        }
        for (const std::string text : {"预算 Review İI ı", "会议 ΣΊΣΥΦΟΣ", "Straße 第二周", "\xe4\xbc\x9a\xff\xe8\xae", "emoji 😀 ＡＢＣ", "\xed\xa0\x80 surrogate"}) {
            std::string folded = "<";
            appendCaseFolded(folded, text, locale);
            EXPECT_EQ(folded, "<" + icuFolded(text, turkic)) << text << (turkic ? " (Turkish)" : "");
        }
    }
}

TEST(ContainmentTest, TextsThatFoldByLoweringTheirASCIILetters) {
    struct Case {
        const char* text;
        const char* locale;
        bool lowering;
    };
    const Case cases[] = {
        {"Budget Review", "en-US", true},    {"会议 预算评审 Q3", "zh-Hans-CN", true}, {"ISTANBUL", "en-US", true},
        {"ISTANBUL", "tr-TR", false},        {"Straße", "de-DE", false},              {"CAFÉ", "fr-FR", false}, {"café", "fr-FR", true},
        {"ＡＢＣ", "en-US", false},          {"bad \xff byte", "en-US", false},       {"", "en-US", true},
        // Past eight ASCII bytes, and Chinese with its punctuation.
        {"Twelve bytes then Straße", "de-DE", false}, {"Twelve bytes then 会议", "en-US", true},
        {"我们应该在评审后下周发布。", "zh-Hans-CN", true}, {"Twelve bytes cut \xe4\xbc", "en-US", false},
        {"\xe4\xbc A lead without its last byte", "en-US", false}, {"Twelve bytes, then I", "tr-TR", false},
        // Runs of ideographs looked at two at a time, broken at each place by a letter that folds or a cut one.
        {"会议会议会议会议Σ", "en-US", false}, {"会议会议会Ａ议会议会议", "en-US", false}, {"会议Ａ会议会议会议", "en-US", false},
        {"会议会议\xe4\xbc议会议会", "en-US", false}, {"会议会议会议\xe4\xbc", "en-US", false}, {"会议会议会议会议会", "en-US", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.locale);
        EXPECT_EQ(foldsByLowering(c.text, c.locale), c.lowering);
        if (!c.lowering) continue;
        std::string folded, lowered(c.text);
        appendCaseFolded(folded, c.text, c.locale);
        for (char& ch : lowered) ch = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
        EXPECT_EQ(folded, lowered);
    }
}

// A part found in place at every offset of texts of every length, from every offset, the first letter in
// either case, next to near misses: what a search of the lowered text finds.
TEST(ContainmentTest, LoweredContainsFindsAPartAtEveryPlace) {
    for (const std::string part : {"q", "qz", "budget r"}) {
        for (size_t length = 0; length <= 40; ++length)
            for (size_t at = 0; at <= length; ++at)
                for (const bool capital : {false, true}) {
                    // Filled with near misses: the part's first letters without its last.
                    std::string text;
                    while (text.size() < length) text += part.substr(0, std::max<size_t>(1, part.size() - 1)) + "-";
                    text.resize(length);
                    if (at + part.size() <= length) {
                        std::string placed = part;
                        if (capital) for (char& ch : placed) ch = ch >= 'a' && ch <= 'z' ? char(ch - 32) : ch;
                        text.replace(at, part.size(), placed);
                    }
                    std::string lowered = text;
                    for (char& ch : lowered) ch = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
                    for (size_t from = 0; from <= length; ++from)
                        ASSERT_EQ(loweredFind(text, part, from), lowered.find(part, from)) << part << " in \"" << text << "\" from " << from;
                }
    }
    EXPECT_FALSE(loweredContains("anything", ""));
    EXPECT_TRUE(loweredContains("预算 Review", "预算 r"));
    EXPECT_FALSE(loweredContains("预算 Review", "预算 R"));  // the part comes folded
}

}  // namespace
}  // namespace ondrel::platform::text
