/*
 * Exercises Regex through its public calls, mostly with tables of patterns, texts and expected
 * results. Patterns expected to compile go through compiled(), while the bad-pattern test calls
 * Regex::make directly to look at the error text. Reported ranges are checked by slicing the
 * source text with them, so mixing up bytes and characters would show as a wrong slice.
 */
#include "platform/text/regex.h"

#include <gtest/gtest.h>

namespace ondrel::platform::text {
namespace {

// A pattern that does not compile fails the test without stopping it, since EXPECT_TRUE is not
// fatal. The fallback pattern "x" then gives the caller a Regex to go on with, because
// dereferencing the empty optional would be undefined.
Regex compiled(std::string_view pattern, Regex::Options options = {}) {
    std::string error;
    auto regex = Regex::make(pattern, options, &error);
    EXPECT_TRUE(regex) << pattern << ": " << error;
    return regex ? *regex : *Regex::make("x");
}

TEST(RegexTest, SearchAndFullMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool found;
        bool whole;
    };
    const Case cases[] = {
        {"(embed|whisper|tts|asr|transcribe|dall-e|image|moderation|realtime|audio|sora|search)",
         "text-embedding-3-large", true, false},
        {"(embed|whisper|tts|asr|transcribe|dall-e|image|moderation|realtime|audio|sora|search)", "gpt-4o-mini",
         false, false},
        {"(embed|whisper)", "EMBED", false, false},  // case-sensitive unless asked
        {"=s\\d+(-c)?$", "photo=s96-c", true, false},
        {"=s\\d+(-c)?$", "photo=s96-c/x", false, false},
        {"\\d+", "٣٤", true, true},                 // \d is any Unicode decimal digit
        {"\\s", "a\u3000b", true, false},           // \s includes the ideographic space
        {"[a-z]+", "abc", true, true},
        {"", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        Regex regex = compiled(c.pattern);
        EXPECT_EQ(regex.search(c.text), c.found);
        EXPECT_EQ(regex.fullMatch(c.text), c.whole);
    }
    EXPECT_TRUE(compiled("(embed|whisper)", {.caseInsensitive = true}).search("EMBED"));
    // The same pattern and text are tried with and without multiline, so the option alone must
    // account for the different result.
    EXPECT_TRUE(compiled("^b$", {.multiline = true}).search("a\nb\nc"));
    EXPECT_FALSE(compiled("^b$").search("a\nb\nc"));
    EXPECT_TRUE(compiled("a.b", {.dotAll = true}).search("a\nb"));
}

TEST(RegexTest, MatchesReportByteRangesAndGroups) {
    const std::string text = "你好（笑）世界♪ [music] end";
    Regex annotation = compiled("[(（\\[【][^)）\\]】]*[)）\\]】]|♪");
    // The two leading ideographs take 3 bytes each, so "（笑）" covers bytes 6 to 15, "♪" 21 to 24
    // and "[music]" 25 to 32.
    auto matches = annotation.allMatches(text);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(Regex::slice(text, matches[0].range), "（笑）");
    EXPECT_EQ(matches[0].range.begin, 6u);  // bytes, not characters
    EXPECT_EQ(Regex::slice(text, matches[1].range), "♪");
    EXPECT_EQ(Regex::slice(text, matches[2].range), "[music]");
    // Only the matches go: the blanks on both sides of "[music]" stay, which leaves two in a row.
    EXPECT_EQ(annotation.replaceAll(text, ""), "你好世界  end");

    Regex size = compiled("=s(\\d+)(-c)?$");
    auto withCrop = size.firstMatch("avatar=s96-c");
    ASSERT_TRUE(withCrop);
    ASSERT_EQ(withCrop->groups.size(), 2u);
    EXPECT_EQ(Regex::slice("avatar=s96-c", *withCrop->groups[0]), "96");
    EXPECT_TRUE(withCrop->groups[1]);
    auto without = size.firstMatch("avatar=s96");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->groups[1]);  // the optional group took no part
    EXPECT_FALSE(size.firstMatch("avatar"));
}

TEST(RegexTest, Replacement) {
    struct Case {
        const char* pattern;
        const char* text;
        const char* replacement;
        const char* all;
        const char* first;
    };
    // The run of slashes is one greedy match, so replacing all or the first gives the same text.
    // In the last row the regex library sees \$$1, an escaped dollar sign followed by group 1, so
    // "a" becomes "$a".
    const Case cases[] = {
        {"/+$", "https://relay.example.com///", "", "https://relay.example.com", "https://relay.example.com"},
        {"(\\d+)", "a12b3", "<$1>", "a<12>b<3>", "a<12>b3"},
        {"\\s{2,}", "a  b \u3000 c", " ", "a b c", "a b \u3000 c"},
        {"x", "none here", "y", "none here", "none here"},
        {"(.)", "ab", "\\$$1", "$a$b", "$ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Regex regex = compiled(c.pattern);
        EXPECT_EQ(regex.replaceAll(c.text, c.replacement), c.all);
        EXPECT_EQ(regex.replaceFirst(c.text, c.replacement), c.first);
    }
}

// An open group, an open set, a quantifier with nothing to repeat and a range whose minimum
// exceeds its maximum must each give no Regex and a non-empty error.
TEST(RegexTest, BadPatternsDoNotCompile) {
    for (const char* bad : {"(", "[a-", "*x", "a{2,1}"}) {
        std::string error;
        EXPECT_FALSE(Regex::make(bad, {}, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace ondrel::platform::text
