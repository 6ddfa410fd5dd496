// The tunnel of WebSocket connections behind a proxy: HTTP CONNECT or SOCKS5 (no Beast here).

#include <arpa/inet.h>

#include <cctype>

#include "platform/net/websocket_transport.h"
#include "platform/storage/base64.h"

namespace ondrel::platform::net::detail {

namespace {

// Turns a proxy setting into the bytes that ask for a tunnel to the target, and reads the proxy's
// answer. tunnelProxyFor parses the setting and stores the proxy's host and port with a complete
// request, either CONNECT text or SOCKS5 bytes. tunnelReply then picks the reader by the proxy's
// kind. No state is kept between calls, so it must be given the answer from its first byte each
// time. An empty result means that more bytes are needed; a finished one carries the reason for a
// refusal, or none on success.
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

// The SOCKS5 greeting, the log-in when there are credentials, and the connect request, sent at once: only
// the one method that will be used is offered, so the proxy's answers can only follow in that order. An
// address literal goes as such, a name for the proxy to resolve. False when a field is too long for SOCKS.
bool socksRequest(const std::string& host, int port,
                  const std::optional<std::pair<std::string, std::string>>& login, std::string& out) {
    // Version 5, one method offered, then the method: 2 for user name and password, 0 for none.
    // The explicit length keeps the zero byte, which would otherwise end the string.
    out = login ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    if (login) {
        // Each length goes out as a single byte, so 256 would wrap to 0 and the proxy would
        // misread all that follows.
        if (login->first.size() > 255 || login->second.size() > 255) return false;
        out += '\x01';
        out += static_cast<char>(login->first.size());
        out += login->first;
        out += static_cast<char>(login->second.size());
        out += login->second;
    }
    out += std::string("\x05\x01\x00", 3);
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
        out += '\x01';
        out.append(reinterpret_cast<const char*>(address), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), address) == 1) {
        out += '\x04';
        out.append(reinterpret_cast<const char*>(address), 16);
    } else {
        if (host.empty() || host.size() > 255) return false;
        out += '\x03';
        out += static_cast<char>(host.size());
        out += host;
    }
    // High byte first, as the network order wants it: 443 goes out as 0x01 0xBB.
    out += static_cast<char>((port >> 8) & 0xff);
    out += static_cast<char>(port & 0xff);
    return true;
}

std::string socksReplyText(unsigned char code) {
    switch (code) {
        case 1: return "general failure";
        case 2: return "not allowed by its rules";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "time to live expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
    }
    return "code " + std::to_string(code);
}

// Walks the answers from the start on each call and checks the size before each read. With an IPv4
// bound address the whole is 2 + 4 + 4 + 2 = 12 bytes, or 14 with the two-byte log-in answer.
TunnelReply socksReply(const TunnelProxy& proxy, std::string_view reply) {
    // The third request byte is the method socksRequest offered, so it tells whether a log-in
    // answer will come.
    const bool login = static_cast<unsigned char>(proxy.request[2]) == 2;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(reply[i]); };
    auto refused = [](std::string why) { return TunnelReply{true, std::move(why)}; };
    if (reply.size() < 2) return {};
    if (byte(0) != 5) return refused("the proxy did not answer in SOCKS5");
    if (byte(1) != (login ? 2 : 0))
        return refused(login ? "the SOCKS proxy does not take a user name and password"
                             : "the SOCKS proxy asks for a log-in");
    size_t at = 2;
    if (login) {
        if (reply.size() < at + 2) return {};
        if (byte(at + 1) != 0) return refused("the SOCKS proxy refused the user name or password");
        at += 2;
    }
    // VER REP RSV ATYP, then the bound address and port.
    if (reply.size() < at + 5) return {};
    if (byte(at) != 5) return refused("the proxy did not answer in SOCKS5");
    if (byte(at + 1) != 0) return refused("the SOCKS proxy refused the tunnel (" + socksReplyText(byte(at + 1)) + ")");
    // An IPv4 or IPv6 address has a fixed size; a name has a length byte first, which is why five
    // bytes had to be there. Zero marks an unknown type.
    const size_t address = byte(at + 3) == 1 ? 4 : byte(at + 3) == 4 ? 16 : byte(at + 3) == 3 ? 1 + byte(at + 4) : 0;
    if (address == 0) return refused("the proxy did not answer in SOCKS5");
    if (reply.size() < at + 4 + address + 2) return {};
    return {true, std::nullopt};
}

}  // namespace

