#pragma once

#include "platform/net/http_client.h"

#include <chrono>
#include <functional>
#include <string>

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
// failed, or `timeout` elapsed. The connection is closed straight away. Blocks the calling thread.
TcpProbeResult probeTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// The same on a short-lived worker thread; `done` runs through `deliver`.
void probeTcpAsync(std::string host, int port, std::chrono::milliseconds timeout, Executor deliver,
                   std::function<void(TcpProbeResult)> done);

}  // namespace ondrel::platform::net
