/*
 * Checks the Unicode helpers with tables that run related functions over the same input, so that
 * their differences show side by side. Many rows are borderline cases: blanks that are not ASCII,
 * numbers that are not digits, characters made of several scalars and malformed bytes. The last
 * test compares GrowingText after every append with a fresh trim of the text so far.
 */
#include "platform/text/unicode.h"

#include <gtest/gtest.h>

namespace ondrel::platform::text {
namespace {

TEST(UnicodeTest, Trimming) {
    struct Case {
        const char* text;
        const char* blanks;    // trimWhitespace
        const char* all;       // trimWhitespaceAndNewlines
    };
    // The rows with line breaks at the ends separate the two functions: trimWhitespace stops at
    // "\n" or U+2028 and keeps it, while the other goes on. In the row with U+0085 the outer
    // blanks go in both cases.
    const Case cases[] = {
        {"  hello  ", "hello", "hello"},
        {"\t\u3000会议\u3000", "会议", "会议"},                  // ideographic space
        {"\u00a0x\u2009", "x", "x"},                             // no-break and thin space are Zs
        {"\nline\r\n", "\nline\r\n", "line"},
        {" \u2028a b\u2029\u0085 ", "\u2028a b\u2029\u0085", "a b"},
        {"\u200bzero width\u200b", "\u200bzero width\u200b", "\u200bzero width\u200b"},  // not white space
        {"   ", "", ""},
        {"", "", ""},
        {" \xff ", "\xff", "\xff"},  // invalid bytes are kept, not dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimWhitespace(c.text), c.blanks);
        EXPECT_EQ(trimWhitespaceAndNewlines(c.text), c.all);
    }
}

TEST(UnicodeTest, CharacterClasses) {
    struct Case {
        char32_t c;
        bool letter, alphabetic, ideograph, whitespace, newline, digit, punctuation, wordCharacter;
    };
    // The columns follow the order of the fields. "Ⅻ" and "〇" are alphabetic without being
    // letters, while "²", "½" and "①" count as word characters only through their numeric type.
    // The emoji belongs to none of the classes.
    const Case cases[] = {
        {U'a', true, true, false, false, false, false, false, true},
        {U'中', true, true, true, false, false, false, false, true},
        {U'〇', false, true, true, false, false, false, false, true},   // a number, still an ideograph
        {U'か', true, true, false, false, false, false, false, true},
        {U'한', true, true, false, false, false, false, false, true},
        {U'Ⅻ', false, true, false, false, false, false, false, true},   // letter number
        {U'7', false, false, false, false, false, true, false, true},
        {U'٣', false, false, false, false, false, true, false, true},
        {U'。', false, false, false, false, false, false, true, false},
        {U'，', false, false, false, false, false, false, true, false},
        {U'\u3000', false, false, false, true, false, false, false, false},
        {U'\t', false, false, false, true, false, false, false, false},
        {U'\n', false, false, false, false, true, false, false, false},
        {U'\u2028', false, false, false, false, true, false, false, false},
        {U'🎉', false, false, false, false, false, false, false, false},
        {U'\U00020000', true, true, true, false, false, false, false, true},  // extension B
        {U'²', false, false, false, false, false, false, false, true},
        {U'½', false, false, false, false, false, false, false, true},
        {U'①', false, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        // The cast makes the trace show the code point as a number.
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(isLetter(c.c), c.letter);
        EXPECT_EQ(isAlphabetic(c.c), c.alphabetic);
        EXPECT_EQ(isIdeograph(c.c), c.ideograph);
        EXPECT_EQ(isWhitespace(c.c), c.whitespace);
        EXPECT_EQ(isNewline(c.c), c.newline);
        EXPECT_EQ(isDecimalDigit(c.c), c.digit);
        EXPECT_EQ(isPunctuation(c.c), c.punctuation);
        EXPECT_EQ(isLetterOrNumber(c.c), c.wordCharacter);
    }
}

TEST(UnicodeTest, Graphemes) {
    // Three emoji joined by two U+200D make 5 scalars but one character; the flag is 2 scalars and
    // also one character.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one person-group emoji
    const std::string flag = "\U0001F1E8\U0001F1F3";
    const std::string accented = "e\u0301";
    struct Case {
        std::string text;
        std::vector<std::string> characters;
    };
    // "\r\n" is one character under the grapheme rules, so the last row but one has two characters
    // and not three.
    const Case cases[] = {
        {"", {}},
        {"abc", {"a", "b", "c"}},
        {"会议记录", {"会", "议", "记", "录"}},
        {accented + "x", {accented, "x"}},
        {family + flag, {family, flag}},
        {"\r\n!", {"\r\n", "!"}},
        {"한국어", {"한", "국", "어"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(graphemes(c.text), c.characters);
        EXPECT_EQ(graphemeCount(c.text), c.characters.size());
    }
    // By index the characters are "…" 0, the accented "e" 1, the family 2, "中" 3, "文" 4 and the
    // flag 5, so the slice (2, 2) below is the family and "中".
    const std::string text = "…" + accented + family + "中文" + flag;  // 6 characters
    EXPECT_EQ(graphemePrefix(text, 3), "…" + accented + family);
    EXPECT_EQ(graphemeSuffix(text, 2), "文" + flag);
    EXPECT_EQ(graphemeSlice(text, 2, 2), family + "中");
    EXPECT_EQ(graphemePrefix(text, 99), text);
    EXPECT_EQ(graphemeSuffix(text, 99), text);
    // A start equal to the character count is already past the end and gives an empty string.
    EXPECT_EQ(graphemeSlice(text, 6, 1), "");
    EXPECT_EQ(graphemePrefix(text, 0), "");
    EXPECT_EQ(codepointCount(text), 1u + 2u + 5u + 2u + 2u);
}

TEST(UnicodeTest, CaseMappingIsFullAndLocaleIndependent) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    // Full mappings may change the number of scalars: "ß" becomes "SS" and "İ" becomes "i" plus
    // U+0307. The sigma at the end of a word gets its own lower-case form, unlike the one at the
    // start.
    const Case cases[] = {
        {"ORIGINAL: Hello", "original: hello", "ORIGINAL: HELLO"},
        {"Straße", "straße", "STRASSE"},
        {"ÀÉÎ", "àéî", "ÀÉÎ"},
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
        {"ΣΑΣ", "σας", "ΣΑΣ"},  // final sigma
        {"中文 ok", "中文 ok", "中文 OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowercased(c.text), c.lower);
        EXPECT_EQ(uppercased(c.text), c.upper);
    }
}

TEST(UnicodeTest, Utf8Decoding) {
    EXPECT_EQ(toCodepoints("a中🎉"), U"a中🎉");
    EXPECT_EQ(fromCodepoints(U"a中🎉"), "a中🎉");
    // The literal is split because "b" is a hex digit and would extend the \xff escape.
    EXPECT_EQ(toCodepoints("a\xff" "b"), U"a\uFFFDb");
    // Malformed sequences are replaced byte by byte, not as a unit: two bytes of a cut "中" give
    // two U+FFFD, and an encoded surrogate gives three.
    EXPECT_EQ(toCodepoints("\xE4\xB8"), U"\uFFFD\uFFFD");       // cut sequence
    EXPECT_EQ(toCodepoints("\xC0\xAF"), U"\uFFFD\uFFFD");       // overlong
    EXPECT_EQ(toCodepoints("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
    // A U+FFFD really present in the text is valid; only one that comes from a bad byte makes the
    // text invalid.
    EXPECT_TRUE(isValidUtf8("a中🎉\uFFFD"));
    EXPECT_FALSE(isValidUtf8("a\xff"));
    // The pieces come from the re-encoded copy, so the bad byte comes back as a whole U+FFFD.
    EXPECT_EQ(graphemes("a\xff"), (std::vector<std::string>{"a", "\uFFFD"}));
    // 0x110000 is one past the last code point.
    EXPECT_EQ(fromCodepoints(std::u32string(1, char32_t(0x110000))), "\uFFFD");
}

// Grown a byte, two or three at a time, so that pieces split a scalar (U+3000 is a blank, U+2028 a line
// break, both three bytes) and invalid bytes: at every step the kept trimmed form is the one of the whole.
TEST(UnicodeTest, GrowingTextTrimsAsTheWholeText) {
    const std::string texts[] = {"",
                                 " \n\t",
                                 "  Hello, world \n",
                                 "\u3000你好\u3000世界\u3000",
                                 "a\u2028",
                                 "\xe3\x80 x \xe3",
                                 "\xc3(\n caf\xc3\xa9 \xf0\x9f\x98",
                                 "\u00a0\u0085é\u205f"};
    for (const auto& whole : texts) {
        // Fed one byte at a time, U+3000 first looks like invalid bytes that must be kept, and
        // turns into a droppable blank only with its third byte. Steps of 2 and 3 move the cuts to
        // other places in the scalars.
        for (std::size_t step = 1; step <= 3; ++step) {
            GrowingText grown;
            for (std::size_t at = 0; at < whole.size(); at += step) {
                grown.append(std::string_view(whole).substr(at, step));
                // An ASSERT, so the test stops at the first append that goes wrong, with the text,
                // step and position in the message.
                ASSERT_EQ(grown.trimmed(), trimWhitespaceAndNewlines(grown.text())) << whole << " by " << step << " at " << at;
            }
            EXPECT_EQ(grown.text(), whole);
        }
    }
}

}  // namespace
}  // namespace ondrel::platform::text
