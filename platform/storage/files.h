#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/runtime/clock.h"

namespace ondrel::platform::storage {

using Date = runtime::Date;

// What went wrong with a file operation. Functions return it as a value and never throw.
struct FileError {
    std::error_code code;
    std::string operation;  // "open", "write", "fsync", "rename", "mkdir", ...
    std::filesystem::path path;

    std::string message() const;  // e.g. "rename /a/b: Permission denied"
};

// Synced writes fsync the file before the rename and the folder after it, so the new contents survive a
// power loss; unsynced ones are still atomic for readers and crashes of the process, and far cheaper.
enum class Durability { Synced, Unsynced };

// Replaces `path` with `bytes` through a temporary file in the same folder (written, fsynced, renamed over
// the target). Readers see the old file or the new one, never a torn one; on failure the old file stays
// and the temporary file is removed. An existing file's permission bits carry over to the new one; a new
// file gets 0666 less the umask.
[[nodiscard]] std::optional<FileError> writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                       Durability durability = Durability::Synced);

// Like writeAtomically, but the file is 0600 from the moment it exists (set by open(), never widened).
// The folder must exist; use createPrivateFolder for it.
[[nodiscard]] std::optional<FileError> writePrivateFile(const std::filesystem::path& path, std::string_view bytes,
                                                        Durability durability = Durability::Synced);

// Appends `bytes` to the end of a regular file, creating it (0666 less the umask) when it does not exist.
// A symlink at the path, a folder or anything else that is not a regular file is refused, and opening
// never blocks (a FIFO fails instead of waiting for a reader).
[[nodiscard]] std::optional<FileError> appendToFile(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and any missing parents, each with mode 0700 given to mkdir. Existing parents are left
// as they are; the folder itself, when it already exists, is tightened to 0700, and refused ("owner",
// EPERM) when another user owns it. Fails when the path exists and is not a folder.
[[nodiscard]] std::optional<FileError> createPrivateFolder(const std::filesystem::path& path);

// Creates the folder and missing parents with the ordinary mode (0777 less the umask).
[[nodiscard]] std::optional<FileError> createFolder(const std::filesystem::path& path);

// The whole file, or nothing (and `error` filled when given).
std::optional<std::string> readFile(const std::filesystem::path& path, FileError* error = nullptr);

// Reads whole files into one buffer kept from file to file, for a reader that goes through many. The
// text stays valid until the next read; `spare` readable bytes follow it (parsers that read past the end
// want them).
class FileReader {
 public:
  std::optional<std::string_view> read(const std::filesystem::path& path, std::size_t spare = 0,
                                       FileError* error = nullptr);
  // `name` in the open folder `folder` (openat): no walk of the whole path for each file of a folder.
  // `expected`: its size as the caller last saw it, when known (0 when not), so that a file still of that
  // size is read without asking its size or reading on to its end.
  std::optional<std::string_view> read(int folder, const char* name, std::size_t spare = 0, FileError* error = nullptr,
                                       std::size_t expected = 0);
  // The file open as `fd`, which it closes; nothing, with errno set, when a read fails.
  std::optional<std::string_view> readOpen(int fd, std::size_t spare = 0, std::size_t expected = 0);

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

bool fileExists(const std::filesystem::path& path);  // follows symlinks, like stat
// Whether anything occupies the name, a dangling or looping symlink included (lstat).
bool entryExists(const std::filesystem::path& path);
bool isFolder(const std::filesystem::path& path);

std::optional<Date> modificationDate(const std::filesystem::path& path);

// Removes a file, or a folder with everything in it. Symlinks are removed, never followed. Removing
// something that does not exist is not an error.
[[nodiscard]] std::optional<FileError> removeItem(const std::filesystem::path& path);

// rename(2): replaces an existing file at `to`; both must be on the same file system.
[[nodiscard]] std::optional<FileError> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// The entries of a folder (full paths, "." and ".." excluded), sorted by name; nothing when it cannot be read.
std::optional<std::vector<std::filesystem::path>> listFolder(const std::filesystem::path& path);

// Test hook: called by writeAtomically/writePrivateFile after the temporary file is complete, just before
// the rename. Returning an error makes the write fail there, as a failed rename would. Pass nullptr to clear.
using BeforeRenameHook =
    std::function<std::optional<std::error_code>(const std::filesystem::path& temp, const std::filesystem::path& target)>;
void setBeforeRenameHookForTesting(BeforeRenameHook hook);

}  // namespace ondrel::platform::storage
