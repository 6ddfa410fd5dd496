#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "app/shell/app_delegate.h"
#include "platform/system/detached_process.h"
#include "testing/support/file_wait.h"
#include "testing/support/temp_dir_fixture.h"

extern char** environ;

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(RelaunchWatcher, ItStartsItsTargetOnceTheProcessItWatchesHasEnded) {
    testing::ScopedTempDirs dirs;
    fs::create_directories(dirs.tmp());
    const fs::path mark = dirs.tmp() / "started", target = dirs.tmp() / "new ondrel";
    // The process the watcher waits for: it ends when the test tells it to (its standard input closes).
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);  // the watcher must not hold the child's input open
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    char sh[] = "/bin/sh", c[] = "-c", script[] = "read line";
    char* argv[] = {sh, c, script, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    // The target says whether the watched process was still there when it started.
    {
        std::ofstream out(target);
        out << "#!/bin/sh\nif kill -0 " << child << " 2>/dev/null; then s=alive; else s=gone; fi\n"
            << "echo \"$s $0\" > \"" << mark.string() << ".tmp\" && mv \"" << mark.string() << ".tmp\" \"" << mark.string() << "\"\n";
    }
    fs::permissions(target, fs::perms::owner_all);

    ASSERT_EQ(platform::system::startDetached(AppDelegate::relaunchWatcher(int(child), target.string())), std::nullopt);
    EXPECT_FALSE(fs::exists(mark));
    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(testing::waitForFile(mark, [&] { return fs::exists(mark); }));
    std::ifstream in(mark);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "gone " + target.string()) << "started after the process ended, by its own path";
}

}  // namespace
}  // namespace ondrel
