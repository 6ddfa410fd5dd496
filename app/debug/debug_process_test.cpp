// The real application under Xvfb, driven only through the sender program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/support/build_dir.h"
#include "testing/support/debug_client.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/support/x_server.h"

// Passed to posix_spawn, so a child gets the environment as it stands at the spawn, with the
// ScopedEnv values in force then.
extern char** environ;

namespace ondrel {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end; its exit status, or -1.
int runToEnd(std::vector<std::string> args) {
    // posix_spawn wants a null-terminated array of mutable pointers. They point into `args`, which
    // is this function's own copy and lives until it returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit status and gives -1, the same as one that could not
    // be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one running application: the constructor starts it on its channel, the destructor ends it
// and waits for it.
class Instance {
public:
    explicit Instance(const std::string& channel) : channel_(channel) {
        // Needed only until the spawn, when the child takes its own copy of the environment; the
        // next Instance can then set another channel.
        ondrel::testing::ScopedEnv env("ONDREL_DEBUG_CHANNEL", channel.c_str());
        std::string exe = (ondrel::testing::buildDir() / "bin" / "ondrel").string();
        char* argv[] = {exe.data(), nullptr};
        posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ);
    }
    ~Instance() {
        // A pid_ of -1 must not reach kill, which reads -1 as every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Waits until the application is gone, so it no longer uses the fixture's directories
            // or display when those are torn down.
            waitpid(pid_, &status, 0);
        }
    }
    fs::path log() const { return "/tmp/ondrel-dev-debug-" + channel_ + ".log"; }
    // Sends through the sender program, as a developer's script does.
    int send(const std::vector<std::string>& lines) const {
        ondrel::testing::ScopedEnv env("ONDREL_DEBUG_CHANNEL", channel_.c_str());
        std::vector<std::string> args = {(ondrel::testing::buildDir() / "bin" / "ondrel-debug").string()};
        args.insert(args.end(), lines.begin(), lines.end());
        return runToEnd(args);
    }

private:
    std::string channel_;
    pid_t pid_ = -1;
};

class DebugProcessTest : public ::testing::Test {
protected:
    // Declared first because the variables below take their paths from it; destruction runs in
    // reverse, so the directories go last.
    ondrel::testing::ScopedTempDirs dirs;
    ondrel::testing::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", (dirs.root() / "run").c_str()};
    ondrel::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dirs.root() / "config").c_str()};
    ondrel::testing::ScopedEnv data{"XDG_DATA_HOME", (dirs.root() / "data").c_str()};
    ondrel::testing::ScopedEnv audio{"ONDREL_AUDIO", "sim"};
    ondrel::testing::XServer x;
    std::string unique = std::to_string(::getpid());

    DebugProcessTest() { fs::create_directories(dirs.root() / "run"); }
    ondrel::testing::DebugClient client(const Instance& app, const std::string& channel) const {
        return {dirs.root() / "run" / "Ondrel" / ("app.ondrel.desktop.debug." + channel + ".sock"), app.log()};
    }
};

TEST_F(DebugProcessTest, InstancesOnTwoChannelsHearOnlyTheirOwn) {
    ASSERT_TRUE(x.running());
    const std::string a = "a" + unique, b = "b" + unique;
    // Logs lie outside the temporary directories and process ids are reused, so an old log could
    // satisfy the wait for the ready line.
    fs::remove("/tmp/ondrel-dev-debug-" + a + ".log");
    fs::remove("/tmp/ondrel-dev-debug-" + b + ".log");
    Instance first(a), second(b);
    auto ca = client(first, a), cb = client(second, b);
    ASSERT_TRUE(ca.await(0, "debug control ready")) << "no ready line in " << first.log();
    ASSERT_TRUE(cb.await(0, "debug control ready"));

    // Marks the ends of both logs before sending, so the checks below look at newer lines only.
    const auto fromA = ca.size(), fromB = cb.size();
    EXPECT_EQ(first.send({"langs:ja,en", "interpState"}), 0);
    auto line = ca.await(fromA, "interp: phase=");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" ja->en "), std::string::npos) << *line;
    EXPECT_EQ(second.send({"step:3"}), 0);
    // Both commands have shown up in their own logs by now, so the absence checks that follow are
    // not made too early.
    ASSERT_TRUE(cb.await(fromB, "debug command: step:3"));
    for (const auto& l : cb.linesFrom(fromB)) EXPECT_EQ(l.find("langs:ja,en"), std::string::npos) << l;
    for (const auto& l : ca.linesFrom(fromA)) EXPECT_EQ(l.find("step:3"), std::string::npos) << l;

    // A render of the main window's view at 1220 by 760 points, at scale 2.
    const auto png = dirs.tmp() / "main.png";
    EXPECT_EQ(first.send({"mainImageRender:" + png.string()}), 0);
    // Waits for the answer to a later command, so the render sent before it has had its turn when
    // the file is read.
    ASSERT_TRUE(ca.ask("updateState", "update current="));
    std::ifstream in(png, std::ios::binary);
    unsigned char header[24] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header), sizeof header));
    // In a PNG the width is at byte 16 and the height at byte 20, both big-endian: 1220 * 2 = 2440
    // and 760 * 2 = 1520.
    EXPECT_EQ((header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19], 2440);
    EXPECT_EQ((header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23], 1520);
    fs::remove(first.log());
    fs::remove(second.log());
}

TEST_F(DebugProcessTest, TheSenderFailsWhenNobodyListens) {
    ondrel::testing::ScopedEnv env("ONDREL_DEBUG_CHANNEL", ("nobody" + unique).c_str());
    EXPECT_EQ(runToEnd({(ondrel::testing::buildDir() / "bin" / "ondrel-debug").string(), "stop"}), 1);
}

}  // namespace
}  // namespace ondrel
