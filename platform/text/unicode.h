#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::text {

// UTF-8 in and out throughout. Invalid UTF-8 decodes as U+FFFD, one per bad byte.

std::u32string toCodepoints(std::string_view text);
std::string fromCodepoints(std::u32string_view codepoints);
void appendUtf8(std::string& out, char32_t codepoint);
// Number of Unicode scalars.
std::size_t codepointCount(std::string_view text);
// Whether the text is valid UTF-8.
bool isValidUtf8(std::string_view text);

// Blanks: the space separators (general category Zs, U+3000 among them) and the tab.
bool isWhitespace(char32_t c);
// Line breaks: U+000A-U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c);
bool isWhitespaceOrNewline(char32_t c);
// General category L (Lu Ll Lt Lm Lo).
bool isLetter(char32_t c);
// The Unicode Alphabetic property (letters, plus letter-like marks and numbers such as Ⅻ).
bool isAlphabetic(char32_t c);
// The Unicode Ideographic property (Han ideographs, also 〇 and the compatibility ideographs).
bool isIdeograph(char32_t c);
// General category Nd.
bool isDecimalDigit(char32_t c);
// What splitting text into words keeps inside a word: the Alphabetic property or any Unicode numeric type
// (digits, and numbers such as ², ½, ①).
bool isLetterOrNumber(char32_t c);
// General category P (punctuation).
bool isPunctuation(char32_t c);

// Trimming at both ends.
std::string trimWhitespace(std::string_view text);
std::string trimWhitespaceAndNewlines(std::string_view text);

// A text that grows by appended pieces, with its whitespace-and-newline trimmed form kept as it grows:
// an append walks only the new piece (and the last few bytes before it, which the piece may complete), so a
// text built from n pieces costs O(n) in all, not O(n^2). The trimmed form equals
// trimWhitespaceAndNewlines(text()).
class GrowingText {
public:
    GrowingText() = default;
    GrowingText(std::string_view text) { append(text); }  // NOLINT: a text converts implicitly

    void append(std::string_view piece);
    GrowingText& operator+=(std::string_view piece) {
        append(piece);
        return *this;
    }
    const std::string& text() const { return text_; }
    std::string_view trimmed() const { return std::string_view(text_).substr(begin_, end_ - begin_); }
    // Where the trimmed form starts in text(). The bytes of text() never change, so a trimmed form that
    // starts where an earlier one did and is no shorter begins with it.
    std::size_t trimmedOffset() const { return begin_; }

private:
    std::string text_;
    std::size_t begin_ = 0, end_ = 0;  // the trimmed form
    // Where the next append walks again from (the first scalar that more bytes may read otherwise), with
    // the state before it.
    std::size_t from_ = 0, fromBegin_ = 0, fromEnd_ = 0;
    bool fromLeading_ = true;
};

// Full Unicode case mappings, independent of any locale ("ß" upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Characters as the user sees them (extended grapheme clusters: "e" + U+0301 is one, a flag is one).
std::vector<std::string> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);
// The first / last n characters (all of the text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t n);
std::string graphemeSuffix(std::string_view text, std::size_t n);
// The characters [start, start + length), clipped to the text.
std::string graphemeSlice(std::string_view text, std::size_t start, std::size_t length);

}  // namespace ondrel::platform::text
