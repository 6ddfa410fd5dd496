/*
 * Holds the table of interpreting languages and maps locale identifiers onto it. An identifier is
 * split into pieces, Chinese is settled by its markers, and other languages are tried as language
 * plus second piece, then language alone, then the first row that starts with the language. The
 * results are codes from the table, so they can be passed back to named(). The table is built once
 * and not changed afterwards.
 */
#include "app/settings/ondrel_languages.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace ondrel {

const std::vector<OndrelLanguage>& ondrelLanguages() {
    // Row order matters beyond the picker: the last step of code() takes the first row with a
    // matching prefix, so "pt-BR" standing before "pt-PT" makes it the default for Portuguese.
    static const std::vector<OndrelLanguage> table = {
    {"af", "Afrikaans", "AF", "🇿🇦"},
    {"ak", "Akan", "AK", "🇬🇭"},
    {"sq", "Shqip", "SQ", "🇦🇱"},
    {"am", "አማርኛ", "AM", "🇪🇹"},
    {"ar", "العربية", "AR", "🇸🇦"},
    {"hy", "Հայերեն", "HY", "🇦🇲"},
    {"az", "Azərbaycanca", "AZ", "🇦🇿"},
    {"eu", "Euskara", "EU", "🇪🇸"},
    {"be", "Беларуская", "BE", "🇧🇾"},
    {"bn", "বাংলা", "BN", "🇧🇩"},
    {"bg", "Български", "BG", "🇧🇬"},
    {"my", "မြန်မာ", "MY", "🇲🇲"},
    {"ca", "Català", "CA", "🇪🇸"},
    {"zh-Hans", "中文（简体）", "中文", "🇨🇳"},
    {"zh-Hant", "中文（繁體）", "繁中", "🇭🇰"},
    {"hr", "Hrvatski", "HR", "🇭🇷"},
    {"cs", "Čeština", "CS", "🇨🇿"},
    {"da", "Dansk", "DA", "🇩🇰"},
    {"nl", "Nederlands", "NL", "🇳🇱"},
    {"en", "English", "EN", "🇺🇸"},
    {"et", "Eesti", "ET", "🇪🇪"},
    {"fil", "Filipino", "FIL", "🇵🇭"},
    {"fi", "Suomi", "FI", "🇫🇮"},
    {"fr", "Français", "FR", "🇫🇷"},
    {"gl", "Galego", "GL", "🇪🇸"},
    {"ka", "ქართული", "KA", "🇬🇪"},
    {"de", "Deutsch", "DE", "🇩🇪"},
    {"el", "Ελληνικά", "EL", "🇬🇷"},
    {"gu", "ગુજરાતી", "GU", "🇮🇳"},
    {"ha", "Hausa", "HA", "🇳🇬"},
    {"he", "עברית", "HE", "🇮🇱"},
    {"hi", "हिन्दी", "HI", "🇮🇳"},
    {"hu", "Magyar", "HU", "🇭🇺"},
    {"is", "Íslenska", "IS", "🇮🇸"},
    {"id", "Bahasa Indonesia", "ID", "🇮🇩"},
    {"it", "Italiano", "IT", "🇮🇹"},
    {"ja", "日本語", "日本", "🇯🇵"},
    {"jv", "Basa Jawa", "JV", "🇮🇩"},
    {"kn", "ಕನ್ನಡ", "KN", "🇮🇳"},
    {"kk", "Қазақша", "KK", "🇰🇿"},
    {"km", "ភាសាខ្មែរ", "KM", "🇰🇭"},
    {"rw", "Kinyarwanda", "RW", "🇷🇼"},
    {"ko", "한국어", "한국", "🇰🇷"},
    {"lo", "ລາວ", "LO", "🇱🇦"},
    {"lv", "Latviešu", "LV", "🇱🇻"},
    {"lt", "Lietuvių", "LT", "🇱🇹"},
    {"mk", "Македонски", "MK", "🇲🇰"},
    {"ms", "Bahasa Melayu", "MS", "🇲🇾"},
    {"ml", "മലയാളം", "ML", "🇮🇳"},
    {"mr", "मराठी", "MR", "🇮🇳"},
    {"mn", "Монгол", "MN", "🇲🇳"},
    {"ne", "नेपाली", "NE", "🇳🇵"},
    {"no", "Norsk", "NO", "🇳🇴"},
    {"nb", "Norsk bokmål", "NB", "🇳🇴"},
    {"fa", "فارسی", "FA", "🇮🇷"},
    {"pl", "Polski", "PL", "🇵🇱"},
    {"pt-BR", "Português (Brasil)", "PT-BR", "🇧🇷"},
    {"pt-PT", "Português (Portugal)", "PT-PT", "🇵🇹"},
    {"pa", "ਪੰਜਾਬੀ", "PA", "🇮🇳"},
    {"ro", "Română", "RO", "🇷🇴"},
    {"ru", "Русский", "RU", "🇷🇺"},
    {"sr", "Српски", "SR", "🇷🇸"},
    {"sd", "سنڌي", "SD", "🇵🇰"},
    {"si", "සිංහල", "SI", "🇱🇰"},
    {"sk", "Slovenčina", "SK", "🇸🇰"},
    {"sl", "Slovenščina", "SL", "🇸🇮"},
    {"es", "Español", "ES", "🇪🇸"},
    {"su", "Basa Sunda", "SU", "🇮🇩"},
    {"sw", "Kiswahili", "SW", "🇰🇪"},
    {"sv", "Svenska", "SV", "🇸🇪"},
    {"ta", "தமிழ்", "TA", "🇮🇳"},
    {"te", "తెలుగు", "TE", "🇮🇳"},
    {"th", "ไทย", "TH", "🇹🇭"},
    {"tr", "Türkçe", "TR", "🇹🇷"},
    {"uk", "Українська", "UK", "🇺🇦"},
    {"ur", "اردو", "UR", "🇵🇰"},
    {"uz", "O‘zbek", "UZ", "🇺🇿"},
    {"vi", "Tiếng Việt", "VI", "🇻🇳"},
    {"zu", "isiZulu", "ZU", "🇿🇦"},
    };
    return table;
}

