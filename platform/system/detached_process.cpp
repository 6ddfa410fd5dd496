/*
 * Forks twice so that the program is not a child of the caller: the middle child starts a session,
 * forks again and exits at once, and the grandchild execs. The caller reaps the middle child, then
 * reads the pipe to learn how the exec went.
 */
#include "platform/system/detached_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace ondrel::platform::system {

std::optional<std::string> startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::make_error_code(std::errc::invalid_argument).message();
    // Built before the fork, because allocating memory is not async-signal-safe; the pointers
    // borrow from argv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The grandchild reports a failed exec through this pipe; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::strerror(error);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        ::execvpe(args[0], args.data(), environ);
        int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    // Zero bytes mean the write ends are closed without a report; a whole int is the exec's errno.
    // Our own write end had to be closed first, or this read would never end.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == ssize_t(sizeof error)) return std::string(argv[0]) + ": " + std::strerror(error);
    // No report came, yet the middle child exited with 1: its own fork failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::make_error_code(std::errc::resource_unavailable_try_again).message();
    return std::nullopt;
}

}  // namespace ondrel::platform::system
