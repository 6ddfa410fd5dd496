/*
 * Checks the interpreting table row by row, then exact lookup, locale matching and hashing. The
 * table is compared with a full second copy, so an edit to any row, or to the order, has to be
 * made in both places. The locale cases record how code() treats letter case and unknown regions,
 * which differs between Chinese and the other languages.
 */
#include "app/settings/ondrel_languages.h"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(OndrelLanguages, AllRowsInOrder) {
    const std::vector<OndrelLanguage> expected = {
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
    // The size is asserted first because the loop below indexes the real table with positions from
    // the expected one.
    ASSERT_EQ(ondrelLanguages().size(), 79u);
    EXPECT_EQ(ondrelLanguages(), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        const OndrelLanguage* row = OndrelLanguages::named(expected[i].code);
        ASSERT_NE(row, nullptr) << expected[i].code;
        // Compares addresses, not contents. Since named() returns the first match, a code used
        // twice would yield the earlier row and fail here, so this also proves that codes are
        // unique.
        EXPECT_EQ(row, &ondrelLanguages()[i]);
    }
}

TEST(OndrelLanguages, NamedIsExact) {
    ASSERT_NE(OndrelLanguages::named("zh-Hans"), nullptr);
    EXPECT_EQ(OndrelLanguages::named("zh-Hans")->label, "中文（简体）");
    // Lookup doesn't fold case; adapting the spelling of an identifier is left to code().
    EXPECT_EQ(OndrelLanguages::named("zh-hans"), nullptr);
    // Portuguese exists just as "pt-BR" and "pt-PT", so the bare language has no row, although
    // code("pt") does find one.
    EXPECT_EQ(OndrelLanguages::named("pt"), nullptr);
    EXPECT_EQ(OndrelLanguages::named(""), nullptr);
}

TEST(OndrelLanguages, CodeForLocale) {
    // The Chinese cases show that a traditional marker counts in exact spelling alone: "zh_TW"
    // gives "zh-Hant", but "zh-hant" and "ZH-tw" give "zh-Hans". Elsewhere case is folded, as in
    // "EN-us" and "pt_br". "pt-AO" has no row of its own and takes the first Portuguese one, and
    // "yue-HK" gives nothing, because the region is read as a Chinese marker after "zh" alone.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"zh_TW", "zh-Hant"},   {"zh-Hant-CN", "zh-Hant"}, {"zh-Hans-MO", "zh-Hant"}, {"zh-Hans-HK", "zh-Hant"},
        {"zh-CN", "zh-Hans"},   {"zh-Hans", "zh-Hans"},    {"zh", "zh-Hans"},         {"zh-hant", "zh-Hans"},
        {"ZH-tw", "zh-Hans"},   {"EN-us", "en"},           {"fil-PH", "fil"},         {"nb-NO", "nb"},
        {"pt-PT", "pt-PT"},     {"pt_br", "pt-BR"},        {"pt-AO", "pt-BR"},        {"pt", "pt-BR"},
        {"en-US", "en"},        {"ja_JP", "ja"},           {"--en--GB", "en"},        {"", std::nullopt},
        {"-_-", std::nullopt},  {"yue-HK", std::nullopt},  {"xx", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(OndrelLanguages::code(in), out) << in;
}

TEST(OndrelLanguages, HashAndIdentity) {
    std::unordered_set<OndrelLanguage> set(ondrelLanguages().begin(), ondrelLanguages().end());
    // The set drops equal elements, so the full count shows that no two rows are equal.
    EXPECT_EQ(set.size(), 79u);
    OndrelLanguage en = *OndrelLanguages::named("en");
    OndrelLanguage other = en;
    // Equality covers every field while id() returns the code alone, so changing the flag makes
    // two unequal values with the same identity. Code that tracks rows by id() would treat them as
    // one entry.
    other.flag = "🇬🇧";
    EXPECT_NE(en, other);
    EXPECT_EQ(en.id(), other.id());
}

}  // namespace
}  // namespace ondrel
