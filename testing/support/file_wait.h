#pragma once

// Waiting for another process to write a file: the folder's change events wake the wait, so nothing sleeps.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace ondrel::testing {

// Returns once `done()` holds (checked at start and after each write, close or rename in `file`'s folder),
// or false after `timeout`.
inline bool waitForFile(const std::filesystem::path& file, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return done();
    inotify_add_watch(fd, file.parent_path().c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool held = done();
    while (!held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
        held = done();
    }
    ::close(fd);
    return held;
}

}  // namespace ondrel::testing
