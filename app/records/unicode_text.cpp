/*
 * Puts the records code's Unicode helpers on top of the platform text library, so callers depend
 * on one small interface; conversions return new containers and no state is kept.
 */
#include "app/records/unicode_text.h"

#include "platform/text/unicode.h"

namespace ondrel::unicode {

namespace text = platform::text;

std::vector<char32_t> scalars(std::string_view s) {
  std::u32string cps = text::toCodepoints(s);
  return {cps.begin(), cps.end()};
}

std::string utf8(const std::vector<char32_t>& cps) { return text::fromCodepoints({cps.data(), cps.size()}); }

bool isWhitespaceOrNewline(char32_t c) { return text::isWhitespaceOrNewline(c); }
bool isBlank(char32_t c) { return text::isWhitespace(c); }
bool isLetter(char32_t c) { return text::isLetter(c); }
bool isAlphabetic(char32_t c) { return text::isAlphabetic(c); }
bool isIdeographic(char32_t c) { return text::isIdeograph(c); }

std::string foldCase(std::string_view s) { return text::lowercased(s); }

// Compares bytes, so case matters, and an empty prefix matches any text.
bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace ondrel::unicode
