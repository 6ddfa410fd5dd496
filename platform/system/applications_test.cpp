/*
 * Launches a real desktop entry and takes the file its command creates as proof that the program
 * ran.
 */
#include "platform/system/applications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/support/file_wait.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::system {
namespace {

TEST(LaunchApplicationTest, StartsTheEntryOfThatIdAndNothingForUnknownOrPathLikeIds) {
    ondrel::testing::ScopedTempDirs dirs;
    const auto apps = dirs.dataHome() / "applications";
    std::filesystem::create_directories(apps);
    const auto touched = dirs.root() / "launched";
    std::ofstream(apps / "test.ondrel.Meeting.desktop") << "[Desktop Entry]\nType=Application\nName=Meeting\nExec=touch "
                                                         << touched.string() << "\n";

    // The last of these ids would resolve to the entry written above, so only the check for a
    // slash refuses it.
    EXPECT_FALSE(launchApplication("test.ondrel.Absent"));
    EXPECT_FALSE(launchApplication(""));
    EXPECT_FALSE(launchApplication("../applications/test.ondrel.Meeting"));
    ASSERT_TRUE(launchApplication("test.ondrel.Meeting"));
    // A true result says only that gio was started, so the test waits for touch to do its work.
    EXPECT_TRUE(ondrel::testing::waitForFile(touched, [&] { return std::filesystem::exists(touched); }));
}

}  // namespace
}  // namespace ondrel::platform::system
