/*
 * Runs the real swap script with /bin/sh against temporary folders and looks at what is left on
 * disk. The fixture lays out an installed copy and, inside the work folder, its replacement;
 * runSwap plays the application that ends, starts the script and waits for it, and startedCopy
 * tells which copy was launched by the mark it wrote. Failures are produced by removing the
 * replacement or by putting a fake `mv` first in PATH, which must happen before runSwap.
 */
#include "app/updates/swap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "testing/support/file_wait.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

extern char** environ;

namespace ondrel::updates {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    // A file that cannot be opened reads as "", which stands for a copy that was not started.
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeExecutable(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

class SwapTest : public testing::TempDirTest {
protected:
    fs::path root = dirs.root();
    fs::path installed = root / "Ondrel";
    fs::path work = root / "OndrelUpdate-test";
    fs::path replacement = work / "unpacked";
    fs::path started = root / "started";

    void SetUp() override {
        // Stand-in copies: each records which one was started.
        writeExecutable(installed / "bin/ondrel", "#!/bin/sh\necho old > '" + started.string() + "'\n");
        // Also creates the work folder above it, which writeSwapScript needs.
        writeExecutable(replacement / "bin/ondrel", "#!/bin/sh\necho new > '" + started.string() + "'\n");
    }

    // A stand-in `mv` first in PATH, running `body` before handing over to the real one.
    void fakeMove(const std::string& body) {
        writeExecutable(root / "fakebin/mv", "#!/bin/sh\n" + body + "\nexec /bin/mv \"$@\"\n");
        auto path = (root / "fakebin").string() + ":" + std::getenv("PATH");
        path_.emplace("PATH", path.c_str());
    }

    // Runs the script for a stand-in process that ends only after the script has started waiting.
    void runSwap() {
        pid_t app = 0;
        char sleepArg[] = "60";
        char sleepPath[] = "/bin/sleep";
        char* argv[] = {sleepPath, sleepArg, nullptr};
        ASSERT_EQ(posix_spawn(&app, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
        auto script = writeSwapScript(work);
        pid_t swap = startSwap(script, app, installed, replacement, work);
        ::kill(app, SIGTERM);
        ::waitpid(app, nullptr, 0);  // reaped, so the script sees it gone
        int status = 0;
        // Once the script has ended, its moves and clean-up are done, so the tests may inspect the
        // folders.
        ASSERT_EQ(::waitpid(swap, &status, 0), swap);
        EXPECT_TRUE(WIFEXITED(status));
    }

    // The started copy writes its mark asynchronously; nothing started gives "".
    std::string startedCopy(bool expectOne) {
        // The shell creates the file before `echo` fills it, so existence alone is not enough.
        if (expectOne) testing::waitForFile(started, [&] { return !readText(started).empty(); }, std::chrono::seconds(5));
        return readText(started);
    }

    std::optional<testing::ScopedEnv> path_;
};

TEST_F(SwapTest, TheScriptIsWrittenWholeInSixLines) {
    fs::create_directories(work);
    std::ofstream(work / "swap.sh") << std::string(4096, '#');
    auto script = writeSwapScript(work);
    EXPECT_EQ(readText(script), swapScript) << "a longer file in its place is replaced, not overwritten in part";
    // Five line feeds with none at the end make six lines.
    EXPECT_EQ(std::count(swapScript.begin(), swapScript.end(), '\n'), 5);
    EXPECT_NE(swapScript.back(), '\n');
}

TEST_F(SwapTest, SwapsStartsTheNewCopyAndCleansUp) {
    runSwap();
    EXPECT_EQ(startedCopy(true), "new\n");
    EXPECT_NE(readText(installed / "bin/ondrel").find("echo new"), std::string::npos);
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(SwapTest, FailedMoveRestoresAndStartsTheOldCopy) {
    fs::remove_all(replacement / "bin");
    fs::remove_all(replacement);
    // With no replacement the second `mv` fails, and the script moves old.app back and drops the
    // work folder.
    runSwap();
    EXPECT_EQ(startedCopy(true), "old\n");
    EXPECT_NE(readText(installed / "bin/ondrel").find("echo old"), std::string::npos);
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(SwapTest, PartialCopyIsRemovedBeforeRestoring) {
    // The move into place leaves half a folder behind and fails.
    fakeMove("case \"$1\" in */unpacked) mkdir -p \"$2/bin\"; echo partial > \"$2/bin/half\"; exit 1;; esac");
    // If the half folder stayed, `mv` would put old.app inside it instead of in its place.
    runSwap();
    EXPECT_EQ(startedCopy(true), "old\n");
    EXPECT_FALSE(fs::exists(installed / "bin/half"));
    EXPECT_NE(readText(installed / "bin/ondrel").find("echo old"), std::string::npos);
}

TEST_F(SwapTest, FailedRestoreKeepsTheWorkFolderWithTheOldCopy) {
    // Moving the installed copy aside matches neither pattern and goes through; both later moves
    // fail, so nothing stands in the installed place to start.
    fakeMove("case \"$1\" in */unpacked) exit 1;; */old.app) exit 1;; esac");
    runSwap();
    EXPECT_EQ(startedCopy(false), "");
    ASSERT_TRUE(fs::exists(work / "old.app/bin/ondrel")) << "the only copy is kept";
}

}  // namespace
}  // namespace ondrel::updates
