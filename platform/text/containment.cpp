#include "platform/text/containment.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/text/icu_locale.h"
#include "platform/text/locale_info.h"

namespace ondrel::platform::text {

namespace {

icu::UnicodeString folded(std::string_view s, uint32_t options) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).foldCase(options);
}

}  // namespace

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part, std::string_view localeId) {
    if (part.empty()) return false;
    // Case folding is the same everywhere but for the dotted and dotless i of Turkish and Azeri.
    const std::string language = icuLocale(localeId).getLanguage();
    const uint32_t options = language == "tr" || language == "az" ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    const icu::UnicodeString needle = folded(part, options);
    if (needle.isEmpty()) return false;
    return folded(text, options).indexOf(needle) >= 0;
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part) {
    if (part.empty()) return false;
    static const std::string locale = systemLocale();
    return localizedCaseInsensitiveContains(text, part, locale);
}

}  // namespace ondrel::platform::text
