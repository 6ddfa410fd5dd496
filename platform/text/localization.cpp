/*
 * Chooses the UI's localisation from the user's languages, looks texts up in that localisation's
 * JSON tables, and fills printf-style formats. A lookup takes the first entry of
 * preferredLocalizations(), which matches the languages of the environment or the override against
 * the table folders, then reads a table that is loaded on first use and kept. One State under one
 * mutex holds the overrides and the caches; the mutex is not recursive, so code holding it must
 * not call the public functions that lock it. Formatting uses none of that state.
 */
#include "platform/text/localization.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/text/c_format.h"
#include "platform/text/locale_info.h"

namespace ondrel::platform::text {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct State {
    std::mutex mutex;
    std::optional<std::vector<std::string>> languagesOverride;
    std::optional<std::filesystem::path> folderOverride;
    // Filled lazily, dropped by the test hooks.
    std::optional<std::vector<std::string>> available;
    // Holds the result for the current overrides; while it is set, a change to the environment is
    // not noticed.
    std::optional<std::vector<std::string>> preferred;
    // Keyed by localisation id. The tables are shared and const, so a lookup can go on with its
    // own pointer after the map has been cleared.
    std::map<std::string, std::shared_ptr<const Table>> tables;
};

State& state() {
    static State* s = new State;  // used from any thread until the process ends
    return *s;
}

std::filesystem::path tableFolder(const State& s) {
    return s.folderOverride ? *s.folderOverride : storage::resourcesFolder() / "l10n";
}

std::vector<std::string> scanAvailable(const std::filesystem::path& folder) {
    // The development localisation comes first even without a folder, since its texts are the
    // keys; the name test below keeps its folder from being listed twice.
    std::vector<std::string> out{std::string(developmentLocalization)};
    if (auto entries = storage::listFolder(folder)) {
        for (const auto& entry : *entries) {
            std::string name = entry.filename().string();
            if (storage::isFolder(entry) && name != developmentLocalization && !name.starts_with('.'))
                out.push_back(name);
        }
    }
    return out;
}

// Gives a table in all cases, empty when the folder can't be listed, so the caller needs no null
// check. Files that are unreadable, malformed or not a JSON object are passed over and the rest
// still count.
std::shared_ptr<const Table> loadTable(const std::filesystem::path& folder) {
    auto table = std::make_shared<Table>();
    auto entries = storage::listFolder(folder);
    if (!entries) return table;
    for (const auto& entry : *entries) {
        if (entry.extension() != ".json") continue;
        auto bytes = storage::readFile(entry);
        if (!bytes) continue;
        auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) continue;
        // Files are merged in name order; a later file wins for a key both hold.
        for (auto it = parsed.begin(); it != parsed.end(); ++it)
            if (it->is_string()) (*table)[it.key()] = it->get<std::string>();
    }
    return table;
}

std::vector<std::string> environmentLanguages() {
    std::vector<std::string> posix;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest(list);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            posix.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // Only the first variable that is set and not empty counts, even when it names no language:
    // LC_ALL=C hides LANG=ja_JP, and without LANGUAGE the result is then "en-US".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(variable); value && *value) {
            posix.emplace_back(value);
            break;
        }
    }
    std::vector<std::string> out;
    for (const auto& name : posix) {
        std::string id = localeIdFromPosix(name);
        // "C", "POSIX" and the empty item in a list such as "ja::en" end here.
        if (id.empty()) continue;
        LocaleParts parts = localeParts(id);
        if (parts.language.empty()) continue;
        std::string tag = canonicalLocaleId(id);
        if (parts.language == "zh" && parts.script.empty()) {
            // Chinese is told apart by script; add the one its region implies.
            std::string script = localeParts(maximizedLocaleId(id)).script;
            // "zh_TW" becomes "zh-" + "Hant" + "-TW"; a bare "zh" has no region and becomes
            // "zh-Hans".
            tag = "zh-" + script + (parts.region.empty() ? "" : "-" + parts.region);
        }
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    }
    if (out.empty()) out.push_back("en-US");
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string textOf(const FormatArg& arg) {
    if (auto s = std::get_if<std::string>(&arg.value)) return *s;
    if (auto n = std::get_if<std::int64_t>(&arg.value)) return std::to_string(*n);
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, std::get<double>(arg.value));
    return std::string(buf, result.ptr);
}

// One conversion, written with the C library for the numeric forms (flags, width and precision kept).
std::string convert(char conversion, const std::string& flags, const FormatArg* arg) {
    if (!arg) return {};
    char buf[512];
    switch (conversion) {
        case '@':
        case 's': return textOf(*arg);
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c': {
            long long n;
            if (auto i = std::get_if<std::int64_t>(&arg->value)) {
                n = *i;
            } else if (auto d = std::get_if<double>(&arg->value)) {
                n = static_cast<long long>(*d);
            } else {
                return textOf(*arg);
            }
            if (conversion == 'c') {
                std::string out;
                out += static_cast<char>(n);
                return out;
            }
            // The value is a long long whatever length the format named, so "ll" is put back here:
            // "%03d" arrives as flags "03" and goes out as "%03lld".
            std::string directive = "%" + flags + "ll" + conversion;
            std::snprintf(buf, sizeof buf, directive.c_str(), n);
            return buf;
        }
        default: {  // f F e E g G a A
            double d;
            if (auto x = std::get_if<double>(&arg->value)) {
                d = *x;
            } else if (auto i = std::get_if<std::int64_t>(&arg->value)) {
                d = static_cast<double>(*i);
            } else {
                return textOf(*arg);
            }
            std::string directive = "%" + flags + conversion;
            CLocaleScope c;  // '.' as the decimal mark, as documented
            std::snprintf(buf, sizeof buf, directive.c_str(), d);
            return buf;
        }
    }
}

}  // namespace

