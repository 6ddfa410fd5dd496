/*
 * Parses locale ids into ICU locales and derives tags, parts and display names from them, and
 * works out the system locale from the environment. The id-based functions go through icuLocale,
 * so both "zh_CN" and "zh-CN" are accepted and an unparsable id acts as the root locale.
 */
#include "platform/text/locale_info.h"

#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/text/icu_locale.h"

namespace ondrel::platform::text {

icu::Locale icuLocale(std::string_view localeId) {
    std::string tag(localeId);
    // forLanguageTag expects hyphens, so an ICU-style "zh_CN" is parsed as "zh-CN".
    for (char& c : tag)
        if (c == '_') c = '-';
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || locale.isBogus()) return icu::Locale::getRoot();
    return locale;
}

LocaleParts localeParts(std::string_view localeId) {
    icu::Locale locale = icuLocale(localeId);
    // Reports just what the id states: "zh-CN" has an empty script, as no likely subtags are added
    // here.
    return {locale.getLanguage(), locale.getScript(), locale.getCountry()};
}

std::string canonicalLocaleId(std::string_view localeId) {
    UErrorCode status = U_ZERO_ERROR;
    std::string tag = icuLocale(localeId).toLanguageTag<std::string>(status);
    return U_FAILURE(status) || tag.empty() ? "und" : tag;
}

std::string maximizedLocaleId(std::string_view localeId) {
    icu::Locale locale = icuLocale(localeId);
    UErrorCode status = U_ZERO_ERROR;
    // Fills in what the id leaves out, for example "zh-CN" to "zh-Hans-CN". If this fails, the
    // status carries over, the next call does nothing and the result is "und".
    locale.addLikelySubtags(status);
    std::string tag = locale.toLanguageTag<std::string>(status);
    return U_FAILURE(status) || tag.empty() ? "und" : tag;
}

std::string localeDisplayName(std::string_view localeId, std::string_view inLocale) {
    icu::UnicodeString name;
    icuLocale(localeId).getDisplayName(icuLocale(inLocale), name);
    std::string out;
    name.toUTF8String(out);
    // With no name to show, the id is returned as it was passed in.
    return out.empty() ? std::string(localeId) : out;
}

std::string languageDisplayName(std::string_view localeId, std::string_view inLocale) {
    icu::UnicodeString name;
    icuLocale(localeId).getDisplayLanguage(icuLocale(inLocale), name);
    std::string out;
    name.toUTF8String(out);
    return out.empty() ? std::string(localeId) : out;
}

std::string localeIdFromPosix(std::string_view name) {
    if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
    if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    // Tested after the cuts, so "C.UTF-8" also counts as C. The empty result means that no
    // language was named; "de_DE.UTF-8@euro" gives "de-DE".
    if (name.empty() || name == "C" || name == "POSIX") return {};
    std::string id(name);
    for (char& c : id)
        if (c == '_') c = '-';
    return id;
}

std::string systemLocale() {
    // In POSIX order of precedence for time formats. An empty variable counts as unset and the
    // next one is tried.
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        // The first variable that is set decides, even when it says C.
        std::string id = localeIdFromPosix(value);
        return id.empty() ? "en-US" : canonicalLocaleId(id);
    }
    return "en-US";
}

}  // namespace ondrel::platform::text
