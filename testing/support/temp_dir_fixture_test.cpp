/*
 * Checks the test fixtures themselves: that ScopedTempDirs redirects, nests and restores the
 * environment, and that runTask under a ScopedMainLoop returns a result made on another queue.
 */
#include "testing/support/temp_dir_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/runtime/run_loop.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::testing {
namespace {

// The marker tells an unset variable from an empty one, so the test notices if restoring turns one
// into the other.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

TEST(ScopedTempDirsTest, PointsTheXdgFoldersIntoAFreshFolderAndRestoresEverything) {
    const std::string before[] = {env("XDG_DATA_HOME"), env("XDG_CONFIG_HOME"), env("TMPDIR")};
    std::filesystem::path root;
    {
        ScopedTempDirs dirs;
        root = dirs.root();
        EXPECT_EQ(env("XDG_DATA_HOME"), dirs.dataHome().string());
        EXPECT_EQ(env("XDG_CONFIG_HOME"), dirs.configHome().string());
        EXPECT_EQ(env("TMPDIR"), dirs.tmp().string());
        for (const auto& p : {dirs.dataHome(), dirs.configHome(), dirs.tmp()}) {
            EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
            EXPECT_TRUE(std::filesystem::is_empty(p)) << p;
        }
        {
            // Made while TMPDIR names the outer tmp folder, so its root must lie directly in
            // there; its end must bring back the outer value, not the original one.
            ScopedTempDirs nested;
            EXPECT_NE(nested.root(), dirs.root());
            EXPECT_EQ(nested.root().parent_path(), dirs.tmp());
        }
        EXPECT_EQ(env("TMPDIR"), dirs.tmp().string());
        // Leaves nested content behind, so the check below shows that removal is recursive.
        std::filesystem::create_directories(dirs.dataHome() / "Ondrel" / "deep");
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(env("XDG_DATA_HOME"), before[0]);
    EXPECT_EQ(env("XDG_CONFIG_HOME"), before[1]);
    EXPECT_EQ(env("TMPDIR"), before[2]);
}

TEST(ScopedMainLoopTest, RunTaskReturnsTheResultOfATaskWaitingOnAnotherThread) {
    ScopedMainLoop main;
    platform::runtime::SerialQueue queue("test.runtask");
    auto body = [&]() -> platform::runtime::Task<int> {
        co_return co_await platform::runtime::onQueue(queue, [] { return 6 * 7; });
    };
    EXPECT_EQ(runTask(body()), std::optional<int>(42));
    // A newly made VirtualClock supplies the starting time to compare with.
    EXPECT_EQ(main.clock().now(), platform::runtime::VirtualClock().now()) << "virtual time must not move";
}

}  // namespace
}  // namespace ondrel::testing
