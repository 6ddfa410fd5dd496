#pragma once

#include <string>
#include <string_view>

namespace ondrel::platform::text {

// The parts of a locale id ("zh-Hans-CN" -> zh, Hans, CN; "en_US" -> en, "", US). Empty when absent.
struct LocaleParts {
    std::string language;
    std::string script;
    std::string region;
};
LocaleParts localeParts(std::string_view localeId);

// The id in BCP 47 form ("zh_CN" -> "zh-CN"); "und" for an empty or unparsable id.
std::string canonicalLocaleId(std::string_view localeId);

// The id with its likely script and region added ("zh-TW" -> "zh-Hant-TW", "en" -> "en-Latn-US").
std::string maximizedLocaleId(std::string_view localeId);

// The name of a locale in the language of another ("ja" in "zh-Hans" -> "日语"; "zh-Hans" in "en" ->
// "Chinese (Simplified)"). Gives the id itself when the name is not known.
std::string localeDisplayName(std::string_view localeId, std::string_view inLocale);

// The name of the locale's language alone ("en-GB" in "en" -> "English").
std::string languageDisplayName(std::string_view localeId, std::string_view inLocale);

// A POSIX locale name as BCP 47 ("zh_CN.UTF-8" -> "zh-CN", "sr_RS@latin" -> "sr-RS"); empty for "C",
// "POSIX" and empty names.
std::string localeIdFromPosix(std::string_view posixName);

// The locale of the user's formats (LC_ALL, then LC_TIME, then LANG) in BCP 47; "en-US" for C/POSIX or none.
std::string systemLocale();

}  // namespace ondrel::platform::text
