// The HTTP CONNECT tunnel of WebSocket connections behind a proxy (no Beast here).

#include <cctype>

#include "platform/net/websocket_transport.h"
#include "platform/storage/base64.h"

namespace ondrel::platform::net::detail {

namespace {

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::optional<TunnelProxy> tunnelProxyFor(const Url& target, const ProxySettings& settings) {
    const std::string configured = settings.proxyFor(target);
    std::string_view proxy = configured;
    if (proxy.empty()) return std::nullopt;
    // "host:port" without a scheme is an HTTP proxy, as curl takes it.
    if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) {
        std::string name(proxy.substr(0, scheme));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "http") return std::nullopt;
        proxy.remove_prefix(scheme + 3);
    }
    proxy = proxy.substr(0, proxy.find('/'));
    std::string credentials;
    if (auto at = proxy.rfind('@'); at != std::string_view::npos) {
        std::string_view user = proxy.substr(0, at);
        auto colon = user.find(':');
        credentials = percentDecoded(user.substr(0, colon)) + ":" +
                      (colon == std::string_view::npos ? std::string() : percentDecoded(user.substr(colon + 1)));
        proxy.remove_prefix(at + 1);
    }
    TunnelProxy out;
    if (!proxy.empty() && proxy.front() == '[') {  // an IPv6 literal
        auto close = proxy.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(proxy.substr(1, close - 1));
        proxy.remove_prefix(close + 1);
        out.port = proxy.starts_with(":") ? std::string(proxy.substr(1)) : "";
    } else {
        auto colon = proxy.rfind(':');
        out.host = std::string(proxy.substr(0, colon));
        out.port = colon == std::string_view::npos ? "" : std::string(proxy.substr(colon + 1));
    }
    if (out.host.empty()) return std::nullopt;
    if (out.port.empty()) out.port = "1080";  // curl's default proxy port

    const bool secure = target.scheme() == "wss";
    std::string authority = target.host().find(':') != std::string::npos ? "[" + target.host() + "]" : target.host();
    authority += ":" + (target.port() ? std::to_string(*target.port()) : std::string(secure ? "443" : "80"));
    out.request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!credentials.empty())
        out.request += "Proxy-Authorization: Basic " + storage::base64Encode(credentials) + "\r\n";
    out.request += "\r\n";
    return out;
}

std::optional<std::string> tunnelRefusal(std::string_view head) {
    // "HTTP/1.1 200 Connection established"
    auto line = head.substr(0, head.find("\r\n"));
    auto space = line.find(' ');
    if (!line.starts_with("HTTP/") || space == std::string_view::npos || line.size() < space + 4)
        return "the proxy did not answer in HTTP";
    auto status = line.substr(space + 1, 3);
    if (status[0] == '2') return std::nullopt;
    return "the proxy refused the tunnel (" + std::string(line.substr(space + 1)) + ")";
}

}  // namespace ondrel::platform::net::detail
