#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"

namespace ondrel {

// The interface locale: the first preferred localisation ("zh-Hans" when there is none). Read anew each
// time, so dates follow the language the interface runs in rather than the region.
std::string uiLocale();
// Whether the interface runs in Chinese (also when no localisation is preferred).
bool uiIsChinese();
// `date` in the user's time zone, formatted in uiLocale() from a template such as "MMMd" or "yMMMdHHmm".
std::string dateText(platform::runtime::Date date, std::string_view dateTemplate);
// The application's name: the package's "CFBundleName", else the localised "Ondrel". Worked out once.
const std::string& appDisplayName();

// The rules above for a given list of preferred localisations.
std::string uiLocaleFor(const std::vector<std::string>& preferredLocalizations);
bool uiIsChineseFor(const std::vector<std::string>& preferredLocalizations);
struct BundleInfo;
std::string appDisplayNameFor(const BundleInfo& info);

}  // namespace ondrel
