#include "platform/net/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ondrel::platform::net {

TcpProbeResult probeTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
    using Outcome = TcpProbeResult::Outcome;
    auto failed = [](std::string why) { return TcpProbeResult{Outcome::failed, "failed(" + why + ")", false}; };
    if (port <= 0 || port > 65535) return failed("bad port");
    auto deadline = std::chrono::steady_clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || !found)
        return failed(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

    std::string lastError = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc == 0) {
            ::close(fd);
            return {Outcome::ready, "ready", false};
        }
        if (errno != EINPROGRESS) {
            lastError = std::strerror(errno);
            ::close(fd);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            return {Outcome::timedOut, "timeout", false};
        }
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r == 0) {
            ::close(fd);
            return {Outcome::timedOut, "timeout", false};
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ::close(fd);
        if (r > 0 && err == 0) return {Outcome::ready, "ready", false};
        lastError = std::strerror(err ? err : errno);
    }
    return failed(lastError);
}

void probeTcpAsync(std::string host, int port, std::chrono::milliseconds timeout, Executor deliver,
                   std::function<void(TcpProbeResult)> done) {
    std::thread([host = std::move(host), port, timeout, deliver = std::move(deliver), done = std::move(done)]() mutable {
        TcpProbeResult result = probeTcp(host, port, timeout);
        deliver([done = std::move(done), result = std::move(result)] { done(result); });
    }).detach();
}

}  // namespace ondrel::platform::net
