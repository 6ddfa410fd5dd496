/*
 * Covers formatting, language matching, the reading of the environment and the table lookup
 * itself. Formatting and matching are called with plain arguments, while the lookup tests run on a
 * fixture that writes small JSON tables to a temporary folder and points the library at it. The
 * library keeps its overrides and caches for the whole process, so a test that sets one has to put
 * it back.
 */
#include "platform/text/localization.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/scoped_env.h"

#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::text {
namespace {

namespace fs = std::filesystem;

// The rows pin the less obvious results: "%.1f" with the integer 2 gives "2.0", "%q" stays as
// written, and "%.2f" of 1.005 gives "1.00" because the nearest double lies slightly below 1.005.
TEST(InterpolateTest, Table) {
    struct Case {
        const char* format;
        std::vector<FormatArg> args;
        const char* expected;
    };
    const Case cases[] = {
        {"%@ 已挂断", {"Zoom"}, "Zoom 已挂断"},
        {"已经 %lld 分钟没人说话", {10}, "已经 10 分钟没人说话"},
        {"%@ 之后的 %lld 句还在整理", {"12:40", 5}, "12:40 之后的 5 句还在整理"},
        {"%lld–%lld 秒", {8, 30}, "8–30 秒"},
        {"说话人 %lld", {-2}, "说话人 -2"},
        {"%lld", {std::int64_t(9223372036854775807LL)}, "9223372036854775807"},
        {"%2$@ before %1$@", {"one", "two"}, "two before one"},
        {"%1$lld/%1$lld", {7}, "7/7"},
        {"%d %ld %i", {1, 2, 3}, "1 2 3"},
        {"%.2f s", {1.005}, "1.00 s"},
        {"%.1f", {2}, "2.0"},
        {"%.0f%% of the press", {87.6}, "88% of the press"},
        {"%f", {0.5}, "0.500000"},
        {"%5d|%-3d|%03d", {42, 7, 5}, "   42|7  |005"},
        {"%s and %@", {"a", "b"}, "a and b"},
        {"%@", {12}, "12"},                // a number where text is asked: written as is
        {"%lld", {"text"}, "text"},        // and the other way round
        {"%@ and %@", {"only"}, "only and "},  // a missing argument gives nothing
        {"100%", {}, "100%"},
        {"%q", {}, "%q"},
        {"no specifiers", {"unused"}, "no specifiers"},
    };
    for (const Case& c : cases) EXPECT_EQ(interpolate(c.format, c.args), c.expected) << c.format;
}

// Gives each test en and ja tables; there is no zh-Hans folder, so the development language works
// from its keys alone.
class LocalizationTest : public ondrel::testing::TempDirTest {
protected:
    void SetUp() override {
        tables = dirs.root() / "l10n";
        // "今天" is set in both a_records and b_live to show which file wins; notes.txt, c_broken
        // and the number in d_values must leave no trace in the lookups.
        write("en/a_records.json", R"({"会议 %@": "Meeting %@", "今天": "Today", "说话人 %lld": "Speaker %lld"})");
        write("en/b_live.json", R"({"%@ 之后的 %lld 句还在整理": "%2$lld lines after %1$@ still being sorted", "今天": "Today!"})");
        write("en/notes.txt", R"({"今天": "ignored"})");
        write("en/c_broken.json", R"({"今天": )");
        write("en/d_values.json", R"({"昨天": 3, "本周": "This week"})");
        write("ja/a.json", R"({"今天": "今日"})");
        // Set after the files are written; this also clears tables cached by an earlier test.
        setLocalizationFolderForTesting(tables);
    }
    // The overrides outlive the fixture; left in place, the language list would replace the
    // environment that PreferredLanguagesTest reads.
    void TearDown() override {
        setPreferredLanguagesForTesting(std::nullopt);
        setLocalizationFolderForTesting(std::nullopt);
    }
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((tables / relative).parent_path());
        // The stream is a temporary, so the file is flushed and closed by the end of this line.
        std::ofstream(tables / relative) << text;
    }
    fs::path tables;
};

TEST_F(LocalizationTest, LooksUpTheTableOfThePreferredLocalization) {
    setPreferredLanguagesForTesting(std::vector<std::string>{"en-GB", "zh-Hans-CN"});
    EXPECT_EQ(preferredLocalizations().front(), "en");
    EXPECT_EQ(localized("会议 %@"), "Meeting %@");
    EXPECT_EQ(localized("会议 %@", "Mar 1, 09:30"), "Meeting Mar 1, 09:30");
    EXPECT_EQ(localized("今天"), "Today!");  // files merge in name order, later ones win
    EXPECT_EQ(localized("本周"), "This week");
    EXPECT_EQ(localized("昨天"), "昨天");    // non-text values are skipped
    EXPECT_EQ(localized("没有的"), "没有的");
    EXPECT_EQ(localized("%@ 之后的 %lld 句还在整理", "12:40", 5), "5 lines after 12:40 still being sorted");
    EXPECT_EQ(localized("说话人 %lld", 2), "Speaker 2");
}