// The pointer refers to a row of the static table, so callers may keep it and must not delete it.
const OndrelLanguage* OndrelLanguages::named(std::string_view code) {
    for (const OndrelLanguage& l : ondrelLanguages())
        if (l.code == code) return &l;
    return nullptr;
}

std::optional<std::string> OndrelLanguages::code(std::string_view localeIdentifier) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : localeIdentifier) {
        if (c == '-' || c == '_') {
            // Empty pieces are skipped, so "--en--GB" splits into "en" and "GB".
            if (!part.empty()) parts.push_back(std::move(part));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next piece.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    // Reached for empty input or separators alone, such as "-_-"; parts[0] below needs at least
    // one piece.
    if (parts.empty()) return std::nullopt;

    std::string lang = parts[0];
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold
    // for non-ASCII bytes, hence the cast.
    for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (lang == "zh") {
        // Any traditional marker wins, wherever it stands: a Hong Kong region beats a "Hans" script.
        bool traditional = std::any_of(parts.begin(), parts.end(), [](const std::string& p) {
            // These comparisons are case-sensitive and see the pieces as given, so "zh-hant" and
            // "ZH-tw" both end as "zh-Hans".
            return p == "Hant" || p == "TW" || p == "HK" || p == "MO";
        });
        return std::string(traditional ? "zh-Hant" : "zh-Hans");
    }
    // Just the second piece is tried, in upper case: "pt_br" becomes "pt-BR" and matches a row,
    // while "en-US" finds none and goes on to plain "en".
    if (parts.size() >= 2) {
        std::string second = parts[1];
        for (char& c : second) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (const OndrelLanguage* l = named(lang + "-" + second)) return l->code;
    }
    if (const OndrelLanguage* l = named(lang)) return l->code;
    // For languages listed with regions alone: "pt-AO" matches neither "pt-AO" nor "pt", so the
    // prefix "pt-" picks "pt-BR". The dash keeps a short code from matching a longer language
    // code.
    const std::string prefix = lang + "-";
    for (const OndrelLanguage& l : ondrelLanguages())
        if (l.code.compare(0, prefix.size(), prefix) == 0) return l.code;
    return std::nullopt;
}

}  // namespace ondrel

// Mixes in the same four fields that operator== compares, so equal languages hash equally. A field
// added to the struct may be left out here without breaking that rule, but one dropped from
// equality must be dropped here too.
size_t std::hash<ondrel::OndrelLanguage>::operator()(const ondrel::OndrelLanguage& l) const noexcept {
    size_t h = 0;
    for (const std::string* f : {&l.code, &l.label, &l.short_, &l.flag})
        h = h * 1000003u ^ std::hash<std::string>{}(*f);
    return h;
}
