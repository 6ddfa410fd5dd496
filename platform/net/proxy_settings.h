#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ondrel::platform::net {

class Url;

// Where connections take their proxy from: fixed settings (the usual environment variables, or none at
// all when default-made), or the desktop's answer for each URL.
struct ProxySettings {
    std::string http;                  // http_proxy
    std::string https;                 // https_proxy
    std::string all;                   // all_proxy (often a SOCKS proxy)
    std::vector<std::string> noProxy;  // no_proxy entries, lower case, without a leading "."
    // Ask the desktop for each URL instead of the fields above, as libproxy reads it: the environment,
    // GNOME's and KDE's settings, automatic configuration by PAC file.
    bool desktop = false;

    // Reads http_proxy, https_proxy, all_proxy and no_proxy (lower case first, then upper case).
    static ProxySettings fromEnvironment();
    // What every connection uses unless told otherwise, and what the proxy check asks.
    static ProxySettings fromDesktop();

    // The proxy to use for this URL ("http://host:port", "socks5h://host:port", ...), or empty for a
    // direct connection. The desktop's answer may need a PAC file fetched: never ask it on the main
    // thread or a connection's IO thread, go through lookUpProxy.
    std::string proxyFor(const Url& url) const;
    bool bypasses(const std::string& host) const;

    // A proxy is in effect for HTTPS traffic (an HTTPS proxy, else a SOCKS proxy in all_proxy).
    bool httpsProxyOn() const;
    bool socksProxyOn() const;
};

// Hands `url`'s proxy under `settings` to `done`: at once for fixed settings, from the one proxy lookup
// thread for the desktop's.
void lookUpProxy(const ProxySettings& settings, const Url& url, std::function<void(std::string proxy)> done);

}  // namespace ondrel::platform::net
