#pragma once
// Test and benchmark helper: runs a program with a fixed argument list (never a shell) and waits for it.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace ondrel::testing {

// True when the program (found on PATH) ran and exited with 0; `usage` receives its CPU times when given.
inline bool runProgram(std::vector<std::string> args, rusage* usage = nullptr) {
    if (args.empty()) return false;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    rusage ignored{};
    if (wait4(pid, &status, 0, usage ? usage : &ignored) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when the case `testCase` (Suite.Name) of this test program passed, run alone in a child process with
// `env` added to the environment; its output goes with this one's. Not this run's shard (GTEST_*) nor its
// display: the child runs its one case and starts an X server of its own when it needs one.
inline bool runCaseAlone(const std::string& testCase, const std::vector<std::string>& env) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--gtest_filter=" + testCase}, vars = env;
    for (char** e = environ; *e; ++e)
        if (const std::string_view v = *e; !v.starts_with("GTEST_") && !v.starts_with("DISPLAY=")) vars.emplace_back(v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ondrel::testing
