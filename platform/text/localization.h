#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ondrel::platform::text {

// One argument of a printf-style format: text for %@ (and %s), an integer for %lld/%ld/%d, a double for %f.
struct FormatArg {
    std::variant<std::string, std::int64_t, double> value;

    FormatArg(std::string_view s) : value(std::string(s)) {}
    FormatArg(const std::string& s) : value(s) {}
    FormatArg(const char* s) : value(std::string(s ? s : "")) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArg(T n) : value(static_cast<std::int64_t>(n)) {}
    template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    FormatArg(T d) : value(static_cast<double>(d)) {}
};

// Fills a format the way the platform's string formatting does for the specifiers the app uses:
// %@ and %s (text), %d %i %ld %lld %u %lu %llu (integers), %f %.Nf (fixed, locale-independent '.'),
// %% (a percent sign), and positional forms such as %1$@ or %2$lld. Arguments are taken in order unless
// positional. An argument of another kind is written in its own natural form; a missing one gives nothing.
std::string interpolate(std::string_view format, std::span<const FormatArg> args);
std::string interpolate(std::string_view format, std::initializer_list<FormatArg> args);

// The translation of a Chinese source text for the current localisation, or the text itself when the
// table has no entry for it. The development language's table ("zh-Hans") holds only the texts whose
// source names another platform's facts.
std::string localized(std::string_view key);

// Looks up the format (whose key holds %@ / %lld) and fills it.
template <class... Args>
std::string localized(std::string_view key, const Args&... args) {
    return interpolate(localized(key), {FormatArg(args)...});
}

// The development language, whose texts are the keys themselves.
inline constexpr std::string_view developmentLocalization = "zh-Hans";

// The user's languages as BCP 47 tags, most preferred first, from LANGUAGE (a ':' list), then LC_ALL,
// LC_MESSAGES and LANG ("zh_CN.UTF-8" -> "zh-Hans-CN": Chinese tags carry their script). "C" and "POSIX"
// count as no choice; with no choice at all the list is ["en-US"].
std::vector<std::string> preferredLanguages();

// The localisations that exist: "zh-Hans" plus every folder of <resources>/l10n.
std::vector<std::string> availableLocalizations();

// The available localisations that match preferredLanguages(), in that order (language and script must
// match: "zh-TW" does not take "zh-Hans"); ["zh-Hans"] when none matches. The first one is the UI's.
std::vector<std::string> preferredLocalizations();

// Maps a list of user languages onto the available localisations (the rule above), for any inputs.
std::vector<std::string> matchLocalizations(const std::vector<std::string>& languages,
                                            const std::vector<std::string>& available);

// Test hooks. An override replaces the environment; nullopt goes back to it. Both drop cached tables.
void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages);
// Folder holding the <localisation>/*.json tables; nullopt = <resourcesFolder()>/l10n.
void setLocalizationFolderForTesting(std::optional<std::filesystem::path> folder);

}  // namespace ondrel::platform::text
