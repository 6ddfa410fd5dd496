#pragma once

// Internal to platform/text: includes ICU, so only this folder's .cpp files include it.

#include <string_view>

#include <unicode/locid.h>

namespace ondrel::platform::text {

// A BCP 47 ("zh-Hans-CN") or ICU-style ("zh_CN") id as an ICU locale; the root locale when unparsable.
icu::Locale icuLocale(std::string_view localeId);

}  // namespace ondrel::platform::text
