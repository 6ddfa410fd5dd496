#include "platform/storage/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/storage/paths.h"

namespace ondrel::platform::storage {

namespace fs = std::filesystem;

namespace {

// The trash an item goes to (the home trash, or its file system's), and the path its .trashinfo names:
// absolute in the home trash, relative to the top in another.
struct TrashPlace {
    fs::path trash;
    fs::path recordedPath;
};

std::string errorText(int code) { return std::system_category().message(code); }

dev_t deviceOf(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
}

// The mount point above `p`: the last folder on its way up that is still on its device.
fs::path topOf(const fs::path& p) {
    const dev_t device = deviceOf(p);
    fs::path top = p;
    for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
        if (deviceOf(up) != device) break;
        top = up;
        if (up == up.root_path()) break;
    }
    return top;
}

// The home trash when the item is on its file system, else a trash at the top of the item's own.
std::optional<TrashPlace> placeFor(const fs::path& item) {
    fs::path home = applicationSupport() / "Trash";
    std::error_code ec;
    fs::create_directories(home, ec);
    if (!ec && deviceOf(home) == deviceOf(item.parent_path())) return TrashPlace{home, item};
    const fs::path top = topOf(item.parent_path());
    const fs::path own = top / (".Trash-" + std::to_string(::getuid()));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st{};
    // Never through a link another user planted, nor into a folder that is not ours alone.
    if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    return TrashPlace{own, item.lexically_relative(top)};
}

std::string deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

}  // namespace

std::optional<std::string> moveToTrash(const fs::path& given) {
    std::error_code ec;
    const fs::path item = fs::absolute(given, ec).lexically_normal();
    if (ec) return ec.message();
    struct stat st{};
    if (::lstat(item.c_str(), &st) != 0) return errorText(errno);
    const auto place = placeFor(item);
    if (!place) return "no trash on the file system of " + item.string();
    const fs::path files = place->trash / "files", info = place->trash / "info";
    fs::create_directories(files, ec);
    if (!ec) fs::create_directories(info, ec);
    if (ec) return ec.message();
    const std::string name = item.filename().string();
    const std::string record = "[Trash Info]\nPath=" + percentEncodedPath(place->recordedPath) + "\nDeletionDate=" + deletionDate() + "\n";
    // The name is claimed by creating its .trashinfo exclusively; a taken one gets a number.
    for (int n = 1; n < 10000; ++n) {
        const std::string taken = n == 1 ? name : name + "." + std::to_string(n);
        const fs::path infoFile = info / (taken + ".trashinfo");
        const int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errorText(errno);
        }
        const bool written = ::write(fd, record.data(), record.size()) == ssize_t(record.size());
        ::close(fd);
        const fs::path target = files / taken;
        // Never over an item already in the trash under that name.
        if (written && ::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
        const int error = errno;
        ::unlink(infoFile.c_str());
        if (!written) return "cannot write " + infoFile.string();
        if (error == EEXIST || error == ENOTEMPTY) continue;
        return errorText(error);
    }
    return "no free name in " + files.string();
}

}  // namespace ondrel::platform::storage
