#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/http_client.h"
#include "platform/net/proxy_settings.h"
#include "platform/net/url.h"

namespace ondrel::platform::net {

struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;
};

// How a connection ended. `code` is the peer's close code, 1006 when the connection dropped without a
// close frame after it was open, 0 when it never opened. `reason` is the peer's close reason (may be
// empty); `error` describes a failure and is empty after a clean close by the peer.
struct WebSocketClosure {
    int code = 0;
    std::string reason;
    std::string error;
};

struct WebSocketOptions {
    std::size_t maxMessageSize = 16 * 1024 * 1024;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // Where the handlers run; the main run loop when empty.
    Executor deliver;
    // Where the proxy comes from, as for HTTP requests: ws takes the HTTP proxy, wss the HTTPS one (else
    // the one for all), tunnelled with HTTP CONNECT or SOCKS5 ("socks5://", "socks5h://", "socks://"; the
    // proxy resolves names). A SOCKS4 proxy is not spoken; such a connection goes direct.
    ProxySettings proxy = ProxySettings::fromDesktop();
};

// Every handler runs through the executor, never after close() or destruction, and onClose at most once.
struct WebSocketHandlers {
    std::function<void()> onOpen;
    std::function<void(WebSocketMessage)> onMessage;
    std::function<void(const WebSocketClosure&)> onClose;
};

// A WebSocket client connection (ws and wss) on its own IO thread. Messages sent before the handshake
// finishes wait for it, then go out in order.
class WebSocketClient {
public:
    WebSocketClient(Url url, WebSocketHandlers handlers, WebSocketOptions options = {});
    // Drops the connection without a close frame when still open; waits for the IO thread.
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Starts connecting; once only.
    void connect();
    // `done` (optional) gets the error description of a failed send through the executor.
    void send(WebSocketMessage message, std::function<void(std::optional<std::string>)> done = {});
    // Sends a close frame and stops delivering anything. Idempotent.
    void close(int code = 1000, std::string reason = {});

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ondrel::platform::net
