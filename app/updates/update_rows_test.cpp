/*
 * Walks one Updates object through its states and checks the text versionDetail gives. Values pile
 * up from step to step without a reset, so the order of the steps shows which one wins: the
 * check's state over the last check's time, a found update over the check, its failure over its
 * version, and the download's progress over the failure.
 */
#include "app/updates/update_rows.h"

#include <gtest/gtest.h>

#include <ctime>

#include "app/updates/updates.h"
#include "platform/storage/defaults.h"
#include "testing/support/scoped_env.h"

namespace ondrel::updates {
namespace {

using Check = Updates::Check;

TEST(UpdateRows, VersionDetailFollowsTheUpdateThenTheCheck) {
    testing::ScopedEnv tz("TZ", "UTC");
    tzset();
    platform::storage::MemoryDefaults defaults;
    Updates updates(defaults, "1.0.0", {});
    // Day 20000 at 15:00 in the pinned UTC zone: two hours back is 13:00 the same day, 24 hours
    // back is the day before.
    auto now = platform::runtime::Date(std::chrono::hours(24 * 20000) + std::chrono::hours(15));
    EXPECT_EQ(versionDetail(updates, now), std::nullopt);

    updates.lastChecked.set(now - std::chrono::hours(2));
    auto today = versionDetail(updates, now);
    ASSERT_TRUE(today);
    EXPECT_EQ(today->rfind("上次检查 ", 0), 0u);
    updates.lastChecked.set(now - std::chrono::hours(24));
    auto yesterday = versionDetail(updates, now);
    ASSERT_TRUE(yesterday);
    EXPECT_GT(yesterday->size(), today->size()) << "an earlier day shows the month and day too";

    struct Case {
        Check check;
        const char* text;
    } checks[] = {{Check::checking, "正在检查…"}, {Check::upToDate, "已是最新版本"}, {Check::failed, "连不上 GitHub，请稍后再试"}};
    for (const auto& c : checks) {
        updates.check.set(c.check);
        EXPECT_EQ(versionDetail(updates, now), c.text);
    }

    // With an update known, the failed check no longer matters.
    updates.update.set(Update{"2.0", *platform::net::Url::parse("https://h/r"), {}, {}, {}, 0});
    EXPECT_EQ(versionDetail(updates, now), "有新版本 2.0");
    updates.failure.set("更新包无效");
    EXPECT_EQ(versionDetail(updates, now), "没能自动更新：更新包无效");
    // The failure set above is still there. The percentage is cut, not rounded, so 0.999 reads
    // 99%.
    updates.progress.set(0.999);
    EXPECT_EQ(versionDetail(updates, now), "正在下载 2.0：99%");
}

}  // namespace
}  // namespace ondrel::updates
