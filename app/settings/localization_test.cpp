#include "app/settings/localization.h"

#include <gtest/gtest.h>

#include "app/settings/dev_build.h"
#include "platform/storage/files.h"
#include "platform/text/date_format.h"
#include "platform/text/localization.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono;

TEST(Localization, InterfaceLocaleRules) {
    using List = std::vector<std::string>;
    const std::tuple<List, const char*, bool> cases[] = {
        {{}, "zh-Hans", true},
        {{"en"}, "en", false},
        {{"zh-Hans", "en"}, "zh-Hans", true},
        {{"zh-Hant"}, "zh-Hant", true},
        {{"ZH"}, "ZH", false},  // the prefix test is case-sensitive
    };
    for (const auto& [list, locale, chinese] : cases) {
        EXPECT_EQ(uiLocaleFor(list), locale);
        EXPECT_EQ(uiIsChineseFor(list), chinese);
    }
}

class DateTextTest : public ::testing::Test {
protected:
    void SetUp() override { platform::text::setTimeZoneForTesting("UTC"); }
    void TearDown() override {
        platform::text::setPreferredLanguagesForTesting(std::nullopt);
        platform::text::setTimeZoneForTesting(std::nullopt);
    }
};

TEST_F(DateTextTest, FollowsTheInterfaceLanguage) {
    const platform::runtime::Date date(sys_days(2026y / 3 / 1) + 9h + 30min);
    // No complete English table ships: an English user sees one language, Chinese, dates included.
    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"en-CN", "zh-Hans-CN"});
    EXPECT_TRUE(uiIsChinese());
    EXPECT_EQ(dateText(date, "MMMd"), "3月1日");

    // With an English table: English month names, whatever the region.
    testing::ScopedTempDirs dirs;
    ASSERT_FALSE(platform::storage::createFolder(dirs.root() / "l10n" / "en"));
    ASSERT_FALSE(platform::storage::writeAtomically(dirs.root() / "l10n" / "en" / "app.json", R"({"Ondrel": "Ondrel"})"));
    platform::text::setLocalizationFolderForTesting(dirs.root() / "l10n");
    EXPECT_FALSE(uiIsChinese());
    EXPECT_EQ(dateText(date, "MMMd"), "Mar 1");
    platform::text::setLocalizationFolderForTesting(std::nullopt);

    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    EXPECT_TRUE(uiIsChinese());
    EXPECT_EQ(uiLocale(), "zh-Hans");
    EXPECT_EQ(dateText(date, "MMMd"), "3月1日");

    // A language without a localisation falls back to the development language.
    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"it-IT"});
    EXPECT_EQ(uiLocale(), "zh-Hans");
}

TEST(Localization, AppDisplayNameOfTheBuildTree) {
    // No package information here: the localised product name.
    EXPECT_EQ(appDisplayName(), "Ondrel");
    // A package's name wins in any language.
    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    EXPECT_EQ(appDisplayNameFor(BundleInfo{"app.ondrel.desktop", "会议助手", std::nullopt, std::nullopt}), "会议助手");
    EXPECT_EQ(appDisplayNameFor(BundleInfo{}), "Ondrel");
    platform::text::setPreferredLanguagesForTesting(std::nullopt);
}

}  // namespace
}  // namespace ondrel
