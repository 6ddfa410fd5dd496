/*
 * Formats and parses numbers with '.' as the decimal mark, whatever locale the process runs under.
 * cFormat holds a CLocaleScope around vsnprintf, which reads the thread's locale; parseDecimal
 * needs none, since from_chars ignores locales.
 */
#include "platform/text/c_format.h"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace ondrel::platform::text {

namespace {

locale_t cLocale() {
    static locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

}  // namespace

// Keeps the thread's former locale for the destructor, so nested scopes must end in reverse order,
// on the thread that opened them.
CLocaleScope::CLocaleScope() : previous_(::uselocale(cLocale())) {}

CLocaleScope::~CLocaleScope() { ::uselocale(static_cast<locale_t>(previous_)); }

std::string cFormat(const char* format, ...) {
    CLocaleScope c;
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up `args`; a second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    // `n` leaves out the terminating NUL: 255 characters fit, 256 take the second pass.
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        out.resize(static_cast<std::size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

std::optional<double> parseDecimal(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;  // from_chars takes no plus sign
    if (begin == end || !(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '-' || *begin == '.'))
        return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    // "2,5" stops at the comma, so `ptr` falls short of `end`; "-inf" passes the first-character
    // check and fails here.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace ondrel::platform::text
