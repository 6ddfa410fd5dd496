#include "platform/net/proxy_settings.h"

#include "platform/net/url.h"
#include "platform/text/unicode.h"

#include <proxy.h>

#include <algorithm>
#include <cstdlib>

namespace ondrel::platform::net {

namespace {

std::string env(const char* lower, const char* upper) {
    if (const char* v = std::getenv(lower); v && *v) return v;
    if (const char* v = std::getenv(upper); v && *v) return v;
    return {};
}

// Host names compare in ASCII, whatever the process locale.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return s;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
    ProxySettings p;
    p.http = env("http_proxy", "HTTP_PROXY");
    p.https = env("https_proxy", "HTTPS_PROXY");
    p.all = env("all_proxy", "ALL_PROXY");
    std::string list = env("no_proxy", "NO_PROXY");
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string entry = lowered(text::trimWhitespaceAndNewlines(
            std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        while (!entry.empty() && entry.front() == '.') entry.erase(entry.begin());
        if (!entry.empty()) p.noProxy.push_back(entry);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return p;
}

bool ProxySettings::bypasses(const std::string& host) const {
    std::string h = lowered(host);
    for (const auto& entry : noProxy) {
        if (entry == "*") return true;
        if (h == entry) return true;
        if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
            h[h.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string ProxySettings::proxyFor(const Url& url) const {
    if (bypasses(url.host())) return {};
    // WebSocket addresses take the proxy of the HTTP scheme they start from.
    if (url.scheme() == "https" || url.scheme() == "wss") return !https.empty() ? https : all;
    if (url.scheme() == "http" || url.scheme() == "ws") return !http.empty() ? http : all;
    return all;
}

bool ProxySettings::httpsProxyOn() const { return !https.empty(); }

bool ProxySettings::socksProxyOn() const { return lowered(all).rfind("socks", 0) == 0; }

std::vector<std::string> systemProxiesFor(const Url& url) {
    // One factory for the process: it loads the configuration modules once and is safe across threads.
    static pxProxyFactory* factory = px_proxy_factory_new();
    std::vector<std::string> out;
    if (!factory) return out;
    char** proxies = px_proxy_factory_get_proxies(factory, url.absoluteString().c_str());
    if (!proxies) return out;
    for (char** p = proxies; *p; ++p)
        if (std::string(*p) != "direct://") out.emplace_back(*p);
    px_proxy_factory_free_proxies(proxies);
    return out;
}

}  // namespace ondrel::platform::net
