#include "platform/text/text_search.h"

#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace ondrel::platform::text {

namespace {

// The folded UTF-16 units of a text, each with the byte range of the scalar it came from.
struct Folded {
    std::u16string units;
    std::vector<TextRange> origin;
};

Folded fold(std::string_view text) {
    Folded out;
    out.units.reserve(text.size());
    out.origin.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            c = 0xFFFD;
            i = start + 1;
        }
        const TextRange from{std::size_t(start), std::size_t(i)};
        if (c < 0x80) {
            out.units.push_back(char16_t(c >= 'A' && c <= 'Z' ? c + 32 : c));
            out.origin.push_back(from);
            continue;
        }
        UChar source[2];
        int32_t n = 0;
        U16_APPEND_UNSAFE(source, n, c);
        UChar folded[8];
        UErrorCode status = U_ZERO_ERROR;
        int32_t m = u_strFoldCase(folded, 8, source, n, U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status) || m > 8) {
            std::copy(source, source + n, folded);
            m = n;
        }
        for (int32_t k = 0; k < m; ++k) {
            out.units.push_back(char16_t(folded[k]));
            out.origin.push_back(from);
        }
    }
    return out;
}

}  // namespace

std::vector<TextRange> caseInsensitiveOccurrences(std::string_view text, std::string_view term) {
    std::vector<TextRange> out;
    if (term.empty() || text.empty()) return out;
    const Folded t = fold(text);
    const std::u16string needle = fold(term).units;
    if (needle.empty()) return out;
    std::size_t at = 0;
    while ((at = t.units.find(needle, at)) != std::u16string::npos) {
        TextRange r{t.origin[at].begin, t.origin[at + needle.size() - 1].end};
        // A match that begins inside the expansion of a scalar already taken ("s" twice in "ß") is the same
        // stretch of the text.
        if (out.empty() || r.begin >= out.back().end) out.push_back(r);
        at += needle.size();
    }
    return out;
}

}  // namespace ondrel::platform::text
