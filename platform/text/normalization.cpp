/*
 * Compares two UTF-8 texts by their NFC forms through ICU; equal bytes are answered at once, and
 * an ICU failure counts as not equal.
 */
#include "platform/text/normalization.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace ondrel::platform::text {

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    auto normal = [&](std::string_view s) {
        return nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))), status);
    };
    // U+00E9 and 'e' followed by U+0301 both normalize to U+00E9.
    const icu::UnicodeString x = normal(a), y = normal(b);
    return U_SUCCESS(status) && x == y;
}

}  // namespace ondrel::platform::text
