#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace ondrel::platform::runtime {
class SerialQueue;
}

namespace ondrel::platform::system {

// The thread every call to a secret store runs on, one call at a time and never on the main thread: a call
// waits as long as the store makes it (a prompt for a new keyring's password, a service being started),
// and the windows must not. Results go back with runtime::onQueue, or posted to the main loop.
runtime::SerialQueue& keychainQueue();

// Generic-password items (service + account -> secret). The secret never goes to a log or a plain file.
// Calls may block (the desktop's store answers over D-Bus, and may prompt first): make them on keychainQueue().
class Keychain {
public:
    virtual ~Keychain() = default;
    // Whether a store answers at all (for the desktop's: a secret service on the session bus, running or
    // startable). Cheap next to a look-up that would wait for a missing service.
    virtual bool available() = 0;
    virtual bool exists(const std::string& service, const std::string& account) = 0;
    // The item's data, or nothing when absent or on any error.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    virtual bool store(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Removing an absent item is not an error.
    virtual bool remove(const std::string& service, const std::string& account) = 0;

    // The desktop's secret service (libsecret); every call fails quietly when none is running.
    static std::shared_ptr<Keychain> system();
};

// In-memory store for tests, with a switch that makes every operation fail. Thread-safe.
class SimulatedKeychain final : public Keychain {
public:
    bool available() override {
        ++availabilityChecks;
        return !unavailable;
    }
    bool exists(const std::string& service, const std::string& account) override;
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

    std::atomic<bool> unavailable{false};
    std::atomic<size_t> removals{0};
    std::atomic<size_t> availabilityChecks{0};
    // Item look-ups and changes made (exists, read, store, remove), whatever their outcome.
    std::atomic<size_t> calls{0};
    // Set to the main thread's id, counts the calls made on it.
    std::atomic<std::thread::id> mainThread{};
    std::atomic<size_t> callsOnMainThread{0};

private:
    void count();
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace ondrel::platform::system
