/*
 * Checks the names and titles of the sections in both directions, and that near misses are
 * refused.
 */
#include "app/settingswindow/section/settings_section.h"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(SettingsSectionTest, EachSectionHasItsRawValueAndTitleInDeclaredOrder) {
    struct Case {
        std::string_view raw;
        std::string_view title;
    };
    // Listed in the same order as allSettingsSections, since the loop pairs them by index. The
    // size check comes first, so the loop cannot run past the shorter list.
    const Case cases[] = {{"account", "账号"}, {"interpret", "翻译"},       {"overlay", "显示"},
                          {"language", "语言"}, {"speak", "同声传译"},       {"records", "通用"},
                          {"ai", "AI 服务"},    {"diagnostics", "诊断"}};
    ASSERT_EQ(std::size(cases), allSettingsSections.size());
    for (size_t i = 0; i < allSettingsSections.size(); ++i) {
        const auto section = allSettingsSections[i];
        EXPECT_EQ(rawValue(section), cases[i].raw);
        EXPECT_EQ(title(section), cases[i].title);
        EXPECT_EQ(settingsSection(cases[i].raw), section);
    }
}

TEST(SettingsSectionTest, OnlyAnExactRawValueNamesASection) {
    // Case, surrounding spaces, a cut-off word and a trailing newline each have to fail, as
    // nothing is trimmed or folded.
    for (std::string_view text : {"Overlay", "", " speak", "speak ", "AI", "diagnostic", "account\n"})
        EXPECT_EQ(settingsSection(text), std::nullopt) << text;
}

}  // namespace
}  // namespace ondrel
