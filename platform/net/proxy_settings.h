#pragma once

#include <string>
#include <vector>

namespace ondrel::platform::net {

class Url;

// The proxy configuration of the session, taken from the usual environment variables. This is what
// stands in for the desktop's system proxy settings.
struct ProxySettings {
    std::string http;                  // http_proxy
    std::string https;                 // https_proxy
    std::string all;                   // all_proxy (often a SOCKS proxy)
    std::vector<std::string> noProxy;  // no_proxy entries, lower case, without a leading "."

    // Reads http_proxy, https_proxy, all_proxy and no_proxy (lower case first, then upper case).
    static ProxySettings fromEnvironment();

    // The proxy to use for this URL, or empty for a direct connection.
    std::string proxyFor(const Url& url) const;
    bool bypasses(const std::string& host) const;

    // A proxy is in effect for HTTPS traffic (an HTTPS proxy, else a SOCKS proxy in all_proxy).
    bool httpsProxyOn() const;
    bool socksProxyOn() const;
};

// The proxies the desktop configures for a URL, in the order to try them, as libproxy reads them (the
// environment, GNOME's and KDE's settings, automatic configuration by PAC file): "http://host:port",
// "socks5://host:port", ...; a direct connection is left out, so empty means none.
std::vector<std::string> systemProxiesFor(const Url& url);

}  // namespace ondrel::platform::net
