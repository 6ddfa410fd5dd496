#include "app/records/unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace ondrel::unicode {

namespace {

locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    return l ? l : newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
  }();
  return loc;
}

// Decimal digits of other scripts are classed as alphabetic by the C library; they are not letters.
bool isOtherDigit(char32_t c) {
  static const char32_t zeros[] = {0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66,
                                   0x0BE6, 0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20,
                                   0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0xFF10};
  for (char32_t z : zeros)
    if (c >= z && c < z + 10) return true;
  return false;
}

}  // namespace

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    char32_t cp;
    int extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else { out.push_back(0xFFFD); ++i; continue; }
    bool bad = false;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) { bad = true; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (bad) { out.push_back(0xFFFD); ++i; continue; }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string utf8(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isIdeographic(char32_t c) {
  return c == 0x3006 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303A) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFA6D) ||
         (c >= 0xFA70 && c <= 0xFAD9) || c == 0x16FE4 || (c >= 0x17000 && c <= 0x18CD5) ||
         (c >= 0x18D00 && c <= 0x18D08) || (c >= 0x1B170 && c <= 0x1B2FB) ||
         (c >= 0x20000 && c <= 0x323AF);
}

bool isAlphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (isIdeographic(c)) return true;
  return iswalpha_l(wint_t(c), utf8Locale()) && !isOtherDigit(c);
}

bool isLetter(char32_t c) { return isAlphabetic(c); }

std::string trimmed(std::string_view text) {
  auto cps = scalars(text);
  size_t b = 0, e = cps.size();
  while (b < e && isWhitespaceOrNewline(cps[b])) ++b;
  while (e > b && isWhitespaceOrNewline(cps[e - 1])) --e;
  return utf8({cps.begin() + b, cps.begin() + e});
}

std::string trimmedBlanks(std::string_view text) {
  auto cps = scalars(text);
  size_t b = 0, e = cps.size();
  while (b < e && isBlank(cps[b])) ++b;
  while (e > b && isBlank(cps[e - 1])) --e;
  return utf8({cps.begin() + b, cps.begin() + e});
}

std::string foldCase(std::string_view text) {
  auto cps = scalars(text);
  for (auto& c : cps) c = char32_t(towlower_l(wint_t(c), utf8Locale()));
  return utf8(cps);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace ondrel::unicode
