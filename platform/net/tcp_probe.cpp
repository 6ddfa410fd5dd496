/*
 * Tests whether a host accepts a TCP connection within one overall time limit. probeTcp fixes a
 * deadline, has lookUp resolve the name on a detached thread, then tries the addresses in turn,
 * each with a non-blocking connect and a poll for the time left. probeTcpAsync runs the same probe
 * on a worker thread and passes the result through the caller's executor. Probes share only the
 * lookup override, which lookupMutex guards.
 */
#include "platform/net/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ondrel::platform::net {

namespace {

std::mutex lookupMutex;
NameLookup lookupOverride;

// One name lookup, on a thread of its own: getaddrinfo cannot be given a deadline (a ".local" name can take
// seconds), so a lookup that outlives the probe is left to finish and free its result by itself.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    // Both flags change under the mutex, and whichever is set first decides who frees the address
    // list: the prober after `finished`, the lookup thread after `abandoned`.
    bool finished = false, abandoned = false;
    int rc = 0;
    addrinfo* found = nullptr;
};

// False when the deadline passed first.
bool lookUp(const std::string& host, const std::string& service, std::chrono::steady_clock::time_point deadline,
            int& rc, addrinfo*& found) {
    NameLookup lookup;
    {
        std::lock_guard lock(lookupMutex);
        lookup = lookupOverride;
    }
    if (!lookup) lookup = [](const char* h, const char* s, const addrinfo* hints, addrinfo** out) {
        return ::getaddrinfo(h, s, hints, out);
    };
    auto state = std::make_shared<Lookup>();
    // The thread may outlive the caller's wait, so it holds copies of the strings and its own
    // share of the state.
    std::thread([state, host, service, lookup = std::move(lookup)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        int code = lookup(host.c_str(), service.c_str(), &hints, &result);
        // Locked only after the lookup returns; holding the mutex during it would keep the waiter
        // from giving up at its deadline.
        std::lock_guard lock(state->mutex);
        if (state->abandoned) {
            if (result) ::freeaddrinfo(result);
            return;
        }
        state->rc = code;
        state->found = result;
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_until(lock, deadline, [&] { return state->finished; })) {
        state->abandoned = true;
        return false;
    }
    rc = state->rc;
    found = state->found;
    return true;
}

}  // namespace

void setNameLookupForTesting(NameLookup lookup) {
    std::lock_guard lock(lookupMutex);
    lookupOverride = std::move(lookup);
}

TcpProbeResult probeTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
    using Outcome = TcpProbeResult::Outcome;
    auto failed = [](std::string why) { return TcpProbeResult{Outcome::failed, "failed(" + why + ")", false}; };
    if (port <= 0 || port > 65535) return failed("bad port");
    // One deadline covers everything: with a 3000 ms timeout and a lookup of 1200 ms, 1800 ms
    // remain for all the addresses together.
    auto deadline = std::chrono::steady_clock::now() + timeout;

    addrinfo* found = nullptr;
    int rc = 0;
    if (!lookUp(host, std::to_string(port), deadline, rc, found)) return {Outcome::timedOut, "timeout", false};
    if (rc != 0 || !found) {
        if (found) ::freeaddrinfo(found);
        return failed(gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

    std::string lastError = "no address";
    // A refused or unreachable address moves on to the next one, but a timeout ends the probe,
    // since the deadline is shared.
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
        // Less than a millisecond left is cut to 0 and ends here too. A negative value must not
        // reach poll, which would then wait without limit.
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
        // A writable socket only means the connect has finished; SO_ERROR tells whether it
        // succeeded, with 0 for a connection.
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
        // The result travels by value, as this thread may end before `deliver` runs the callback.
        deliver([done = std::move(done), result = std::move(result)] { done(result); });
    }).detach();
}

}  // namespace ondrel::platform::net
