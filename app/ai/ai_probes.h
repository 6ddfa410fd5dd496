#pragma once

#include "app/ai/ai_check.h"
#include "platform/net/url.h"
#include "platform/runtime/task.h"

#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// Tells whether a proxy is in effect or a proxy application listens on one of the usual local ports.
namespace ProxyProbe {

const std::vector<int>& ports();  // 7890, 7897, 1080
// `service`: the address of the service that could not be reached.
platform::runtime::Task<AICheck::ProxyHint> hint(std::optional<platform::net::Url> service);
// The same decision for given ports and system-proxy state.
platform::runtime::Task<AICheck::ProxyHint> hint(std::vector<int> ports, bool systemProxy);
// Something accepts TCP connections on 127.0.0.1 at `port` (0.3 s limit).
platform::runtime::Task<bool> listening(int port);
// The desktop's proxy mode sets an HTTPS or SOCKS proxy or automatic configuration (a PAC file or WPAD),
// or the desktop sends `service` through a proxy.
platform::runtime::Task<bool> systemProxyOn(std::optional<platform::net::Url> service);
std::string helpURL();
std::string helpURL(const std::vector<std::string>& preferredLocalizations);

}  // namespace ProxyProbe

namespace LocalNetworkProbe {

// Whether the system denies this application access to that server on the local network. Linux has no
// such permission, so this answers false after probing (and logging) the connection.
platform::runtime::Task<bool> denied(platform::net::Url url);

}  // namespace LocalNetworkProbe

}  // namespace ondrel