// Gives nothing for an empty setting, another scheme, an unclosed bracket, an empty proxy host or
// a target that does not fit a SOCKS request.
std::optional<TunnelProxy> tunnelProxyFor(const Url& target, std::string_view proxy) {
    if (proxy.empty()) return std::nullopt;
    // "host:port" without a scheme is an HTTP proxy, as curl takes it.
    TunnelProxy out;
    if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) {
        std::string name(proxy.substr(0, scheme));
        for (auto& c : name) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        // "socks" as the desktop's settings name it; SOCKS4 is not spoken (such a connection goes direct).
        if (name == "socks5" || name == "socks5h" || name == "socks") {
            out.kind = TunnelProxy::Kind::socks5;
        } else if (name != "http") {
            return std::nullopt;
        }
        proxy.remove_prefix(scheme + 3);
    }
    // Drops a trailing path, so "host:3128/" still gives port 3128. A slash inside the credentials
    // must therefore come percent-encoded.
    proxy = proxy.substr(0, proxy.find('/'));
    std::optional<std::pair<std::string, std::string>> login;  // user and password
    // The last '@' ends the credentials, so "u:p@q@host" gives the password "p@q". They are split
    // at the first colon before decoding, so a "%3A" in the user name stays part of it.
    if (auto at = proxy.rfind('@'); at != std::string_view::npos) {
        std::string_view user = proxy.substr(0, at);
        auto colon = user.find(':');
        login.emplace(percentDecoded(user.substr(0, colon)),
                      colon == std::string_view::npos ? std::string() : percentDecoded(user.substr(colon + 1)));
        proxy.remove_prefix(at + 1);
    }
    if (!proxy.empty() && proxy.front() == '[') {  // an IPv6 literal
        auto close = proxy.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(proxy.substr(1, close - 1));
        proxy.remove_prefix(close + 1);
        // "[::1]:8080" gives host "::1" and port "8080"; with no colon after the bracket the port
        // stays empty and gets the default below.
        out.port = proxy.starts_with(":") ? std::string(proxy.substr(1)) : "";
    } else {
        auto colon = proxy.rfind(':');
        out.host = std::string(proxy.substr(0, colon));
        out.port = colon == std::string_view::npos ? "" : std::string(proxy.substr(colon + 1));
    }
    if (out.host.empty()) return std::nullopt;
    if (out.port.empty()) out.port = "1080";  // curl's default proxy port

    const bool secure = target.scheme() == "wss";
    const int targetPort = target.port() ? *target.port() : secure ? 443 : 80;
    if (out.kind == TunnelProxy::Kind::socks5) {
        if (!socksRequest(target.host(), targetPort, login, out.request)) return std::nullopt;
        return out;
    }
    // An IPv6 host needs brackets to set its colons apart from the port's: "::1" becomes
    // "[::1]:443".
    std::string authority = target.host().find(':') != std::string::npos ? "[" + target.host() + "]" : target.host();
    authority += ":" + std::to_string(targetPort);
    out.request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (login)
        out.request +=
            "Proxy-Authorization: Basic " + storage::base64Encode(login->first + ":" + login->second) + "\r\n";
    out.request += "\r\n";
    return out;
}

TunnelReply tunnelReply(const TunnelProxy& proxy, std::string_view reply) {
    if (proxy.kind == TunnelProxy::Kind::socks5) return socksReply(proxy, reply);
    auto end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Bounds the wait for the blank line, so a proxy that never ends its header cannot keep
        // the caller reading.
        if (reply.size() > kMaxTunnelReply) return {true, "the proxy's answer is too long"};
        return {};
    }
    return {true, tunnelRefusal(reply.substr(0, end))};
}

// Judges the status line alone and returns the reason for a refusal, or nothing when the tunnel is
// open.
std::optional<std::string> tunnelRefusal(std::string_view head) {
    // "HTTP/1.1 200 Connection established"
    auto line = head.substr(0, head.find("\r\n"));
    auto space = line.find(' ');
    // Three characters must follow the space, or reading the status would run short: "HTTP/1.1
    // 200" has its space at 8 and just passes with 12.
    if (!line.starts_with("HTTP/") || space == std::string_view::npos || line.size() < space + 4)
        return "the proxy did not answer in HTTP";
    auto status = line.substr(space + 1, 3);
    // Any 2xx status opens the tunnel, not only 200.
    if (status[0] == '2') return std::nullopt;
    return "the proxy refused the tunnel (" + std::string(line.substr(space + 1)) + ")";
}

}  // namespace ondrel::platform::net::detail
