/*
 * Reports whether the machine has a usable network path, and again when that changes. A source
 * answers the current state and signals that something may have changed; the system source reads
 * the interface list and listens on rtnetlink, the simulated one is set by hand. The monitor turns
 * each signal into a fresh look on its serial queue and calls the handler only when the answer
 * differs from the last. State shared with the queue sits behind a mutex, and teardown follows a
 * fixed order.
 */
#include "platform/net/path_monitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "platform/runtime/serial_queue.h"

namespace ondrel::platform::net {

// One interface must meet the three conditions together: a loopback with an address plus an
// Ethernet port that is up without one gives false. An empty list gives false too.
bool pathSatisfied(const std::vector<InterfaceState>& interfaces) {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [](const InterfaceState& i) { return i.up && !i.loopback && i.hasAddress; });
}

namespace {

// getifaddrs lists an interface once per address, so entries are merged by name and one usable
// address is enough. On failure the list is empty, which counts as no path.
std::vector<InterfaceState> readInterfaces() {
    std::map<std::string, InterfaceState> byName;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        auto& state = byName[a->ifa_name];
        state.name = a->ifa_name;
        state.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        state.loopback = a->ifa_flags & IFF_LOOPBACK;
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) state.hasAddress = true;
        if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            // An IPv6 link-local address is assigned without any router, so an interface holding
            // only fe80::1 does not count as having an address.
            if (!IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) state.hasAddress = true;
        }
    }
    freeifaddrs(list);
    std::vector<InterfaceState> out;
    for (auto& [name, state] : byName) out.push_back(std::move(state));
    return out;
}

// One rtnetlink socket and the thread that reads it; every message means "look again".
class NetlinkWatch {
public:
    explicit NetlinkWatch(std::function<void()> changed) : changed_(std::move(changed)) {
        socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (socket_ >= 0) {
            sockaddr_nl address{};
            address.nl_family = AF_NETLINK;
            address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                RTMGRP_IPV6_ROUTE;
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(socket_);
                socket_ = -1;
            }
        }
        // The thread starts only when both descriptors exist, since run() polls both; otherwise
        // the destructor just closes what was opened.
        if (socket_ >= 0 && wake_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~NetlinkWatch() {
        if (thread_.joinable()) {
            // An eventfd takes an 8-byte value; writing 1 makes it readable and ends a poll that
            // has no timeout. The join comes before the closes, so the thread never polls a closed
            // descriptor.
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (socket_ >= 0) ::close(socket_);
        if (wake_ >= 0) ::close(wake_);
    }
    NetlinkWatch(const NetlinkWatch&) = delete;
    NetlinkWatch& operator=(const NetlinkWatch&) = delete;

private:
    void run() {
        char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) return;
            // Drain what is there; the contents do not matter, only that something changed.
            bool any = false;
            while (::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) any = true;
            if (any) changed_();
        }
    }

    std::function<void()> changed_;
    int socket_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

class SystemPathSource final : public PathSource {
public:
    bool satisfied() override { return pathSatisfied(readInterfaces()); }
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        return std::make_shared<NetlinkWatch>(std::move(changed));
    }
};

}  // namespace

std::shared_ptr<PathSource> systemPathSource() { return std::make_shared<SystemPathSource>(); }

// Watchers are called after the lock is released, because a callback may ask satisfied(), which
// takes the same mutex. The strong pointers in `live` keep each callback alive until then.
void SimulatedPath::set(bool satisfied) {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard lock(mutex_);
        satisfied_ = satisfied;
        for (auto& w : watchers_)
            if (auto f = w.lock()) live.push_back(std::move(f));
    }
    for (auto& f : live) (*f)();
}

bool SimulatedPath::satisfied() {
    std::lock_guard lock(mutex_);
    return satisfied_;
}

// The returned pointer is the only lasting owner of the callback, so dropping it ends the watch;
// the expired entry is swept out on a later call.
std::shared_ptr<void> SimulatedPath::watch(std::function<void()> changed) {
    auto f = std::make_shared<std::function<void()>>(std::move(changed));
    std::lock_guard lock(mutex_);
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(f);
    return f;
}

// What the queue's work needs: the handler, the last state it reported, and whether updates still go out.
struct PathMonitor::Shared {
    std::mutex mutex;
    Handler handler;
    std::optional<bool> last;
    bool cancelled = false;
};

PathMonitor::PathMonitor(std::shared_ptr<PathSource> source) : source_(std::move(source)) {}

PathMonitor::~PathMonitor() { cancel(); }

// Can be called again: the earlier run is cancelled first, and fresh shared state means the first
// look reports again.
void PathMonitor::start(std::string queueLabel, Handler handler) {
    cancel();
    shared_ = std::make_shared<Shared>();
    shared_->handler = std::move(handler);
    queue_ = std::make_unique<runtime::SerialQueue>(std::move(queueLabel));
    auto* queue = queue_.get();
    // Runs on the queue: reports the state when it differs from the last one reported.
    auto look = [shared = shared_, source = source_] {
        const bool now = source->satisfied();
        Handler handler;
        {
            std::lock_guard lock(shared->mutex);
            // `last` starts empty and equals neither true nor false, so the first look always
            // reports.
            if (shared->cancelled || shared->last == now) return;
            shared->last = now;
            // Copied so that the handler runs without the mutex, which cancel() and the watch
            // callback also take.
            handler = shared->handler;
        }
        handler(now);
    };
    watch_ = source_->watch([weak = std::weak_ptr<Shared>(shared_), queue, look] {
        auto shared = weak.lock();
        if (!shared) return;
        // Posting under the lock keeps the raw queue pointer valid: cancel() must set the flag
        // under this mutex before it destroys the queue.
        std::lock_guard lock(shared->mutex);
        if (!shared->cancelled) queue->async(look);
    });
    // The first look is queued after the watch is in place, so a change between the two is not
    // missed.
    queue->async(look);
}

// Does nothing if the monitor was not started. The flag comes first, so looks still queued return
// without reporting; the queue goes only after the watch that posts to it.
void PathMonitor::cancel() {
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        shared_->cancelled = true;
    }
    watch_.reset();  // the netlink thread is joined here, so it no longer posts to the queue
    queue_.reset();
    shared_.reset();
}

}  // namespace ondrel::platform::net
