/*
 * Derives the interface language, date texts and application name from the platform's preferred
 * localisations and package information. The functions ending in "For" hold the rules and take
 * their input as arguments; the others feed them live platform values.
 */
#include "app/settings/localization.h"

#include "app/settings/dev_build.h"
#include "platform/text/date_format.h"
#include "platform/text/localization.h"

namespace ondrel {

std::string uiLocaleFor(const std::vector<std::string>& preferredLocalizations) {
    return preferredLocalizations.empty() ? "zh-Hans" : preferredLocalizations.front();
}

bool uiIsChineseFor(const std::vector<std::string>& preferredLocalizations) {
    return uiLocaleFor(preferredLocalizations).starts_with("zh");
}

std::string uiLocale() { return uiLocaleFor(platform::text::preferredLocalizations()); }

bool uiIsChinese() { return uiIsChineseFor(platform::text::preferredLocalizations()); }

std::string dateText(platform::runtime::Date date, std::string_view dateTemplate) {
    return platform::text::formatDate(date, dateTemplate, uiLocale());
}

std::string appDisplayNameFor(const BundleInfo& info) {
    return info.bundleName ? *info.bundleName : platform::text::localized("Ondrel");
}

// The static is filled on the first call, so a later language change doesn't alter the name, and
// the returned reference stays valid.
const std::string& appDisplayName() {
    static const std::string name = appDisplayNameFor(BundleInfo::main());
    return name;
}

}  // namespace ondrel
