#pragma once

// The layers under one WebSocket connection (socket, TLS, the WebSocket protocol), behind an interface so
// that the client's state machine compiles without Beast and the plain and TLS layers compile apart.
// Internal to platform/net; everything here runs on the WebSocket IO thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/websocket_client.h"

namespace ondrel::platform::net::detail {

// Runs `fn` on the one IO thread shared by every WebSocket connection of the process.
void postToWebSocketThread(std::function<void()> fn);

// What a finished read gave: a message, the peer's close frame, or an error.
struct WebSocketRead {
    std::optional<WebSocketMessage> message;
    std::optional<WebSocketClosure> peerClosed;  // code and reason of the peer's close frame
    std::string error;
};

using TransportDone = std::function<void(std::optional<std::string> error)>;

class WebSocketTransport {
public:
    virtual ~WebSocketTransport() = default;
    // Resolves, connects, secures (wss) and shakes hands; `done` gets the error text of a failed step.
    virtual void open(TransportDone done) = 0;
    virtual void read(std::function<void(WebSocketRead)> done) = 0;
    // `data` must stay alive until `done` runs.
    virtual void write(const std::string& data, bool text, TransportDone done) = 0;
    // Sends a close frame, then closes the socket.
    virtual void close(int code, const std::string& reason) = 0;
    // Aborts an unfinished open(): its pending step fails.
    virtual void cancel() = 0;
    // Closes the socket without a close frame.
    virtual void drop() = 0;
};

// A proxy that a connection tunnels through: HTTP with CONNECT, or SOCKS5.
struct TunnelProxy {
    enum class Kind { http, socks5 };
    Kind kind = Kind::http;
    std::string host, port;
    // What opens the tunnel to the target, credentials included: the CONNECT request, or the SOCKS5
    // greeting, log-in and connect request.
    std::string request;
};
// The tunnel to `target` through `proxy` (as ProxySettings::proxyFor gives it). None for a direct
// connection: no proxy, or one of a kind not spoken here (SOCKS4).
std::optional<TunnelProxy> tunnelProxyFor(const Url& target, std::string_view proxy);
// How far the proxy's answer to the request has come: `done` once it is whole (or broken), with
// `refusal` saying why when the tunnel is not open.
struct TunnelReply {
    bool done = false;
    std::optional<std::string> refusal;
};
inline constexpr std::size_t kMaxTunnelReply = 16384;
TunnelReply tunnelReply(const TunnelProxy& proxy, std::string_view reply);
// Nothing when the head of an HTTP proxy's reply accepts the tunnel (2xx), else why not.
std::optional<std::string> tunnelRefusal(std::string_view replyHead);

// `proxy` is the one looked up for the URL, empty for a direct connection.
std::shared_ptr<WebSocketTransport> makePlainTransport(const Url& url, const WebSocketOptions& options,
                                                       std::string_view proxy);
std::shared_ptr<WebSocketTransport> makeTlsTransport(const Url& url, const WebSocketOptions& options,
                                                     std::string_view proxy);

}  // namespace ondrel::platform::net::detail
