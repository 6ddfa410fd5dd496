/*
 * Passes an app URL from one process to a running instance of the same user over a Unix socket.
 * The sender checks the URL, connects, verifies the peer's uid and sends a four-byte big-endian
 * length followed by the text. The server's thread checks uid, length and form from its side,
 * posts the URL to the run loop and answers with one byte, 1 for accepted. Clients are served one
 * at a time on that thread, while the hooks run on the loop. The server object owns the socket
 * file and removes it when destroyed.
 */
#include "platform/system/url_handover.h"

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
#include <utility>

namespace ondrel::platform::system {

namespace {

// A sender that stalls holds the listener up this long at most.
constexpr int kReadTimeoutMs = 2000;
// The sender waits longer for the verdict: a busy instance may be slow to answer.
constexpr int kVerdictTimeoutMs = 15000;

// Sole owner of a descriptor, -1 meaning none. Moving leaves -1 behind, so a descriptor is closed
// once; declaring the moves also rules out copies.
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

// Reads errno, so call it before anything else that could change it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<sockaddr_un> address(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = socket.string();
    // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes
    // passes and one of 108 does not.
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

std::optional<uid_t> peerUid(int fd) {
    // The kernel records these credentials when the connection is made; they are not something the
    // peer states in its message.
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
        // Zero from poll is the timeout; further down, zero from recv means the peer closed early.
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
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Every failure comes back as an empty Fd, so callers just test get() < 0.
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
    // lstat looks at the entry itself: a symbolic link fails the folder test even when it points
    // to a folder of ours.
    if (::lstat(folder.c_str(), &st) != 0) return errnoText(("stat " + folder.string()).c_str());
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    // Any group or other bit triggers the chmod: 0755 & 0077 is 0055, so the mode is cut to 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return errnoText(("chmod " + folder.string()).c_str());
    return std::nullopt;
}

}  // namespace

std::filesystem::path handoverFolder() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative value falls through: user 1000 then gets /tmp/ondrel-1000.
    if (runtimeDir && runtimeDir[0] == '/') return std::filesystem::path(runtimeDir) / "Ondrel";
    return std::filesystem::path("/tmp") / ("ondrel-" + std::to_string(::geteuid()));
}

bool isAppURL(std::string_view text) {
    if (text.empty() || text.size() > kMaxHandedURL) return false;
    // Only visible ASCII without blanks passes, so "ondrel:a b" is refused.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    constexpr std::string_view scheme = "ondrel:";
    // Something must follow the scheme: "ondrel:" alone fails, while "ONDREL:x" passes because
    // case is ignored.
    if (text.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    return true;
}

std::optional<std::string> appURLArgument(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && isAppURL(argv[i])) return std::string(argv[i]);
    return std::nullopt;
}

// Filled in before the thread starts; after that only `stopping` changes until the thread is
// joined, so the other fields need no lock.
struct URLHandoverServer::State {
    std::filesystem::path socketPath;
    Fd listener;
    Fd wakeRead, wakeWrite;
    std::thread thread;
    runtime::RunLoop* loop = nullptr;
    Hooks hooks;
    std::atomic<bool> stopping{false};

    void log(std::string message) {
        if (!hooks.onLog) return;
        // The copy travels with the posted work, which may run after this State is gone.
        auto onLog = hooks.onLog;
        loop->post([onLog, message = std::move(message)] { onLog(message); });
    }

    void serve(int fd) {
        // Only this user's own processes may hand over URLs.
        auto uid = peerUid(fd);
        if (!uid || *uid != ::geteuid()) {
            log("url handover: refused a connection from another user");
            return;
        }
        unsigned char header[4];
        if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) {
            log("url handover: dropped an incomplete message");
            return;
        }
        // Bytes 0, 0, 1, 44 give 256 + 44 = 300. The size is checked before a string of that
        // length is allocated.
        std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                             (std::size_t(header[2]) << 8) | std::size_t(header[3]);
        char verdict = 0;
        if (length > kMaxHandedURL) {
            log("url handover: dropped a message of " + std::to_string(length) + " bytes");
        } else {
            std::string url(length, '\0');
            if (!readExactly(fd, url.data(), length)) {
                log("url handover: dropped an incomplete message");
                return;
            }
            if (!isAppURL(url)) {
                log("url handover: dropped a message that is not an ondrel URL");
            } else {
                // Accepted says that the URL is well formed; the answer does not wait for onURL to
                // run on the loop.
                verdict = 1;
                if (auto onURL = hooks.onURL) loop->post([onURL, url] { onURL(url); });
            }
        }
        (void)writeAll(fd, &verdict, 1);
    }

    void acceptLoop() {
        while (!stopping) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
            // Waits without a timeout; a byte in the wake pipe is what gets the thread out when no
            // client comes.
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || stopping || (fds[1].revents & POLLIN)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() >= 0) serve(client.get());
        }
    }
};

std::unique_ptr<URLHandoverServer> URLHandoverServer::start(const std::filesystem::path& folder,
                                                            runtime::RunLoop& loop, Hooks hooks, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<URLHandoverServer> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (auto problem = securedFolder(folder)) return fail(*problem);
    auto state = std::make_shared<State>();
    state->socketPath = folder / kHandoverSocketName;
    state->loop = &loop;
    state->hooks = std::move(hooks);
    auto addr = address(state->socketPath);
    if (!addr) return fail("socket path too long: " + state->socketPath.string());

    struct stat st {};
    if (::lstat(state->socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(state->socketPath.string() + " is not a socket");
        // The probe connection closes at once, so a live instance sees an incomplete message and
        // logs it.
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
        // Taken before unlink, which could overwrite errno.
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
    // The thread holds a raw pointer; the destructor joins it before state_ is released.
    state->thread = std::thread([raw = state.get()] { raw->acceptLoop(); });
    return std::unique_ptr<URLHandoverServer>(new URLHandoverServer(std::move(state)));
}

URLHandoverServer::~URLHandoverServer() {
    // Set before the byte is written, so the woken thread sees it. The socket file goes last, once
    // nothing is accepting.
    state_->stopping = true;
    char byte = 0;
    (void)!::write(state_->wakeWrite.get(), &byte, 1);
    if (state_->thread.joinable()) state_->thread.join();
    state_->listener.reset();
    ::unlink(state_->socketPath.c_str());
}

const std::filesystem::path& URLHandoverServer::socketPath() const { return state_->socketPath; }

bool handOverURL(const std::string& url, const std::filesystem::path& folder) {
    if (!isAppURL(url)) return false;
    Fd fd = connectTo(folder / kHandoverSocketName);
    if (fd.get() < 0) return false;
    // Hand the URL (a sign-in token may be in it) only to a listener of this same user.
    auto uid = peerUid(fd.get());
    if (!uid || *uid != ::geteuid()) return false;
    auto n = static_cast<uint32_t>(url.size());
    unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (!writeAll(fd.get(), reinterpret_cast<const char*>(header), 4) || !writeAll(fd.get(), url.data(), url.size()))
        return false;
    char verdict = 0;
    // A timeout, a closed connection and a verdict of 0 all read as not handed over.
    return readExactly(fd.get(), &verdict, 1, kVerdictTimeoutMs) && verdict == 1;
}

}  // namespace ondrel::platform::system
