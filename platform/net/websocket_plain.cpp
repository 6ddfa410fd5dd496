// The WebSocket IO thread and the plain (ws) transport.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "platform/net/websocket_stream.h"

namespace ondrel::platform::net::detail {

// Starts one io_context on a detached thread at first use, to which postToWebSocketThread queues
// functions, and builds the transport that runs over a bare TCP stream.
asio::io_context& webSocketIo() {
    static asio::io_context* io = [] {
        // Never deleted, so the detached thread cannot outlive the context it runs.
        auto* context = new asio::io_context(1);
        std::thread([context] {
            // Without the guard, run() would return as soon as no work was pending.
            auto guard = asio::make_work_guard(*context);
            context->run();
        }).detach();
        return context;
    }();
    return *io;
}

void postToWebSocketThread(std::function<void()> fn) { asio::post(webSocketIo(), std::move(fn)); }

std::shared_ptr<WebSocketTransport> makePlainTransport(const Url& url, const WebSocketOptions& options,
                                                       std::string_view proxy) {
    return std::make_shared<BeastTransport<websocket::stream<beast::tcp_stream>>>(url, options, proxy);
}

}  // namespace ondrel::platform::net::detail
