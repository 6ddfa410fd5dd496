#pragma once

#include "platform/net/http_client.h"

#include <chrono>
#include <functional>
#include <string>

struct addrinfo;

namespace ondrel::platform::net {

struct TcpProbeResult {
    enum class Outcome { ready, failed, timedOut };
    Outcome outcome = Outcome::failed;
    std::string reason;  // "ready", "failed(<error>)" or "timeout"
    // Linux has no per-application local-network permission, so this stays false; kept so callers can
    // ask the same question on every system.
    bool localNetworkDenied = false;
};

// Opens a plain TCP connection to host:port and reports the first of: connected, refused or otherwise
// failed, or `timeout` elapsed, name lookup included. The connection is closed straight away. Blocks the
// calling thread.
TcpProbeResult probeTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Test hook: replaces getaddrinfo (same contract; results are freed with freeaddrinfo). Empty restores it.
using NameLookup =
    std::function<int(const char* host, const char* service, const ::addrinfo* hints, ::addrinfo** result)>;
void setNameLookupForTesting(NameLookup lookup);

// The same on a short-lived worker thread; `done` runs through `deliver`.
void probeTcpAsync(std::string host, int port, std::chrono::milliseconds timeout, Executor deliver,
                   std::function<void(TcpProbeResult)> done);

}  // namespace ondrel::platform::net
