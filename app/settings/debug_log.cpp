#include "app/settings/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "app/settings/dev_build.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/json_coding.h"

namespace ondrel {

namespace {

struct LogState {
    std::mutex mutex;
    std::function<LogDate()> clock;
    std::optional<std::string> pathOverride;
};

LogState& state() {
    static LogState s;
    return s;
}

// Writes all of `bytes` with as few write() calls as the kernel allows; with O_APPEND each call lands at
// the end of the file even when another process appends too.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string debugLogTimestamp(LogDate date) { return platform::storage::utcTimestamp(date); }

void setDebugLogClock(std::function<LogDate()> clock) {
    std::lock_guard lock(state().mutex);
    state().clock = std::move(clock);
}

void setDebugLogPathOverride(std::optional<std::string> path) {
    std::lock_guard lock(state().mutex);
    state().pathOverride = std::move(path);
}

void debugLog(std::string_view message) {
    LogState& s = state();
    // One lock around building and writing the line keeps concurrent callers' lines whole and in the
    // order of their timestamps.
    std::lock_guard lock(s.mutex);
    LogDate now = s.clock ? s.clock() : platform::runtime::RunLoop::main().date();
    std::string line = debugLogTimestamp(now);
    line += ' ';
    line += message;
    line += '\n';

    const std::string path = s.pathOverride ? *s.pathOverride : DevBuild::logPath();
    // Never follow a link planted at the path, never replace a file we cannot open, never block on
    // something that is not a regular file, and never write into a file another user planted.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        // Reports carry meeting text: an own file left readable by others is made private first.
        if ((st.st_mode & 0077) == 0 || ::fchmod(fd, 0600) == 0) writeAll(fd, line);
    }
    ::close(fd);
}

}  // namespace ondrel
