#pragma once

#include <chrono>
#include <functional>
#include <optional>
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

// Hands `url`'s proxy under `settings` to `done`: at once for fixed settings; for the desktop's, from the
// thread that asks the desktop, or nothing from the main loop when `limit` passes on its clock first (a PAC
// file that does not come). The desktop is asked one lookup at a time: one whose PAC file does not come
// holds the others back until their limits, however many there are.
void lookUpProxy(const ProxySettings& settings, const Url& url, std::chrono::milliseconds limit,
                 std::function<void(std::optional<std::string> proxy)> done);

// The desktop's proxy mode as the user set it, read without asking for any address or fetching anything:
// GNOME's settings on the desktops whose settings libproxy follows, else the environment.
struct DesktopProxyMode {
    bool https = false;      // a proxy for HTTPS traffic (the environment's HTTP proxy stands in for one)
    bool socks = false;      // a SOCKS proxy
    bool automatic = false;  // a PAC file, from the address set or found by WPAD
    bool on() const { return https || socks || automatic; }
};
DesktopProxyMode desktopProxyMode();

}  // namespace ondrel::platform::net
