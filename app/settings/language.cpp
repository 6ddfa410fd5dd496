/*
 * Maps system locale identifiers such as "zh-Hant-TW" to the short codes used for translation, and
 * picks default source and target languages from them. Identifiers are split into language, script
 * and region, then reduced to a code by translationCode(), on which the selection functions build.
 * Two fixed tables supply names and locales, and lookups hand out pointers into them. Chinese is
 * the special case throughout, because its code depends on script or region.
 */
#include "app/settings/language.h"

#include <algorithm>
#include <cctype>

#include "platform/text/locale_info.h"

namespace ondrel {

namespace {

// The unsigned char parameter matters: passing a negative char to the <cctype> functions is
// undefined, and UTF-8 bytes can be negative.
bool allAlpha(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the table, so the table must outlive it; the static ones here do. An
// unknown code gives null.
const Lang* findByCode(const std::vector<Lang>& table, std::string_view code) {
    for (const Lang& l : table)
        if (l.code == code) return &l;
    return nullptr;
}

}  // namespace

// Chinese has one entry here but two among the targets, so code that searches this table has to
// fold "zh-TW" into "zh-CN" first.
const std::vector<Lang>& sourceLanguages() {
    static const std::vector<Lang> table = {
        {"English", "en-US", "en"},    {"日本語", "ja-JP", "ja"},     {"中文", "zh-CN", "zh-CN"},
        {"한국어", "ko-KR", "ko"},     {"Español", "es-ES", "es"},    {"Français", "fr-FR", "fr"},
        {"Deutsch", "de-DE", "de"},    {"Português", "pt-BR", "pt"},
    };
    return table;
}

const std::vector<Lang>& targetLanguages() {
    static const std::vector<Lang> table = {
        {"简体中文", "zh-Hans", "zh-CN"}, {"繁體中文", "zh-Hant", "zh-TW"}, {"English", "en", "en"},
        {"日本語", "ja", "ja"},           {"한국어", "ko", "ko"},           {"Español", "es", "es"},
        {"Français", "fr", "fr"},         {"Deutsch", "de", "de"},          {"Português", "pt", "pt"},
    };
    return table;
}

LocaleParts parseLocaleIdentifier(std::string_view identifier) {
    // Keywords ("@calendar=...") do not take part.
    identifier = identifier.substr(0, identifier.find('@'));
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one step past the end so that the last part is pushed as well. An empty identifier thus
    // yields one empty part, which keeps parts[0] valid below.
    for (size_t i = 0; i <= identifier.size(); ++i) {
        if (i == identifier.size() || identifier[i] == '-' || identifier[i] == '_') {
            parts.push_back(identifier.substr(start, i - start));
            start = i + 1;
        }
    }
    LocaleParts out;
    size_t i = 0;
    const size_t n = parts.empty() ? 0 : parts[0].size();
    // Accepts two to three or five to eight letters. Four letters is the length of a script, so
    // such a first part leaves the language empty.
    if (allAlpha(parts[0]) && ((n >= 2 && n <= 3) || (n >= 5 && n <= 8))) {
        out.language = lower(parts[0]);
    }
    i = 1;
    // The script is optional, and i advances only when one is found. In "zh-TW" the second part is
    // therefore still available to the region check.
    if (i < parts.size() && parts[i].size() == 4 && allAlpha(parts[i])) {
        out.script = lower(parts[i]);
        // Normalises the case to the "Hant" form that translationCode() compares with, so
        // "zh-hant" and "zh-HANT" work too.
        out.script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out.script[0])));
        ++i;
    }
    // A region is two letters or three digits, as in "US" or "419". Parts after it are ignored.
    if (i < parts.size() && ((parts[i].size() == 2 && allAlpha(parts[i])) ||
                             (parts[i].size() == 3 && allDigits(parts[i])))) {
        out.region = upper(parts[i]);
    }
    return out;
}

std::string translationCode(std::string_view systemLanguage) {
    LocaleParts p = parseLocaleIdentifier(systemLanguage);
    std::string code = p.language.empty() ? "en" : p.language;
    if (code != "zh") return code;
    // An explicit script outranks the region: "zh-Hans-HK" gives "zh-CN", while "zh-HK" gives
    // "zh-TW" through the region check below.
    if (!p.script.empty()) return p.script == "Hant" ? "zh-TW" : "zh-CN";
    if (p.region == "TW" || p.region == "HK" || p.region == "MO") return "zh-TW";
    return "zh-CN";
}

// The first Chinese entry wins wherever it stands in the list: {"en-US", "zh-Hant-TW"} gives
// "zh-TW". Without one, the first entry decides, and an empty list gives "zh-CN".
std::string myLanguage(const std::vector<std::string>& systemLanguages) {
    if (systemLanguages.empty()) return translationCode("zh-Hans");
    for (const std::string& s : systemLanguages)
        if (s.starts_with("zh")) return translationCode(s);
    return translationCode(systemLanguages.front());
}

std::string followSystemTarget(const std::optional<std::string>& source,
                               const std::vector<std::string>& systemLanguages) {
    std::string mine = myLanguage(systemLanguages);
    // The user's own language is the target unless the source is already in it, since translating
    // into the same language would be pointless.
    if (!source || *source != mine) return mine;
    // Looks for the next system language with a different code: source "zh-CN" with {"zh-Hans-CN",
    // "en-US"} gives "en". The fallback below differs from mine in any case, so the result is
    // never equal to the source.
    for (const std::string& s : systemLanguages) {
        std::string c = translationCode(s);
        if (c != mine) return c;
    }
    return mine.starts_with("zh") ? "en" : "zh-CN";
}

std::vector<Lang> likelySourceLanguages(const std::optional<std::string>& last,
                                        const std::vector<std::string>& systemLanguages) {
    std::vector<Lang> out;
    // Skips null lookups and languages already listed, so callers can add candidates freely and
    // the order of first appearance is kept.
    auto add = [&out](const Lang* l) {
        if (l && std::find(out.begin(), out.end(), *l) == out.end()) out.push_back(*l);
    };
    // The last used language goes in first and so leads the result. A locale that is no longer in
    // the table is passed over.
    if (last) {
        for (const Lang& l : sourceLanguages())
            if (l.locale == *last) {
                add(&l);
                break;
            }
    }
    for (const std::string& s : systemLanguages) {
        std::string c = translationCode(s);
        if (c.starts_with("zh")) c = "zh-CN";
        add(findByCode(sourceLanguages(), c));
    }
    // English closes the list unless it is already there, so the result is never empty.
    add(findByCode(sourceLanguages(), "en"));
    return out;
}

std::string speakLocale(std::string_view code) {
    // Both Chinese codes share one speech locale; "zh-TW" has no entry in the source table and
    // would otherwise fall through to "en-US".
    if (code.starts_with("zh")) return "zh-CN";
    if (const Lang* l = findByCode(sourceLanguages(), code)) return l->locale;
    return "en-US";
}

std::string targetName(std::string_view code) {
    if (const Lang* l = findByCode(targetLanguages(), code)) return l->name;
    // The platform gives the code back when it knows no name.
    return platform::text::localeDisplayName(code, platform::text::systemLocale());
}

// The two Chinese codes are named by script here, before the platform is asked for the other names
// in English.
std::string TranslationTexts::englishName(std::string_view code) {
    if (code == "zh-CN") return "Simplified Chinese";
    if (code == "zh-TW") return "Traditional Chinese";
    return platform::text::languageDisplayName(code, "en");
}

}  // namespace ondrel