// Walks the format once: plain characters are copied, and at a '%' the index j moves past
// position, flags, width, precision and length until it stands on the conversion letter. i moves
// on only when the whole directive is settled.
std::string interpolate(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size();) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            out += '%';
            i = j + 1;
            continue;
        }
        // Optional position "n$".
        std::optional<std::size_t> position;
        std::size_t k = j;
        while (k < format.size() && format[k] >= '0' && format[k] <= '9') ++k;
        // Digits are a position only when '$' follows. In "%2$@" they give index 1; in "%5d" j
        // stays where it was and the 5 is read again below as the width.
        if (k > j && k < format.size() && format[k] == '$') {
            std::size_t n = 0;
            std::from_chars(format.data() + j, format.data() + k, n);
            // Positions count from 1. For 0, or a number too large for from_chars, n is 0 and the
            // argument is taken in order.
            if (n > 0) position = n - 1;
            j = k + 1;
        }
        // Flags, width and precision (kept for the C library), then length modifiers (dropped).
        std::size_t flagsStart = j;
        while (j < format.size() && std::string_view("-+ 0#'").find(format[j]) != std::string_view::npos) ++j;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
        if (j < format.size() && format[j] == '.') {
            ++j;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
        }
        std::string flags(format.substr(flagsStart, j - flagsStart));
        flags.erase(std::remove(flags.begin(), flags.end(), '\''), flags.end());
        while (j < format.size() && std::string_view("hlqLzjt").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size() ||
            std::string_view("@sdiuxXocfFeEgGaA").find(format[j]) == std::string_view::npos) {
            // Not a conversion: keep the text as written.
            out.append(format.substr(i, j - i));
            // Going on from j lets the character that stopped the scan be handled as ordinary
            // text, and no argument is used up: "%y" comes out as "%y".
            i = j;
            continue;
        }
        // A positional directive leaves next alone, so the ordinary ones keep their own count.
        std::size_t index = position ? *position : next++;
        out += convert(format[j], flags, index < args.size() ? &args[index] : nullptr);
        i = j + 1;
    }
    return out;
}

std::string interpolate(std::string_view format, std::initializer_list<FormatArg> args) {
    return interpolate(format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::vector<std::string> preferredLanguages() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.languagesOverride ? *s.languagesOverride : environmentLanguages();
}

std::vector<std::string> availableLocalizations() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.available) s.available = scanAvailable(tableFolder(s));
    return *s.available;
}

// A case-insensitive exact match wins; otherwise the first available localisation with the same
// likely language and script is taken, and the region is not compared. "pt" maximizes to
// pt-Latn-BR and so takes "pt-BR", while "zh-TW" gives Hant and can't take "zh-Hans". The result
// is never empty.
std::vector<std::string> matchLocalizations(const std::vector<std::string>& languages,
                                            const std::vector<std::string>& available) {
    std::vector<std::string> out;
    auto add = [&](const std::string& id) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    for (const auto& language : languages) {
        auto exact = std::find_if(available.begin(), available.end(),
                                  [&](const std::string& a) { return equalsIgnoringCase(a, language); });
        if (exact != available.end()) {
            // Adds the spelling from the available list, since localized() uses the id as a folder
            // name.
            add(*exact);
            continue;
        }
        LocaleParts wanted = localeParts(maximizedLocaleId(language));
        for (const auto& candidate : available) {
            LocaleParts offered = localeParts(maximizedLocaleId(candidate));
            if (offered.language == wanted.language && offered.script == wanted.script) {
                add(candidate);
                break;
            }
        }
    }
    if (out.empty()) out.emplace_back(developmentLocalization);
    return out;
}

std::vector<std::string> preferredLocalizations() {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.preferred) return *s.preferred;
    }
    // Run without the lock, because both inner calls take the same mutex and would otherwise
    // deadlock.
    auto result = matchLocalizations(preferredLanguages(), availableLocalizations());
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.preferred = result;
    return result;
}

std::string localized(std::string_view key) {
    std::string localization = preferredLocalizations().front();
    std::shared_ptr<const Table> table;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        auto& slot = s.tables[localization];
        // Loading under the lock makes threads that ask for the same table wait for one load
        // instead of repeating it.
        if (!slot) slot = loadTable(tableFolder(s) / localization);
        table = slot;
    }
    auto it = table->find(key);
    return it == table->end() ? std::string(key) : it->second;
}

void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.languagesOverride = std::move(languages);
    // The tables depend on the folder and the localisation id, not on this list, so only the
    // matched result is dropped.
    s.preferred.reset();
}

void setLocalizationFolderForTesting(std::optional<std::filesystem::path> folder) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.folderOverride = std::move(folder);
    s.available.reset();
    s.preferred.reset();
    s.tables.clear();
}

}  // namespace ondrel::platform::text
