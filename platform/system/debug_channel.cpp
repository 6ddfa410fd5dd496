/*
 * Carries debug lines from other processes to the main loop. start opens the listener and runs
 * State::serve on its own thread, which polls the sockets, reads a line from each packet and posts
 * it to the loop, where the hooks run. The destructor sets stopping, wakes the poll and joins the
 * thread before the listener goes. sendDebugLines is the other end and adds the line feed that
 * readPacket drops.
 */
#include "platform/system/debug_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <optional>
#include <vector>

#include "platform/system/local_socket.h"
#include "platform/text/unicode.h"

namespace ondrel::platform::system {

std::string debugSocketName(std::string_view channelName) { return local_socket::escapedName(channelName) + ".sock"; }

std::string debugLineOf(std::string_view packet) {
    if (text::isValidUtf8(packet)) return std::string(packet);
    return text::fromCodepoints(text::toCodepoints(packet));
}

// The thread holds a plain pointer to this, so it must be joined before the State is destroyed.
// The loop is not owned and has to outlive the thread.
struct DebugChannel::State {
    std::optional<local_socket::Listener> listener;
    std::thread thread;
    runtime::RunLoop* loop = nullptr;
    Hooks hooks;
    std::atomic<bool> stopping{false};

    void post(std::function<void(const std::string&)> hook, std::string text) {
        if (!hook) return;
        // The task carries its own hook and text, so it does not touch the State and can still run
        // after the channel is gone.
        loop->post([hook = std::move(hook), text = std::move(text)] { hook(text); });
    }

    // False once the peer is done with the connection.
    bool readPacket(int fd, std::vector<char>& buffer) {
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // recvmsg is used for its msg_flags, which tell whether the packet was cut to fit the
        // buffer.
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        // An empty packet looks the same as a closed connection, so it ends the connection too.
        if (n == 0) return false;
        std::string_view packet(buffer.data(), std::size_t(n));
        if (!packet.empty() && packet.back() == '\n') packet.remove_suffix(1);
        // The buffer holds 65538 bytes. A line of 65537 bytes still fits with its line feed and
        // fails on size; a longer packet is cut and shows MSG_TRUNC. The connection stays open
        // either way.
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
            // Slot 0 is the listener, slot 1 the wake descriptor, and the clients start at 2.
            std::vector<pollfd> fds{{listener->socket(), POLLIN, 0}, {listener->wakeFd(), POLLIN, 0}};
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || stopping || (fds[1].revents & POLLIN)) break;
            // Connections in the order they came, each drained of what it holds: lines keep their order.
            std::vector<int> open;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                bool keep = true;
                // Input is looked at before a hang-up, so lines from a sender that has already
                // closed are still read.
                if (fds[i].revents & POLLIN) {
                    while (keep) {
                        pollfd p{fds[i].fd, POLLIN, 0};
                        // With a timeout of 0 this ends the draining as soon as nothing is
                        // waiting.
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
            // New connections come after the reading and join the end of clients, so older ones
            // are served first. One is taken per round; if more wait, the next poll returns at
            // once.
            if (fds[0].revents & POLLIN) {
                int client = ::accept4(listener->socket(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    // The check comes before the socket joins clients, so nothing another user
                    // sends is read.
                    if (!local_socket::peerIsOurs(client)) {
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
    auto state = std::make_shared<State>();
    auto listener = local_socket::Listener::open(folder, name, SOCK_SEQPACKET, error);
    if (!listener) return nullptr;
    state->listener.emplace(std::move(*listener));
    state->loop = &loop;
    state->hooks = std::move(hooks);
    // The thread reads listener, loop and hooks without a lock, so they are all set before it
    // starts.
    state->thread = std::thread([raw = state.get()] { raw->serve(); });
    return std::unique_ptr<DebugChannel>(new DebugChannel(std::move(state)));
}

DebugChannel::~DebugChannel() {
    // The flag is set before the wake, so the thread sees it when poll returns. The listener is
    // reset only after the join, as serve uses its descriptors to the end.
    state_->stopping = true;
    state_->listener->wake();
    if (state_->thread.joinable()) state_->thread.join();
    state_->listener.reset();
}

const std::filesystem::path& DebugChannel::socketPath() const { return state_->listener->path(); }

std::optional<std::string> sendDebugLines(const std::filesystem::path& socket, const std::vector<std::string>& lines) {
    // All lengths are checked before connecting, so an overlong line means that none is sent.
    for (const auto& line : lines)
        if (line.size() > kMaxDebugLine)
            return "a line is longer than " + std::to_string(kMaxDebugLine) + " bytes";
    local_socket::Fd connection = local_socket::connectTo(socket, SOCK_SEQPACKET);
    const int fd = connection.get();
    if (fd < 0) return errno == ENAMETOOLONG ? "socket path too long: " + socket.string()
                                             : "nobody listens on " + socket.string() + " (" + std::strerror(errno) + ")";
    std::optional<std::string> failure;
    // Commands go only to a listener of this same user.
    if (!local_socket::peerIsOurs(fd)) failure = socket.string() + " is not ours";
    for (std::size_t i = 0; !failure && i < lines.size(); ++i) {
        // The line feed keeps an empty line from reading as the end of the connection.
        const std::string packet = lines[i] + '\n';
        ssize_t n;
        do n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        // The first failure stops the loop, but lines sent before it may already have been
        // delivered.
        if (n != ssize_t(packet.size())) failure = local_socket::errnoText("send to " + socket.string());
    }
    return failure;
}

}  // namespace ondrel::platform::system
