#pragma once
// Test and benchmark helper: runs a program with a fixed argument list (never a shell) and waits for it.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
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

}  // namespace ondrel::testing
