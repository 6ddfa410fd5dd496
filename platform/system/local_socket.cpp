/*
 * Opens and connects Unix-domain sockets whose folder and socket file only this user can use.
 * Listener::open first secures the folder, then clears away a dead socket at the path, binds,
 * tightens the mode, listens and adds the wake pipe. connectTo serves clients, and open also uses
 * it to probe whether an existing socket still answers. Each descriptor sits in an Fd, so an early
 * return closes what was already opened.
 */
#include "platform/system/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/storage/paths.h"

namespace ondrel::platform::system::local_socket {

namespace {

// The size test is >= because the terminating NUL must fit as well: sun_path has 108 bytes on
// Linux, so a path of 107 bytes passes and one of 108 gives nullopt instead of a truncated
// address.
std::optional<sockaddr_un> address(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string escapedName(std::string_view name) { return storage::percentEncoded(name, "._-"); }

// The kernel supplies the credentials, not the peer. A failed lookup counts as a foreign peer.
bool peerIsOurs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

Fd connectTo(const std::filesystem::path& path, int type) {
    auto addr = address(path);
    if (!addr) {
        errno = ENAMETOOLONG;
        return Fd();
    }
    Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Fd();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        // Closing the descriptor may overwrite errno, and callers read it for the reason connect
        // failed. The Fd returned below is empty by then.
        const int saved = errno;
        fd.reset();
        errno = saved;
    }
    return fd;
}

std::optional<std::string> securedFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errnoText("mkdir " + folder.string());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link that points at a folder is refused too.
    if (::lstat(folder.c_str(), &st) != 0) return errnoText("stat " + folder.string());
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    // Mode 0755 & 0077 leaves 0055, so the folder is tightened; 0700 leaves 0 and chmod is
    // skipped.
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return errnoText("chmod " + folder.string());
    return std::nullopt;
}

std::optional<Listener> Listener::open(const std::filesystem::path& folder, const std::string& name, int type,
                                       std::string* error) {
    auto fail = [&](std::string why) -> std::optional<Listener> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (auto problem = securedFolder(folder)) return fail(*problem);
    const std::filesystem::path path = folder / name;
    auto addr = address(path);
    if (!addr) return fail("socket path too long: " + path.string());

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path.string() + " is not a socket");
        // The probe must use the listener's own type, as connecting with another type fails even
        // when someone listens. The temporary Fd closes at the end of the condition.
        if (connectTo(path, type).get() >= 0) return fail("another instance is listening on " + path.string());
        // Left behind by a process that ended without cleaning up.
        ::unlink(path.c_str());
    }
    // Returning early destroys l. Its path_ stays empty until bind succeeds, so a failed bind
    // never unlinks a file that this listener did not create.
    Listener l;
    l.socket_ = Fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (l.socket_.get() < 0) return fail(errnoText("socket"));
    if (::bind(l.socket_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(errnoText("bind " + path.string()));
    // From here on the path is ours to remove.
    l.path_ = path;
    // The folder is already private; the socket is too.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(l.socket_.get(), 16) != 0) return fail(errnoText("listen"));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(errnoText("pipe"));
    l.wakeRead_ = Fd(pipeFds[0]);
    l.wakeWrite_ = Fd(pipeFds[1]);
    return l;
}

// A moved-from Listener has an empty path_ and so leaves the file to its new owner.
Listener::~Listener() {
    socket_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
}

void Listener::wake() {
    const char byte = 0;
    (void)!::write(wakeWrite_.get(), &byte, 1);
}

}  // namespace ondrel::platform::system::local_socket
