/*
 * Lets a second start of the application pass its work to the one already running. The sender
 * turns its arguments into a message, connects to the instance's socket, writes a four-byte length
 * and the encoded text, and waits for a one-byte verdict. The listener serves one connection at a
 * time on its own thread, checks the peer, the length and the content, and posts the matching hook
 * to the run loop. The state is filled before that thread starts and torn down only after it has
 * been joined.
 */
#include "platform/system/instance_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/system/local_socket.h"
#include "platform/system/url_scheme.h"
#include "platform/text/unicode.h"

namespace ondrel::platform::system {

namespace {

// A sender that stalls holds the listener up this long at most.
constexpr int kReadTimeoutMs = 2000;
// The sender waits longer for the verdict: a busy instance may be slow to answer.
constexpr int kVerdictTimeoutMs = 15000;

using local_socket::Fd;

// Reads exactly `n` bytes, waiting at most `timeoutMs` for each part.
bool readExactly(int fd, char* out, std::size_t n, int timeoutMs = kReadTimeoutMs) {
    // A stream socket may deliver a message in pieces, so `got` counts what has arrived. A
    // timeout, an error or a peer that closes early gives false; for n == 0 the result is true
    // without touching the socket.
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
        // MSG_NOSIGNAL turns a peer that has gone away into an error return; otherwise SIGPIPE
        // could end the whole process. A partial send just moves `data` on for the next round.
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

std::filesystem::path instanceFolder() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to /tmp, where the user id in the name keeps
    // users apart. Both starts must arrive at the same folder to find each other.
    if (runtimeDir && runtimeDir[0] == '/') return std::filesystem::path(runtimeDir) / "Ondrel";
    return std::filesystem::path("/tmp") / ("ondrel-" + std::to_string(::geteuid()));
}

bool isAppURL(std::string_view text) {
    if (text.empty() || text.size() > kMaxHandedURL) return false;
    // Read as unsigned, so bytes from 0x80 up count as large values and are refused rather than
    // turning negative. NUL is refused too, which keeps an accepted URL from containing the
    // message separator.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    constexpr std::string_view scheme = "ondrel:";
    // The bare scheme is no URL: "ondrel:" is 7 bytes, so at least 8 are needed.
    if (text.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    return true;
}

std::string instanceSocketName(bool development, const std::optional<std::string>& channel) {
    std::string name = development ? "instance-dev" : "instance";
    if (channel) name += '-' + local_socket::escapedName(*channel);
    return name + ".sock";
}

InstanceMessage InstanceMessage::of(const std::vector<std::string>& args, const std::filesystem::path& workingFolder,
                                    const std::vector<std::string>& optionsWithValue) {
    InstanceMessage message;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Must come before the general "--" test, which would skip the option but leave its value
        // to be read as a file: "--ondrel-api local" would open "local". If the option is the last
        // argument, the extra step simply ends the loop.
        if (std::find(optionsWithValue.begin(), optionsWithValue.end(), a) != optionsWithValue.end()) {
            ++i;
            continue;
        }
        if (a.empty() || a.rfind("--", 0) == 0) continue;
        if (isAppURL(a)) {
            message.items.push_back(a);
        } else if (auto path = localFilePath(a)) {
            message.items.push_back(*path);
        } else if (isFileURL(a)) {
            // Another host's file: none here.
        } else {
            // Normalising works on the text alone and does not look at the disk: "../b/c.mp4"
            // started in /work becomes /b/c.mp4. A leading single dash is not an option here, so
            // such an argument is taken as a file name.
            std::filesystem::path p(a);
            message.items.push_back((p.is_absolute() ? p : workingFolder / p).lexically_normal().string());
        }
    }
    // Decided by what was kept, not by what was given: a start with only options, or only files of
    // another host, is a reopen. decode refuses an open without items, so the two must agree.
    message.kind = message.items.empty() ? Kind::reopen : Kind::open;
    return message;
}

std::string InstanceMessage::encoded() const {
    std::string out = kind == Kind::reopen ? "reopen" : "open";
    for (const auto& item : items) {
        // NUL cannot occur in a path or an accepted URL, so items need no escaping. "open" with
        // "/a" becomes 7 bytes: 4, the separator and 2.
        out += '\0';
        out += item;
    }
    return out;
}

std::optional<InstanceMessage> InstanceMessage::decode(std::string_view bytes) {
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Runs at least once, so parts[0] exists even for empty input. A trailing NUL gives an empty
    // last part, which the item check below refuses.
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
        // One bad item refuses the whole message, so an open is never delivered in part.
        if (!isAppURL(parts[i]) && (parts[i].empty() || parts[i][0] != '/')) return std::nullopt;
        message.items.push_back(std::move(parts[i]));
    }
    return message;
}

// Shared by the owner and the listener thread without a lock. That holds because the other fields
// are set before the thread starts and then only read until it is joined; `stopping` alone changes
// in between and is atomic.
struct InstanceChannel::State {
    std::optional<local_socket::Listener> listener;
    std::thread thread;
    runtime::RunLoop* loop = nullptr;
    Hooks hooks;
    std::atomic<bool> stopping{false};

