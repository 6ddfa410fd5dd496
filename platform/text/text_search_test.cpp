/*
 * Checks that case-insensitive search returns ranges of the original text, even where folding
 * changes its length or the bytes are not valid UTF-8.
 */
#include "platform/text/text_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::platform::text {
namespace {

std::vector<std::string> found(std::string_view text, std::string_view term) {
    std::vector<std::string> out;
    for (auto r : caseInsensitiveOccurrences(text, term)) out.emplace_back(text.substr(r.begin, r.end - r.begin));
    return out;
}

TEST(TextSearchTest, OccurrencesIgnoreCaseAndMapBackToTheText) {
    struct Case {
        std::string text, term;
        std::vector<std::string> hits;
    };
    // In "größe" the "ß" folds to "ss", so the term "ÖSS" covers just the two scalars "öß" of the
    // text.
    const std::vector<Case> cases = {
        {"abc ABC aBc", "abc", {"abc", "ABC", "aBc"}},
        {"aaaa", "aa", {"aa", "aa"}},                 // not overlapping
        {"Straße und STRASSE", "strasse", {"Straße", "STRASSE"}},
        {"die Maße", "SS", {"ß"}},                    // one scalar, found once
        {"größe", "ÖSS", {"öß"}},
        {"你好世界你好", "你好", {"你好", "你好"}},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", {"ΣΊΣΥΦΟΣ"}},
        {"nothing here", "abc", {}},
        {"", "abc", {}},
        {"abc", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.text, c.term), c.hits) << c.text << " / " << c.term;
}

TEST(TextSearchTest, InvalidUtf8IsSearchedWithoutLosingBytes) {
    // The literal is split because "A" and "B" are hex digits and would be read as part of the
    // \xff escape. The bad bytes sit at offsets 2 and 5, so the second hit starts at 3.
    const std::string text = "ab\xff" "AB\xc3";
    auto ranges = caseInsensitiveOccurrences(text, "ab");
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (TextRange{0, 2}));
    EXPECT_EQ(ranges[1], (TextRange{3, 5}));
    EXPECT_EQ(caseInsensitiveOccurrences(text, "\xef\xbf\xbd").size(), 2u);  // each bad byte is one U+FFFD
}

}  // namespace
}  // namespace ondrel::platform::text
