/*
 * Checks the locale helpers with tables of inputs and expected texts, one loop per table, so a new
 * case is one more row. The rows pass ids written with '-' and with '_', and the expected names
 * and likely subtags come from the locale data.
 */
#include "platform/text/locale_info.h"

#include <gtest/gtest.h>

namespace ondrel::platform::text {
namespace {

// The full name and the language name differ only where the id carries a script or region:
// "zh-Hans" in "en" gives "Chinese (Simplified)" against "Chinese", while "ja" gives one text for
// both.
TEST(LocaleInfoTest, DisplayNames) {
    struct Case {
        const char* id;
        const char* in;
        const char* full;
        const char* language;
    };
    const Case cases[] = {
        {"ja", "zh-Hans", "日语", "日语"},
        {"en", "zh-Hans", "英语", "英语"},
        {"zh-Hans", "en", "Chinese (Simplified)", "Chinese"},
        {"zh-Hant", "zh-Hans", "中文（繁体）", "中文"},
        {"en-GB", "en", "English (United Kingdom)", "English"},
        {"pt_BR", "en", "Portuguese (Brazil)", "Portuguese"},
        {"de", "de", "Deutsch", "Deutsch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " in " + c.in);
        EXPECT_EQ(localeDisplayName(c.id, c.in), c.full);
        EXPECT_EQ(languageDisplayName(c.id, c.in), c.language);
    }
}

TEST(LocaleInfoTest, PartsAndCanonicalForms) {
    struct Case {
        const char* id;
        LocaleParts parts;
        const char* canonical;
        const char* maximized;
    };
    const Case cases[] = {
        {"zh-Hans-CN", {"zh", "Hans", "CN"}, "zh-Hans-CN", "zh-Hans-CN"},
        {"zh_TW", {"zh", "", "TW"}, "zh-TW", "zh-Hant-TW"},
        {"en", {"en", "", ""}, "en", "en-Latn-US"},
        {"pt-BR", {"pt", "", "BR"}, "pt-BR", "pt-Latn-BR"},
        {"yue-HK", {"yue", "", "HK"}, "yue-HK", "yue-Hant-HK"},
    };
    // Maximizing fills only what is absent: "zh_TW" has no script, so Hant is added and TW stays.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        LocaleParts p = localeParts(c.id);
        EXPECT_EQ(p.language, c.parts.language);
        EXPECT_EQ(p.script, c.parts.script);
        EXPECT_EQ(p.region, c.parts.region);
        EXPECT_EQ(canonicalLocaleId(c.id), c.canonical);
        EXPECT_EQ(maximizedLocaleId(c.id), c.maximized);
    }
}

TEST(LocaleInfoTest, PosixNames) {
    struct Case {
        const char* posix;
        const char* id;
    };
    for (const Case& c : {Case{"zh_CN.UTF-8", "zh-CN"}, Case{"sr_RS@latin", "sr-RS"}, Case{"en_US", "en-US"},
                          Case{"C", ""}, Case{"C.UTF-8", ""}, Case{"POSIX", ""}, Case{"", ""}}) {
        // Names that choose no language give an empty id, with or without an encoding suffix, so
        // "C" and "C.UTF-8" agree.
        EXPECT_EQ(localeIdFromPosix(c.posix), c.id) << c.posix;
    }
}

}  // namespace
}  // namespace ondrel::platform::text