    void log(std::string message) {
        if (!hooks.onLog) return;
        // The posted task carries its own copy of the callback and the text, so it does not touch
        // this State, which may be gone when the loop gets to it.
        auto onLog = hooks.onLog;
        loop->post([onLog, message = std::move(message)] { onLog(message); });
    }

    void serve(int fd) {
        // Only this user's own processes may hand over URLs.
        if (!local_socket::peerIsOurs(fd)) {
            log("instance channel: refused a connection from another user");
            return;
        }
        unsigned char header[4];
        if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) {
            log("instance channel: dropped an incomplete message");
            return;
        }
        // Most significant byte first, as handOver writes it: 0, 0, 1, 2 gives 258.
        std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                             (std::size_t(header[2]) << 8) | std::size_t(header[3]);
        char verdict = 0;
        // Checked before the buffer is made, so a header cannot demand an allocation of up to 4
        // GiB.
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
                // The verdict says the message was understood, not that the hook has run; the hook
                // waits its turn on the loop. A 0 means refused, while an incomplete message or a
                // foreign peer gets no byte at all.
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
            pollfd fds[2] = {{listener->socket(), POLLIN, 0}, {listener->wakeFd(), POLLIN, 0}};
            // Waits without a timeout, so only a client or the wake descriptor ends it. When both
            // are ready, the check below lets stopping win.
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || stopping || (fds[1].revents & POLLIN)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Fd client(::accept4(listener->socket(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() >= 0) serve(client.get());
        }
    }
};

std::unique_ptr<InstanceChannel> InstanceChannel::start(const std::filesystem::path& folder, const std::string& name,
                                                        runtime::RunLoop& loop, Hooks hooks, std::string* error) {
    auto state = std::make_shared<State>();
    auto listener = local_socket::Listener::open(folder, name, SOCK_STREAM, error);
    if (!listener) return nullptr;
    state->listener.emplace(std::move(*listener));
    state->loop = &loop;
    state->hooks = std::move(hooks);
    // The raw pointer stays valid because the destructor joins this thread before it gives up the
    // state.
    state->thread = std::thread([raw = state.get()] { raw->acceptLoop(); });
    return std::unique_ptr<InstanceChannel>(new InstanceChannel(std::move(state)));
}

InstanceChannel::~InstanceChannel() {
    // The order matters: set the flag, wake the thread out of its endless poll, join it, and only
    // then close the listener whose descriptors it was polling. Without the wake the join could
    // hang.
    state_->stopping = true;
    state_->listener->wake();
    if (state_->thread.joinable()) state_->thread.join();
    state_->listener.reset();
}

const std::filesystem::path& InstanceChannel::socketPath() const { return state_->listener->path(); }

bool handOver(const InstanceMessage& message, const std::filesystem::path& socket) {
    const std::string url = message.encoded();
    if (url.size() > kMaxInstanceMessage) return false;
    Fd fd = local_socket::connectTo(socket, SOCK_STREAM);
    if (fd.get() < 0) return false;
    // Hand the message (a sign-in token may be in it) only to a listener of this same user.
    if (!local_socket::peerIsOurs(fd.get())) return false;
    auto n = static_cast<uint32_t>(url.size());
    unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (!writeAll(fd.get(), reinterpret_cast<const char*>(header), 4) || !writeAll(fd.get(), url.data(), url.size()))
        return false;
    char verdict = 0;
    // A 0, a closed connection and no answer in time all count as not taken.
    return readExactly(fd.get(), &verdict, 1, kVerdictTimeoutMs) && verdict == 1;
}

}  // namespace ondrel::platform::system
