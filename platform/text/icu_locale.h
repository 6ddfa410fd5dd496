#pragma once

// Internal to platform/text: includes ICU, so only this folder's .cpp files include it.

#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ondrel::platform::text {

// A BCP 47 ("zh-Hans-CN") or ICU-style ("zh_CN") id as an ICU locale; the root locale when unparsable.
icu::Locale icuLocale(std::string_view localeId);

inline icu::UnicodeString unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace ondrel::platform::text
