/*
 * Decodes, encodes, classifies, trims, case-maps and slices UTF-8 text. Decoding goes through
 * decodeUtf8At, which reports each scalar with its byte length, and the loops here advance by that
 * length. The grapheme functions first turn the input into valid UTF-8 and then cut that copy at
 * ICU's boundaries, so their results can differ in bytes from an invalid input. GrowingText keeps
 * its own trimming state between appends instead of calling the trimming functions.
 */
#include "platform/text/unicode.h"

#include "platform/storage/utf8.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace ondrel::platform::text {

namespace {

using storage::decodeUtf8At;

// Cuts from the original bytes, so invalid ones inside the kept part survive unchanged. For "  a b
// " the first loop stops at 2 and the second moves end to 3 and then 5, giving "a b". If
// everything is dropped, begin reaches the size and the result is empty.
template <class Predicate>
std::string trimmed(std::string_view text, Predicate drop) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n;
        char32_t c = decodeUtf8At(text, begin, n);
        if (!drop(c)) break;
        begin += n;
    }
    // Walk forward remembering the end of the last kept scalar; UTF-8 is not safely decodable backwards
    // when it may be invalid.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t n;
        char32_t c = decodeUtf8At(text, i, n);
        i += n;
        if (!drop(c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

// Byte offsets of the grapheme boundaries of a valid UTF-8 text, 0 and size() included.
std::vector<std::size_t> graphemeBoundaries(const std::string& utf8) {
    std::vector<std::size_t> bounds{0};
    if (utf8.empty()) return bounds;
    UErrorCode status = U_ZERO_ERROR;
    // Building a break iterator is costly; each thread keeps one.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::BreakIterator* it = iterator.get();
    UText* ut = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    // The iterator needs its own check: it is created only on a thread's first call, so if that
    // failed, later calls find a null pointer while their fresh status still reads as success.
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        // Without ICU data fall back to one character per scalar.
        for (std::size_t i = 0; i < utf8.size();) {
            std::size_t n;
            decodeUtf8At(utf8, i, n);
            i += n;
            bounds.push_back(i);
        }
        return bounds;
    }
    it->setText(ut, status);
    it->first();
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
        bounds.push_back(static_cast<std::size_t>(b));
    // Detach the text before it goes away.
    it->setText(icu::UnicodeString());
    utext_close(ut);
    return bounds;
}

// Re-encoding turns each bad byte into the three bytes of U+FFFD, so offsets into the result need
// not fit the input.
std::string validUtf8(std::string_view text) {
    return isValidUtf8(text) ? std::string(text) : fromCodepoints(toCodepoints(text));
}

}  // namespace

std::u32string toCodepoints(std::string_view text) {
    std::u32string out;
    // Each scalar takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n;
        out.push_back(decodeUtf8At(text, i, n));
        i += n;
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the
    // output valid.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For U+4E2D the three bytes are E4, B8 and AD: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string fromCodepoints(std::u32string_view codepoints) {
    std::string out;
    out.reserve(codepoints.size());
    for (char32_t c : codepoints) appendUtf8(out, c);
    return out;
}

std::size_t codepointCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        std::size_t n;
        decodeUtf8At(text, i, n);
        i += n;
    }
    return count;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n;
        char32_t c = decodeUtf8At(text, i, n);
        // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes.
        if (c == 0xFFFD && n == 1) return false;
        i += n;
    }
    return true;
}

// The tab is named separately because its general category is control, not space separator.
bool isWhitespace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhitespaceOrNewline(char32_t c) { return isWhitespace(c) || isNewline(c); }

bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isIdeograph(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_IDEOGRAPHIC); }

bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isLetterOrNumber(char32_t c) {
    // The numeric type lets in characters such as "²" that are not alphabetic.
    return isAlphabetic(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

std::string trimWhitespace(std::string_view text) { return trimmed(text, isWhitespace); }

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimmed(text, isWhitespaceOrNewline); }

// Resumes at from_ with the state saved there, not with begin_ and end_, because the last bytes
// may have been read as invalid. If "\xE3\x80" arrives first, both bytes count as kept text; once
// "\x80" follows, the walk restarts at 0, reads U+3000 and drops it, so the trimmed form becomes
// empty.
void GrowingText::append(std::string_view piece) {
    text_ += piece;
    std::size_t begin = fromBegin_, end = fromEnd_;
    bool leading = fromLeading_;
    // A scalar decoded from fewer than four bytes before the end may read otherwise once more bytes come.
    bool marked = false;
    auto mark = [&](std::size_t at) {
        from_ = at;
        fromBegin_ = begin;
        fromEnd_ = end;
        fromLeading_ = leading;
        marked = true;
    };
    for (std::size_t i = from_; i < text_.size();) {
        // Marked before the scalar is decoded, so the saved state holds nothing derived from bytes
        // that may change meaning. Only the first such position counts, since everything after it
        // is walked again.
        if (!marked && i + 4 > text_.size()) mark(i);
        std::size_t n;
        const bool drop = isWhitespaceOrNewline(decodeUtf8At(text_, i, n));
        i += n;
        if (leading && drop) {
            // Moving both ends together keeps the range empty while only blanks have been seen.
            begin = end = i;
        } else if (!drop) {
            leading = false;
            end = i;
        }
    }
    // Reached when the walk ends on a complete four-byte scalar or has nothing to read; the next
    // append then starts at the end.
    if (!marked) mark(text_.size());
    begin_ = begin;
    end_ = end;
}

std::string lowercased(std::string_view text) {
    std::string out;
    // The whole text is mapped at once because some mappings depend on neighbours, as with the
    // final sigma in "ΣΑΣ". The root locale keeps the result independent of the system language.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string uppercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::vector<std::string> graphemes(std::string_view text) {
    std::string valid = validUtf8(text);
    auto bounds = graphemeBoundaries(valid);
    std::vector<std::string> out;
    out.reserve(bounds.size());
    for (std::size_t i = 1; i < bounds.size(); ++i) out.push_back(valid.substr(bounds[i - 1], bounds[i] - bounds[i - 1]));
    return out;
}

// There is one more boundary than there are characters, and 0 is among them even for an empty
// text, so the subtraction cannot wrap.
std::size_t graphemeCount(std::string_view text) { return graphemeBoundaries(validUtf8(text)).size() - 1; }

std::string graphemeSlice(std::string_view text, std::size_t start, std::size_t length) {
    std::string valid = validUtf8(text);
    auto bounds = graphemeBoundaries(valid);
    std::size_t count = bounds.size() - 1;
    if (start >= count) return {};
    // Comparing with count - start avoids overflow in start + length: with 6 characters, start 4
    // and a huge length, stop is 6.
    std::size_t stop = length > count - start ? count : start + length;
    return valid.substr(bounds[start], bounds[stop] - bounds[start]);
}

std::string graphemePrefix(std::string_view text, std::size_t n) { return graphemeSlice(text, 0, n); }

std::string graphemeSuffix(std::string_view text, std::size_t n) {
    std::size_t count = graphemeCount(text);
    // The first test also keeps count - n from wrapping. With 6 characters and n = 2 the slice
    // starts at 4.
    return n >= count ? validUtf8(text) : graphemeSlice(text, count - n, n);
}

}  // namespace ondrel::platform::text
