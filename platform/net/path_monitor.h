#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ondrel::platform::runtime {
class SerialQueue;
}

namespace ondrel::platform::net {

// Where the network path's state comes from: the kernel's routing socket, or a value a test sets.
class PathSource {
public:
    virtual ~PathSource() = default;
    // Whether a usable path exists now. Any thread.
    virtual bool satisfied() = 0;
    // `changed` runs (on any thread) whenever the state may have changed, until the returned watch goes.
    virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
};

// The machine's interfaces: an rtnetlink socket reports link, address and route changes.
std::shared_ptr<PathSource> systemPathSource();

// A path a test turns on and off. Starts satisfied.
class SimulatedPath final : public PathSource {
public:
    explicit SimulatedPath(bool satisfied = true) : satisfied_(satisfied) {}
    void set(bool satisfied);
    bool satisfied() override;
    std::shared_ptr<void> watch(std::function<void()> changed) override;

private:
    std::mutex mutex_;
    bool satisfied_;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

// One network interface as the path rule reads it.
struct InterfaceState {
    std::string name;
    bool up = false;        // administratively up and running
    bool loopback = false;
    bool hasAddress = false;  // an IPv4 address, or an IPv6 address beyond link-local
};
// Satisfied when an interface other than loopback is up and running with a usable address.
bool pathSatisfied(const std::vector<InterfaceState>& interfaces);

// Watches the network path on its own serial queue: the handler gets the state once at start and then at
// every change of it, on that queue. Cancelling (or releasing the monitor) ends the updates.
class PathMonitor {
public:
    using Handler = std::function<void(bool satisfied)>;

    explicit PathMonitor(std::shared_ptr<PathSource> source = systemPathSource());
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    void start(std::string queueLabel, Handler handler);
    void cancel();

private:
    struct Shared;
    std::shared_ptr<PathSource> source_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<void> watch_;
    std::unique_ptr<runtime::SerialQueue> queue_;
};

}  // namespace ondrel::platform::net
