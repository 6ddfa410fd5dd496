#include "platform/system/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/system/url_scheme.h"
#include "platform/text/unicode.h"

namespace ondrel::platform::system {

namespace {

// A sender that stalls holds the listener up this long at most.
constexpr int kReadTimeoutMs = 2000;
// The sender waits longer for the verdict: a busy instance may be slow to answer.
constexpr int kVerdictTimeoutMs = 15000;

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
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<sockaddr_un> address(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = socket.string();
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

// Reads exactly `n` bytes, waiting at most `timeoutMs` for each part.
bool readExactly(int fd, char* out, std::size_t n, int timeoutMs = kReadTimeoutMs) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

Fd connectTo(const std::filesystem::path& socket) {
    auto addr = address(socket);
    if (!addr) return Fd();
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Fd();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return Fd();
    return fd;
}

// The folder must be a real folder of ours that nobody else can enter.
std::optional<std::string> securedFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(("mkdir " + folder.string()).c_str());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errnoText(("stat " + folder.string()).c_str());
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return errnoText(("chmod " + folder.string()).c_str());
    return std::nullopt;
}

}  // namespace

std::filesystem::path instanceFolder() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && runtimeDir[0] == '/') return std::filesystem::path(runtimeDir) / "Ondrel";
    return std::filesystem::path("/tmp") / ("ondrel-" + std::to_string(::geteuid()));
}

bool isAppURL(std::string_view text) {
    if (text.empty() || text.size() > kMaxHandedURL) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    constexpr std::string_view scheme = "ondrel:";
    if (text.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    return true;
}

std::string instanceSocketName(bool development, const std::optional<std::string>& channel) {
    std::string name = development ? "instance-dev" : "instance";
    if (channel) {
        name += '-';
        for (unsigned char c : *channel) {
            if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
                name += char(c);
            } else {
                static const char digits[] = "0123456789ABCDEF";
                name += '%';
                name += digits[c >> 4];
                name += digits[c & 15];
            }
        }
    }
    return name + ".sock";
}

InstanceMessage InstanceMessage::of(const std::vector<std::string>& args, const std::filesystem::path& workingFolder,
                                    const std::vector<std::string>& optionsWithValue) {
    InstanceMessage message;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (std::find(optionsWithValue.begin(), optionsWithValue.end(), a) != optionsWithValue.end()) {
            ++i;
            continue;
        }
        if (a.empty() || a.rfind("--", 0) == 0) continue;
        if (isAppURL(a)) {
            message.items.push_back(a);
        } else if (a.rfind("file://", 0) == 0) {
            // "file:///path" or "file://localhost/path"; another host names no file here.
            std::string rest = a.substr(7);
            if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
            if (rest.empty() || rest[0] != '/') continue;
            message.items.push_back(percentDecoded(rest.substr(0, rest.find_first_of("?#"))));
        } else {
            std::filesystem::path p(a);
            message.items.push_back((p.is_absolute() ? p : workingFolder / p).lexically_normal().string());
        }
    }
    message.kind = message.items.empty() ? Kind::reopen : Kind::open;
    return message;
}

std::string InstanceMessage::encoded() const {
    std::string out = kind == Kind::reopen ? "reopen" : "open";
    for (const auto& item : items) {
        out += '\0';
        out += item;
    }
    return out;
}

std::optional<InstanceMessage> InstanceMessage::decode(std::string_view bytes) {
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        auto end = bytes.find('\0', at);
        parts.emplace_back(bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    InstanceMessage message;
    if (parts[0] == "reopen" && parts.size() == 1) return message;
    if (parts[0] != "open" || parts.size() < 2) return std::nullopt;
    message.kind = Kind::open;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!isAppURL(parts[i]) && (parts[i].empty() || parts[i][0] != '/')) return std::nullopt;
        message.items.push_back(std::move(parts[i]));
    }
    return message;
}

struct InstanceChannel::State {
    std::filesystem::path socketPath;
    Fd listener;
    Fd wakeRead, wakeWrite;
    std::thread thread;
    runtime::RunLoop* loop = nullptr;
    Hooks hooks;
    std::atomic<bool> stopping{false};

