// Unix-domain sockets in a private folder, as the instance and debug channels use them: the folder is ours
// and 0700, the socket 0600, and peers are told apart by their uid.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ondrel::platform::system::local_socket {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset();

private:
    int fd_;
};

// `what` followed by the text of errno.
std::string errnoText(const std::string& what);

// `name` with every byte outside [A-Za-z0-9._-] written as %XX, so it cannot leave the folder.
std::string escapedName(std::string_view name);

// Whether the process at the other end runs as this user.
bool peerIsOurs(int fd);

// A socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) connected to `path`; an empty Fd with errno set
// otherwise (ENAMETOOLONG when the path does not fit an address).
Fd connectTo(const std::filesystem::path& path, int type);

// Makes `folder` a real folder of ours that nobody else can enter; the reason when it is not one.
std::optional<std::string> securedFolder(const std::filesystem::path& folder);

// A socket listening at folder/name, with a pipe whose read end wakes the thread that serves it. A socket
// left by a process that ended is replaced; one that still answers is not. The path goes when this does.
class Listener {
public:
    static std::optional<Listener> open(const std::filesystem::path& folder, const std::string& name, int type,
                                        std::string* error);
    Listener(Listener&& o) noexcept
        : path_(std::exchange(o.path_, {})), socket_(std::move(o.socket_)), wakeRead_(std::move(o.wakeRead_)),
          wakeWrite_(std::move(o.wakeWrite_)) {}
    Listener& operator=(Listener&&) = delete;
    ~Listener();

    const std::filesystem::path& path() const { return path_; }
    int socket() const { return socket_.get(); }
    int wakeFd() const { return wakeRead_.get(); }
    // Makes wakeFd() readable.
    void wake();

private:
    Listener() = default;
    std::filesystem::path path_;
    Fd socket_, wakeRead_, wakeWrite_;
};

}  // namespace ondrel::platform::system::local_socket
