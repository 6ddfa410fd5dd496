/*
 * Exercises detached starts and signal watches against the real operating system, with real
 * children, signals sent to the test process itself and waits that have a time limit. The detached
 * test learns what the child saw from a file the child writes. The signal tests turn a RunLoop by
 * hand, so work posted to it runs on the test's own thread. A watch must be in place before kill
 * is called, since the default action would end the test program.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/runtime/run_loop.h"
#include "platform/system/detached_process.h"
#include "platform/system/termination_signals.h"
#include "testing/support/file_wait.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::system {
namespace {

namespace fs = std::filesystem;

class DetachedProcessTest : public testing::TempDirTest {};

TEST_F(DetachedProcessTest, TheProgramRunsInASessionOfItsOwnWithItsArgumentsAsGiven) {
    const fs::path out = dirs.tmp() / "out.txt";
    // The script below reads its session id as the sixth field of /proc/$$/stat and writes to
    // out.txt.tmp first; the rename keeps the wait from meeting a half-written line.
    fs::create_directories(out.parent_path());
    // The arguments reach the program untouched: no shell reads the file name or the quote.
    ASSERT_EQ(startDetached({"/bin/sh", "-c", "read -r a b c d e sid rest < /proc/$$/stat; echo \"$1 $sid\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"", "sh",
                             "it's $HOME", out.string()}),
              std::nullopt);
    std::string text;
    ASSERT_TRUE(testing::waitForFile(out, [&] {
        std::ifstream in(out);
        return bool(std::getline(in, text));
    }));
    // The argument holds a blank itself, so the split is at the last one: "it's $HOME 4321" gives
    // "it's $HOME" and 4321.
    auto blank = text.rfind(' ');
    ASSERT_NE(blank, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, blank), "it's $HOME");
    EXPECT_NE(std::stol(text.substr(blank + 1)), long(getsid(0))) << "a session of its own";
}

TEST_F(DetachedProcessTest, AProgramThatCannotRunIsReported) {
    auto error = startDetached({"/nonexistent/ondrel-program"});
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("/nonexistent/ondrel-program: "), std::string::npos) << *error;
    EXPECT_TRUE(startDetached({}));
}

TEST(TerminationSignalsTest, EachSignalArrivesOnTheLoopInsteadOfEndingTheProcess) {
    runtime::RunLoop loop;
    std::vector<int> arrived;
    {
        auto watch = TerminationSignals::watch(loop, [&](int s) { arrived.push_back(s); });
        ASSERT_TRUE(watch);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) ::kill(::getpid(), s);
        ASSERT_TRUE(loop.runUntil([&] { return arrived.size() == 3; }, std::chrono::seconds(20)));
    }
    // Pending signals come in no promised order: each arrives, once.
    std::sort(arrived.begin(), arrived.end());
    // Sorted by number: SIGHUP is 1, SIGINT 2, SIGTERM 15.
    EXPECT_EQ(arrived, (std::vector<int>{SIGHUP, SIGINT, SIGTERM}));
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the default disposition is back once the watch is gone";
}

TEST(TerminationSignalsTest, WhileHandledAtOnceASignalNeedsNoTurnOfTheLoop) {
    runtime::RunLoop loop;
    // Written on the watch's thread and read here, hence atomic; onLoop is touched only when this
    // thread turns the loop.
    std::atomic<int> atOnce{0};
    std::vector<int> onLoop;
    auto watch = TerminationSignals::watch(loop, [&](int s) { onLoop.push_back(s); });
    ASSERT_TRUE(watch);
    watch->handleAtOnce([&](int s) { atOnce = s; });
    ::kill(::getpid(), SIGTERM);
    // The loop does not turn: this thread is busy, as it is while the records load.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (atOnce == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(atOnce, SIGTERM);
    watch->handleAtOnce({});
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(loop.runUntil([&] { return !onLoop.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(onLoop, std::vector<int>{SIGINT}) << "the signal handled at once does not reach the loop too";
    EXPECT_EQ(atOnce, SIGTERM);
}

}  // namespace
}  // namespace ondrel::platform::system
