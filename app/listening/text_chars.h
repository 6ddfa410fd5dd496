#pragma once

#include <string>
#include <string_view>

#include "platform/text/unicode.h"

// Character tests of the recognised-text rules. A character is a grapheme cluster given as UTF-8; like
// the platform's character properties, each test reads the cluster's first scalar.
namespace ondrel::listening_chars {

inline char32_t firstScalar(std::string_view c) {
    auto scalars = platform::text::toCodepoints(c.substr(0, 4));
    return scalars.empty() ? 0 : scalars.front();
}
inline bool isLetter(std::string_view c) { return !c.empty() && platform::text::isAlphabetic(firstScalar(c)); }
inline bool isNumber(std::string_view c) { return !c.empty() && platform::text::isDecimalDigit(firstScalar(c)); }
inline bool letterOrNumber(std::string_view c) { return isLetter(c) || isNumber(c); }
inline bool isSpaceOrBreak(std::string_view c) {
    return !c.empty() && platform::text::isWhitespaceOrNewline(firstScalar(c));
}
inline bool isLowercase(std::string_view c) {
    return !c.empty() && platform::text::lowercased(c) == c && platform::text::uppercased(c) != c;
}
// The text as valid UTF-8 (each bad byte becomes U+FFFD), so byte offsets of the tokeniser and of the
// character breaks agree.
inline std::string validText(std::string_view t) {
    return platform::text::isValidUtf8(t) ? std::string(t)
                                          : platform::text::fromCodepoints(platform::text::toCodepoints(t));
}
// The number of characters of the text, counted on its valid form.
inline int characterCount(std::string_view t) { return static_cast<int>(platform::text::graphemes(validText(t)).size()); }

}  // namespace ondrel::listening_chars
