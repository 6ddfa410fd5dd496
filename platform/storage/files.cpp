/*
 * Reads, replaces, appends to, lists and removes files with POSIX calls and std::filesystem,
 * handing failures back as values. Whole-file writes fill a temporary file beside the target and
 * rename it into place, so a reader finds either the old contents or the new. Where a function
 * returns an optional FileError, empty means success; where it returns data, empty means failure.
 * Reads go through a buffer that a reader object keeps and reuses, so the text it returns is a
 * view into that buffer.
 */
#include "platform/storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace ondrel::platform::storage {

namespace fs = std::filesystem;

namespace {

// Guards beforeRenameHook, which any writing thread may read while a test replaces it.
std::mutex hookMutex;
BeforeRenameHook beforeRenameHook;

// The default for err is evaluated at each call, so the call must come before anything else that
// could change errno.
FileError errnoError(const char* operation, const fs::path& path, int err = errno) {
    return FileError{std::error_code(err, std::generic_category()), operation, path};
}

// The process id separates processes, and the counter separates calls within one. For process 812
// the first suffix starts with ".tmp-812-0-", followed by eight random hex digits.
std::string tempSuffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng{std::random_device{}()};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".tmp-%d-%u-%08x", static_cast<int>(::getpid()), counter.fetch_add(1),
                  static_cast<unsigned>(rng()));
    return buf;
}

// write() may take fewer bytes than it was offered, so the loop goes on from where it stopped. An
// interrupted call is repeated; on other errors errno is left for the caller.
bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a rename durable, since the new name lives in the folder and not in the file. Failures are
// ignored. A bare name such as "a.json" has an empty parent, which stands for the current folder.
void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// mode: the permission bits for the temporary file; `exact` applies them regardless of the umask.
std::optional<FileError> replaceFile(const fs::path& path, std::string_view bytes, mode_t mode, bool exact,
                                     Durability durability) {
    const bool synced = durability == Durability::Synced;
    fs::path temp = path;
    // The temporary file shares the target's folder because rename() cannot cross file systems.
    temp += tempSuffix();
    // O_EXCL makes the open fail if the name is already taken, so an existing file is never
    // written into.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errnoError("open", temp);

    // The error argument is built before the body runs, so the close and unlink here cannot
    // disturb the errno it captured.
    auto fail = [&](FileError error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    if (exact) {
        // The umask can only have narrowed the mode; make it exact before any byte is written.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(errnoError("fstat", temp));
        // For example, a wanted 0664 under umask 022 was created as 0644 and is widened here.
        if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return fail(errnoError("fchmod", temp));
    }
    if (!writeAll(fd, bytes)) return fail(errnoError("write", temp));
    if (synced && ::fsync(fd) != 0) return fail(errnoError("fsync", temp));
    int closeResult = ::close(fd);
    // Keeps fail() from closing the descriptor a second time, when its number might already belong
    // to another file.
    fd = -1;
    if (closeResult != 0) return fail(errnoError("close", temp));

    // The hook is copied under the lock and called outside it, so a hook that sets or clears the
    // hook does not deadlock.
    BeforeRenameHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = beforeRenameHook;
    }
    if (hook) {
        // An injected error takes the same path as a failed rename: the temporary file is removed
        // and the target stays as it was.
        if (auto injected = hook(temp, path)) return fail(FileError{*injected, "rename", path});
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errnoError("rename", path));
    if (synced) syncFolder(path.parent_path());
    return std::nullopt;
}

// Creates missing parents first, by recursion, and stops at the first folder that exists. The
// umask still narrows mode, and existing folders keep theirs.
std::optional<FileError> makeFolders(const fs::path& path, mode_t mode) {
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return FileError{std::make_error_code(std::errc::not_a_directory), "mkdir", path};
    }
    fs::path parent = path.parent_path();
    // The parent of "/" is "/" itself, so the comparison ends the recursion there.
    if (!parent.empty() && parent != path) {
        if (auto error = makeFolders(parent, mode)) return error;
    }
    // EEXIST is accepted because someone else may have made the folder since the check above; the
    // stat below then confirms that it is a folder.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FileError{std::make_error_code(std::errc::not_a_directory), "mkdir", path};
    return std::nullopt;
}

}  // namespace

std::string FileError::message() const {
    std::string text = operation;
    if (!path.empty()) text += " " + path.string();
    text += ": " + code.message();
    return text;
}

// An existing regular file passes its permission bits on to its replacement. A new one gets 0666
// less the umask.
std::optional<FileError> writeAtomically(const fs::path& path, std::string_view bytes, Durability durability) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return replaceFile(path, bytes, st.st_mode & 07777, true, durability);
    return replaceFile(path, bytes, 0666, false, durability);
}

// Ends up with 0600 even when the file being replaced was more open.
std::optional<FileError> writePrivateFile(const fs::path& path, std::string_view bytes, Durability durability) {
    return replaceFile(path, bytes, 0600, true, durability);
}

// Unlike the replacing writes, a failure midway leaves the bytes already appended in the file.
std::optional<FileError> appendToFile(const fs::path& path, std::string_view bytes) {
    // O_NONBLOCK keeps the open from hanging on a pipe without a reader. O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return errnoError("open", path);
    struct stat st {};
    std::optional<FileError> error;
    if (::fstat(fd, &st) != 0)
        error = errnoError("fstat", path);
    else if (!S_ISREG(st.st_mode))
        error = FileError{std::make_error_code(std::errc::invalid_argument), "open", path};
    else if (!writeAll(fd, bytes))
        error = errnoError("write", path);
    ::close(fd);
    return error;
}