// Three ways to end at the keys: the development language is chosen, nothing matches Italian, and
// traditional Chinese doesn't take the simplified localisation. The last step with ja-JP shows
// that a new override replaces the cached choice.
TEST_F(LocalizationTest, DevelopmentLanguageUsesTheKeys) {
    for (auto languages : {std::vector<std::string>{"zh-Hans-CN", "en-US"}, std::vector<std::string>{"it-IT"},
                           std::vector<std::string>{"zh-Hant-TW"}}) {
        setPreferredLanguagesForTesting(languages);
        EXPECT_EQ(preferredLocalizations().front(), "zh-Hans") << languages.front();
        EXPECT_EQ(localized("今天"), "今天");
        EXPECT_EQ(localized("说话人 %lld", 2), "说话人 2");
    }
    setPreferredLanguagesForTesting(std::vector<std::string>{"ja-JP"});
    EXPECT_EQ(localized("今天"), "今日");
}

TEST_F(LocalizationTest, AvailableLocalizationsAreTheFolders) {
    EXPECT_EQ(availableLocalizations(), (std::vector<std::string>{"zh-Hans", "en", "ja"}));
}

// "zh-SG" matches since its likely script is Hans. "zh-HK" has Hant, matches nothing and gets the
// same "zh-Hans" only through the fallback, which "zh-Hant-TW" followed by "en-GB" does not need.
TEST(MatchLocalizationsTest, Table) {
    const std::vector<std::string> available{"zh-Hans", "en", "pt-BR"};
    struct Case {
        std::vector<std::string> languages;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"en-US"}, {"en"}},
        {{"EN"}, {"en"}},
        {{"zh-Hans-CN", "en-US"}, {"zh-Hans", "en"}},
        {{"zh-CN"}, {"zh-Hans"}},
        {{"zh-SG"}, {"zh-Hans"}},
        {{"zh-Hant-TW", "en-GB"}, {"en"}},  // traditional Chinese is not simplified Chinese
        {{"zh-HK"}, {"zh-Hans"}},          // nothing matches: the development language
        {{"pt-BR"}, {"pt-BR"}},
        {{"pt"}, {"pt-BR"}},
        {{"it", "fr"}, {"zh-Hans"}},
        {{}, {"zh-Hans"}},
        {{"en", "en-US"}, {"en"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.languages.empty() ? "(none)" : c.languages.front());
        EXPECT_EQ(matchLocalizations(c.languages, available), c.expected);
    }
}

using ondrel::testing::ScopedEnv;

TEST(PreferredLanguagesTest, FromTheEnvironment) {
    // A nullptr stands for a variable that is not set, apart from "", which is set but empty and
    // has to be skipped as well.
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "en_US.UTF-8", {"en-US"}},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", {"zh-Hans-CN"}},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", {"zh-Hant-TW"}},
        {nullptr, nullptr, nullptr, "zh_HK.UTF-8", {"zh-Hant-HK"}},
        {nullptr, nullptr, nullptr, "zh", {"zh-Hans"}},
        {nullptr, nullptr, nullptr, "ja_JP.eucJP@euro", {"ja-JP"}},
        {nullptr, nullptr, nullptr, "C.UTF-8", {"en-US"}},
        {nullptr, nullptr, nullptr, nullptr, {"en-US"}},
        {nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", {"de-DE"}},
        {nullptr, nullptr, "fr_FR.UTF-8", "en_US.UTF-8", {"fr-FR"}},
        {"yue_HK:en_GB:zh_CN", nullptr, nullptr, "en_GB.UTF-8", {"yue-HK", "en-GB", "zh-Hans-CN"}},
        {"", nullptr, nullptr, "ja_JP.UTF-8", {"ja-JP"}},
        {"POSIX:pt_BR", nullptr, nullptr, "C", {"pt-BR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.lang ? c.lang : "-"));
        // All four variables are given on each round, because one left out would let the machine's
        // own setting into the result.
        ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lcAll), m("LC_MESSAGES", c.lcMessages), l("LANG", c.lang);
        EXPECT_EQ(preferredLanguages(), c.expected);
    }
}

}  // namespace
}  // namespace ondrel::platform::text