    void log(std::string message) {
        if (!hooks.onLog) return;
        auto onLog = hooks.onLog;
        loop->post([onLog, message = std::move(message)] { onLog(message); });
    }

    void serve(int fd) {
        // Only this user's own processes may hand over URLs.
        auto uid = peerUid(fd);
        if (!uid || *uid != ::geteuid()) {
            log("instance channel: refused a connection from another user");
            return;
        }
        unsigned char header[4];
        if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) {
            log("instance channel: dropped an incomplete message");
            return;
        }
        std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                             (std::size_t(header[2]) << 8) | std::size_t(header[3]);
        char verdict = 0;
        if (length > kMaxInstanceMessage) {
            log("instance channel: dropped a message of " + std::to_string(length) + " bytes");
        } else {
            std::string bytes(length, '\0');
            if (!readExactly(fd, bytes.data(), length)) {
                log("instance channel: dropped an incomplete message");
                return;
            }
            auto message = InstanceMessage::decode(bytes);
            if (!message) {
                log("instance channel: dropped a message that is not a reopen or an open of URLs and paths");
            } else {
                verdict = 1;
                if (message->kind == InstanceMessage::Kind::reopen) {
                    if (auto onReopen = hooks.onReopen) loop->post(onReopen);
                } else if (auto onOpen = hooks.onOpen) {
                    loop->post([onOpen, items = std::move(message->items)] { onOpen(items); });
                }
            }
        }
        (void)writeAll(fd, &verdict, 1);
    }

    void acceptLoop() {
        while (!stopping) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || stopping || (fds[1].revents & POLLIN)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() >= 0) serve(client.get());
        }
    }
};

std::unique_ptr<InstanceChannel> InstanceChannel::start(const std::filesystem::path& folder, const std::string& name,
                                                        runtime::RunLoop& loop, Hooks hooks, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<InstanceChannel> {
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
        if (connectTo(state->socketPath).get() >= 0) return fail("another instance is listening");
        // Left behind by an instance that ended without cleaning up.
        ::unlink(state->socketPath.c_str());
    }
    state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (state->listener.get() < 0) return fail(errnoText("socket"));
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(errnoText("bind"));
    // The folder is already private; the socket is too.
    if (::chmod(state->socketPath.c_str(), 0600) != 0 || ::listen(state->listener.get(), 8) != 0) {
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
    state->wakeRead = Fd(pipeFds[0]);
    state->wakeWrite = Fd(pipeFds[1]);
    state->thread = std::thread([raw = state.get()] { raw->acceptLoop(); });
    return std::unique_ptr<InstanceChannel>(new InstanceChannel(std::move(state)));
}

InstanceChannel::~InstanceChannel() {
    state_->stopping = true;
    char byte = 0;
    (void)!::write(state_->wakeWrite.get(), &byte, 1);
    if (state_->thread.joinable()) state_->thread.join();
    state_->listener.reset();
    ::unlink(state_->socketPath.c_str());
}

const std::filesystem::path& InstanceChannel::socketPath() const { return state_->socketPath; }

bool handOver(const InstanceMessage& message, const std::filesystem::path& socket) {
    const std::string url = message.encoded();
    if (url.size() > kMaxInstanceMessage) return false;
    Fd fd = connectTo(socket);
    if (fd.get() < 0) return false;
    // Hand the message (a sign-in token may be in it) only to a listener of this same user.
    auto uid = peerUid(fd.get());
    if (!uid || *uid != ::geteuid()) return false;
    auto n = static_cast<uint32_t>(url.size());
    unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (!writeAll(fd.get(), reinterpret_cast<const char*>(header), 4) || !writeAll(fd.get(), url.data(), url.size()))
        return false;
    char verdict = 0;
    return readExactly(fd.get(), &verdict, 1, kVerdictTimeoutMs) && verdict == 1;
}

}  // namespace ondrel::platform::system