std::optional<FileError> createPrivateFolder(const fs::path& path) {
    if (auto error = makeFolders(path, 0700)) return error;
    // Whoever made the folder first (another part of the program with the ordinary mode, or another
    // user), what goes into it is private: tighten our own folder, refuse anyone else's.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on the checks and the mode change use the descriptor, so they concern the same
    // folder even if the path is changed meanwhile. A mode of 0755 becomes 0700.
    if (fd < 0) return errnoError("open", path);
    struct stat st {};
    std::optional<FileError> result;
    if (::fstat(fd, &st) != 0) result = errnoError("stat", path);
    else if (st.st_uid != ::geteuid()) result = FileError{std::make_error_code(std::errc::operation_not_permitted), "owner", path};
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) result = errnoError("chmod", path);
    ::close(fd);
    return result;
}

std::optional<FileError> createFolder(const fs::path& path) { return makeFolders(path, 0777); }

// The view points into the local reader's buffer, so the text is copied before the reader goes. An
// empty file gives an empty string, not nothing.
std::optional<std::string> readFile(const fs::path& path, FileError* error) {
    FileReader reader;
    auto text = reader.read(path, 0, error);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// The view is valid until this reader reads again or is destroyed. At least spare bytes of the
// buffer follow the text.
std::optional<std::string_view> FileReader::read(const fs::path& path, std::size_t spare, FileError* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errnoError("open", path);
        return std::nullopt;
    }
    auto text = readOpen(fd, spare, 0);
    if (!text && error) *error = errnoError("read", path);
    return text;
}

// Opens name relative to the folder descriptor. A non-zero expected size can save the final empty
// read; 0 means unknown.
std::optional<std::string_view> FileReader::read(int folder, const char* name, std::size_t spare, FileError* error,
                                                 std::size_t expected) {
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errnoError("open", name);
        return std::nullopt;
    }
    auto text = readOpen(fd, spare, expected);
    if (!text && error) *error = errnoError("read", name);
    return text;
}

// Reads `fd` to its end and closes it; nothing with errno set when a read fails.
std::optional<std::string_view> FileReader::readOpen(int fd, std::size_t spare, std::size_t known) {
    // Grows to at least double the old capacity and carries over the first kept bytes; with kept
    // at 0 the old contents are dropped.
    auto reserve = [&](std::size_t needed, std::size_t kept) {
        if (needed <= capacity_) return;
        const std::size_t grown = std::max(needed, capacity_ * 2);
        std::unique_ptr<char[]> bigger(new char[grown]);  // not zeroed: it is read into
        if (kept) std::memcpy(bigger.get(), buffer_.get(), kept);
        buffer_ = std::move(bigger);
        capacity_ = grown;
    };
    // The size is a hint: a file that grows while it is read is read to its end.
    struct stat st {};
    const std::size_t expected = known                                         ? known
                                 : ::fstat(fd, &st) == 0 && st.st_size > 0 ? std::size_t(st.st_size)
                                                                             : 0;
    reserve(expected + std::max<std::size_t>(spare, 1), 0);  // room for the spare bytes and the end's empty read
    std::size_t size = 0;
    for (;;) {
        // A read into zero remaining bytes would return 0 and pass for the end of the file. From
        // capacity 1 the buffer grows to max(65537, 2) = 65537.
        if (size == capacity_) reserve(capacity_ + 65536, size);
        ssize_t n = ::read(fd, buffer_.get() + size, capacity_ - size);
        // Still of the size its caller saw, asked for more: its end, without a read that says so.
        if (known && size == 0 && n == ssize_t(known)) {
            size = known;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, which the caller still needs for its error.
            const int failed = errno;
            ::close(fd);
            errno = failed;
            return std::nullopt;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that grew may have used up the spare room. With capacity 132, 120 bytes read and 32
    // spare, 152 are needed and the buffer grows to 264.
    reserve(size + spare, size);
    return std::string_view(buffer_.get(), size);
}

// Follows symbolic links, so a link to a missing target counts as absent here but as present in
// entryExists().
bool fileExists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool entryExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isFolder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Date> modificationDate(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    using namespace std::chrono;
    // Nanoseconds are cut to whole microseconds, so 1999 ns counts as 1.
    auto since = seconds(st.st_mtim.tv_sec) + duration_cast<microseconds>(nanoseconds(st.st_mtim.tv_nsec));
    return Date(duration_cast<microseconds>(since));
}

// Removes a folder with everything in it. An item that is already gone counts as success.
std::optional<FileError> removeItem(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return FileError{ec, "remove", path};
    return std::nullopt;
}

// An existing file at the destination is replaced without warning, and a move to another file
// system fails.
std::optional<FileError> moveItem(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from);
    return std::nullopt;
}

std::optional<std::vector<fs::path>> listFolder(const fs::path& path) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop can stop without
    // reaching its own check. Without this test a partial list would pass as complete.
    if (ec) return std::nullopt;
    // Directory order is unspecified. Names are compared by their bytes, so "B" comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return entries;
}

// An empty hook switches the injection off.
void setBeforeRenameHookForTesting(BeforeRenameHook hook) {
    std::lock_guard lock(hookMutex);
    beforeRenameHook = std::move(hook);
}

}  // namespace ondrel::platform::storage
