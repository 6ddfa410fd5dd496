#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ondrel::platform::system {

// Generic-password items (service + account -> secret). The secret never goes to a log or a plain file.
class Keychain {
public:
    virtual ~Keychain() = default;
    virtual bool exists(const std::string& service, const std::string& account) = 0;
    // The item's data, or nothing when absent or on any error.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    virtual bool store(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Removing an absent item is not an error.
    virtual bool remove(const std::string& service, const std::string& account) = 0;

    // The desktop's secret service (libsecret); every call fails quietly when none is running.
    static std::shared_ptr<Keychain> system();
};

// In-memory store for tests, with a switch that makes every operation fail.
class SimulatedKeychain final : public Keychain {
public:
    bool exists(const std::string& service, const std::string& account) override;
    std::optional<std::string> read(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

    bool unavailable = false;
    size_t removals = 0;

private:
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace ondrel::platform::system
