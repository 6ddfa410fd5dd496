/*
 * Pins the language tables and the rules that turn system identifiers and heard languages into
 * translation codes, recognition locales and names. The system language list is passed in as an
 * argument, so the results don't depend on the machine running the tests. The expectations fit
 * together: with an empty list the user's own language is "zh-CN", and so Chinese heard with that
 * list is translated into "en".
 */
#include "app/settings/language.h"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

using Langs = std::vector<std::string>;

TEST(Language, TablesInPickerOrder) {
    const std::vector<Lang> source = {
        {"English", "en-US", "en"}, {"日本語", "ja-JP", "ja"},   {"中文", "zh-CN", "zh-CN"},
        {"한국어", "ko-KR", "ko"},  {"Español", "es-ES", "es"}, {"Français", "fr-FR", "fr"},
        {"Deutsch", "de-DE", "de"}, {"Português", "pt-BR", "pt"},
    };
    // Chinese is one row to recognise but two to translate into. Each source code has a row here
    // too, so a heard language can also be a target.
    const std::vector<Lang> target = {
        {"简体中文", "zh-Hans", "zh-CN"}, {"繁體中文", "zh-Hant", "zh-TW"}, {"English", "en", "en"},
        {"日本語", "ja", "ja"},           {"한국어", "ko", "ko"},           {"Español", "es", "es"},
        {"Français", "fr", "fr"},         {"Deutsch", "de", "de"},          {"Português", "pt", "pt"},
    };
    EXPECT_EQ(sourceLanguages(), source);
    EXPECT_EQ(targetLanguages(), target);
}

TEST(Language, SourceModeEquality) {
    // The positions used here, 1 for Japanese and 0 for English, rest on the picker order checked
    // above.
    Lang ja = sourceLanguages()[1];
    EXPECT_EQ(SourceMode::automatic(), SourceMode::automatic());
    EXPECT_EQ(SourceMode::fixed(ja), SourceMode::fixed(ja));
    EXPECT_NE(SourceMode::fixed(ja), SourceMode::automatic());
    EXPECT_NE(SourceMode::fixed(ja), SourceMode::fixed(sourceLanguages()[0]));
    // fixedLang() points into the temporary SourceMode, which lives just long enough for this
    // comparison.
    EXPECT_EQ(*SourceMode::fixed(ja).fixedLang(), ja);
    EXPECT_EQ(SourceMode::automatic().fixedLang(), nullptr);
}

TEST(Language, TranslationCode) {
    // A script outranks the region: "zh-Hans-HK" gives "zh-CN" although "zh-HK" gives "zh-TW".
    // Input without a leading language falls back to "en".
    const std::pair<const char*, const char*> cases[] = {
        {"zh-Hant-TW", "zh-TW"}, {"zh-Hans-CN", "zh-CN"}, {"zh-TW", "zh-TW"}, {"zh-MO", "zh-TW"},
        {"zh-HK", "zh-TW"},      {"zh_HK", "zh-TW"},      {"zh-Hans-HK", "zh-CN"}, {"zh", "zh-CN"},
        {"zh-SG", "zh-CN"},      {"zh-Hant", "zh-TW"},    {"en-US", "en"},      {"en-GB", "en"},
        {"pt-BR", "pt"},         {"ja-JP", "ja"},         {"EN_us", "en"},      {"fil-PH", "fil"},
        {"", "en"},              {"-US", "en"},           {"123", "en"},        {"de-DE@calendar=gregorian", "de"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(translationCode(in), out) << in;
}

TEST(Language, MyLanguage) {
    // The first Chinese entry decides the script, so "zh-Hant-TW" ahead of "zh-Hans-CN" gives
    // "zh-TW".
    const std::pair<Langs, const char*> cases[] = {
        {{"en-US", "zh-Hans-CN"}, "zh-CN"},
        {{"ja-JP", "en-US"}, "ja"},
        {{}, "zh-CN"},
        {{"en-US", "zh-Hant-TW", "zh-Hans-CN"}, "zh-TW"},
        {{"fr-FR"}, "fr"},
    };
    for (const auto& [list, out] : cases) EXPECT_EQ(myLanguage(list), out);
}

// Hearing one's own language moves the target to the next system language with a different code:
// for "en" with en-US, en-GB and de-DE, en-GB is passed over and "de" results.
TEST(Language, FollowSystemTarget) {
    struct Case {
        std::optional<std::string> source;
        Langs system;
        const char* out;
    } cases[] = {
        {"ja", {"ja-JP", "en-US"}, "en"},
        {"en", {"en-US"}, "zh-CN"},
        {"zh-CN", {"zh-Hans-CN"}, "en"},
        {std::nullopt, {"ja-JP", "en-US"}, "ja"},
        {"en", {"ja-JP", "en-US"}, "ja"},  // the heard language is not mine
        {"zh-CN", {}, "en"},
        {"en", {"en-US", "en-GB", "de-DE"}, "de"},
    };
    for (const auto& c : cases) EXPECT_EQ(followSystemTarget(c.source, c.system), c.out);
}

TEST(Language, LikelySourceLanguages) {
    auto names = [](const std::vector<Lang>& langs) {
        Langs out;
        for (const Lang& l : langs) out.push_back(l.name);
        return out;
    };
    // Entries without a recognition row, such as "it-IT", are left out, and duplicates collapse:
    // "zh-Hans-CN" and "zh-TW" both lead to the single Chinese row.
    struct Case {
        std::optional<std::string> last;
        Langs system;
        Langs names;
    } cases[] = {
        {"ko-KR", {"zh-Hant-TW", "en-US"}, {"한국어", "中文", "English"}},
        {std::nullopt, {}, {"English"}},
        {"xx-XX", {"ja-JP"}, {"日本語", "English"}},
        {"en-US", {"en-GB", "it-IT", "fr-CA"}, {"English", "Français"}},
        {"zh-CN", {"zh-Hans-CN", "zh-TW"}, {"中文", "English"}},
        {"ja", {}, {"English"}},  // a code is not a locale
    };
    for (const auto& c : cases) EXPECT_EQ(names(likelySourceLanguages(c.last, c.system)), c.names);
}

TEST(Language, SpeakLocale) {
    // Both Chinese codes share one recognition locale, and a code without a source row gives
    // "en-US".
    const std::pair<const char*, const char*> cases[] = {
        {"zh-TW", "zh-CN"}, {"zh-CN", "zh-CN"}, {"pt", "pt-BR"}, {"it", "en-US"},
        {"ja", "ja-JP"},    {"en", "en-US"},    {"", "en-US"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(speakLocale(in), out) << in;
}

TEST(Language, DisplayNames) {
    EXPECT_EQ(targetName("zh-TW"), "繁體中文");
    EXPECT_EQ(targetName("pt"), "Português");
    // An unknown code comes back unchanged, so there is still something to display.
    EXPECT_EQ(targetName("qqq"), "qqq");
    EXPECT_EQ(TranslationTexts::englishName("zh-TW"), "Traditional Chinese");
    EXPECT_EQ(TranslationTexts::englishName("zh-CN"), "Simplified Chinese");
    EXPECT_EQ(TranslationTexts::englishName("ja"), "Japanese");
    EXPECT_EQ(TranslationTexts::englishName("pt-BR"), "Portuguese");
    EXPECT_EQ(TranslationTexts::englishName("qqq"), "qqq");
}

}  // namespace
}  // namespace ondrel
