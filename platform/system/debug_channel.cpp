#include "platform/system/debug_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <optional>
#include <vector>

#include "platform/text/unicode.h"

namespace ondrel::platform::system {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<sockaddr_un> address(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

std::optional<uid_t> peerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

// A connected socket, or -1 with errno set.
int connectTo(const std::filesystem::path& socket) {
    auto addr = address(socket);
    if (!addr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The folder must be a real folder of ours that nobody else can enter.
std::optional<std::string> securedFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errnoText("mkdir " + folder.string());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errnoText("stat " + folder.string());
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return errnoText("chmod " + folder.string());
    return std::nullopt;
}

}  // namespace

std::string debugSocketName(std::string_view channelName) {
    static const char digits[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : channelName) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            name += char(c);
        } else {
            name += '%';
            name += digits[c >> 4];
            name += digits[c & 15];
        }
    }
    return name + ".sock";
}

std::string debugLineOf(std::string_view packet) {
    if (text::isValidUtf8(packet)) return std::string(packet);
    return text::fromCodepoints(text::toCodepoints(packet));
}

struct DebugChannel::State {
    std::filesystem::path socketPath;
    int listener = -1;
    int wakeRead = -1, wakeWrite = -1;
    std::thread thread;
    runtime::RunLoop* loop = nullptr;
    Hooks hooks;
    std::atomic<bool> stopping{false};

    ~State() {
        for (int fd : {listener, wakeRead, wakeWrite})
            if (fd >= 0) ::close(fd);
    }

    void post(std::function<void(const std::string&)> hook, std::string text) {
        if (!hook) return;
        loop->post([hook = std::move(hook), text = std::move(text)] { hook(text); });
    }

    // False once the peer is done with the connection.
    bool readPacket(int fd, std::vector<char>& buffer) {
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        std::string_view packet(buffer.data(), std::size_t(n));
        if (!packet.empty() && packet.back() == '\n') packet.remove_suffix(1);
        if ((msg.msg_flags & MSG_TRUNC) || packet.size() > kMaxDebugLine) {
            post(hooks.onLog, "debug control: dropped a line longer than " + std::to_string(kMaxDebugLine) + " bytes");
            return true;
        }
        post(hooks.onLine, debugLineOf(packet));
        return true;
    }

    void serve() {
        std::vector<int> clients;
        // The line, its line feed and one byte more, which tells a longer packet.
        std::vector<char> buffer(kMaxDebugLine + 2);
        while (!stopping) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || stopping || (fds[1].revents & POLLIN)) break;
            // Connections in the order they came, each drained of what it holds: lines keep their order.
            std::vector<int> open;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                bool keep = true;
                if (fds[i].revents & POLLIN) {
                    while (keep) {
                        pollfd p{fds[i].fd, POLLIN, 0};
                        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
                        keep = readPacket(fds[i].fd, buffer);
                    }
                } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    keep = false;
                }
                if (keep) open.push_back(fds[i].fd);
                else ::close(fds[i].fd);
            }
            clients = std::move(open);
            if (fds[0].revents & POLLIN) {
                int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    auto uid = peerUid(client);
                    if (!uid || *uid != ::geteuid()) {
                        ::close(client);
                        post(hooks.onLog, "debug control: refused a connection from another user");
                    } else {
                        clients.push_back(client);
                    }
                }
            }
        }
        for (int c : clients) ::close(c);
    }
};

std::unique_ptr<DebugChannel> DebugChannel::start(const std::filesystem::path& folder, const std::string& name,
                                                  runtime::RunLoop& loop, Hooks hooks, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<DebugChannel> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (auto problem = securedFolder(folder)) return fail(*problem);
    auto state = std::make_shared<State>();
    state->socketPath = folder / name;
    state->loop = &loop;
    state->hooks = std::move(hooks);
    auto addr = address(state->socketPath);
    if (!addr) return fail("socket path too long: " + state->socketPath.string());

    struct stat st {};
    if (::lstat(state->socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(state->socketPath.string() + " is not a socket");
        int probe = connectTo(state->socketPath);
        if (probe >= 0) {
            ::close(probe);
            return fail("another instance is listening on " + state->socketPath.string());
        }
        // Left behind by an instance that ended without cleaning up.
        ::unlink(state->socketPath.c_str());
    }
    state->listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (state->listener < 0) return fail(errnoText("socket"));
    if (::bind(state->listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(errnoText("bind " + state->socketPath.string()));
    if (::chmod(state->socketPath.c_str(), 0600) != 0 || ::listen(state->listener, 16) != 0) {
        std::string why = errnoText("listen");
        ::unlink(state->socketPath.c_str());
        return fail(why);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::string why = errnoText("pipe");
        ::unlink(state->socketPath.c_str());
        return fail(why);
    }
    state->wakeRead = pipeFds[0];
    state->wakeWrite = pipeFds[1];
    state->thread = std::thread([raw = state.get()] { raw->serve(); });
    return std::unique_ptr<DebugChannel>(new DebugChannel(std::move(state)));
}

DebugChannel::~DebugChannel() {
    state_->stopping = true;
    char byte = 0;
    (void)!::write(state_->wakeWrite, &byte, 1);
    if (state_->thread.joinable()) state_->thread.join();
    ::unlink(state_->socketPath.c_str());
}

const std::filesystem::path& DebugChannel::socketPath() const { return state_->socketPath; }

std::optional<std::string> sendDebugLines(const std::filesystem::path& socket, const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.size() > kMaxDebugLine)
            return "a line is longer than " + std::to_string(kMaxDebugLine) + " bytes";
    int fd = connectTo(socket);
    if (fd < 0) return errno == ENAMETOOLONG ? "socket path too long: " + socket.string()
                                             : "nobody listens on " + socket.string() + " (" + std::strerror(errno) + ")";
    std::optional<std::string> failure;
    // Commands go only to a listener of this same user.
    auto uid = peerUid(fd);
    if (!uid || *uid != ::geteuid()) failure = socket.string() + " is not ours";
    for (std::size_t i = 0; !failure && i < lines.size(); ++i) {
        // The line feed keeps an empty line from reading as the end of the connection.
        const std::string packet = lines[i] + '\n';
        ssize_t n;
        do n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n != ssize_t(packet.size())) failure = errnoText("send to " + socket.string());
    }
    ::close(fd);
    return failure;
}

}  // namespace ondrel::platform::system
