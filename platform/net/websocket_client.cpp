#include "platform/net/websocket_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <utility>

#include "platform/net/websocket_transport.h"
#include "platform/runtime/run_loop.h"

namespace ondrel::platform::net {

struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
    Url url;
    WebSocketHandlers handlers;
    WebSocketOptions options;
    // Main-thread flag: handlers run only while it is set.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    bool started = false;  // main thread

    // IO-thread state.
    std::shared_ptr<detail::WebSocketTransport> transport;
    struct Outgoing {
        WebSocketMessage message;
        std::function<void(std::optional<std::string>)> done;
    };
    std::deque<Outgoing> outbox;
    bool open = false, writing = false, closing = false, finished = false;
    std::optional<std::pair<int, std::string>> pendingClose;

    void deliver(std::function<void()> fn) {
        auto run = [flag = alive, fn = std::move(fn)] {
            if (flag->load()) fn();
        };
        if (options.deliver) options.deliver(std::move(run));
        else runtime::RunLoop::main().post(std::move(run));
    }

    void finish(WebSocketClosure closure) {
        if (finished) return;
        finished = true;
        open = false;
        for (auto& o : outbox)
            if (o.done) deliver([done = o.done] { done(std::string("The connection is closed.")); });
        outbox.clear();
        if (closing) return;
        deliver([self = shared_from_this(), closure = std::move(closure)] {
            if (self->handlers.onClose) self->handlers.onClose(closure);
        });
    }

    // The proxy is looked up first, from the thread that connects (its limit a timer on the main loop) and
    // answered on the WebSocket thread: the desktop's answer may need a PAC file fetched. The lookup counts
    // within the connect limit.
    void start() {
        const auto began = std::chrono::steady_clock::now();
        lookUpProxy(options.proxy, url, options.connectTimeout,
                    [self = shared_from_this(), began](std::optional<std::string> proxy) {
                        detail::postToWebSocketThread(
                            [self, began, proxy = std::move(proxy)] { self->openThrough(proxy, began); });
                    });
    }

    void openThrough(const std::optional<std::string>& proxy, std::chrono::steady_clock::time_point began) {
        if (finished) return;
        if (closing) {  // closed while the proxy was looked up: nothing to report
            finished = true;
            return;
        }
        if (!proxy) return finish({0, {}, "The proxy lookup timed out."});
        WebSocketOptions left = options;
        left.connectTimeout -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        left.connectTimeout = std::max(left.connectTimeout, std::chrono::milliseconds(1));
        transport = url.scheme() == "wss" ? detail::makeTlsTransport(url, left, *proxy)
                                          : detail::makePlainTransport(url, left, *proxy);
        transport->open([self = shared_from_this()](std::optional<std::string> error) { self->opened(error); });
    }

    void opened(const std::optional<std::string>& error) {
        if (error) return finish({0, {}, *error});
        open = true;
        if (closing) return closeNow();
        deliver([self = shared_from_this()] {
            if (self->handlers.onOpen) self->handlers.onOpen();
        });
        readNext();
        writeNext();
    }

    void readNext() {
        transport->read([self = shared_from_this()](detail::WebSocketRead result) { self->read(std::move(result)); });
    }

    void read(detail::WebSocketRead result) {
        if (result.peerClosed) return finish(std::move(*result.peerClosed));
        if (!result.message) return finish({open ? 1006 : 0, {}, std::move(result.error)});
        if (!closing) {
            deliver([self = shared_from_this(), m = std::move(*result.message)]() mutable {
                if (self->handlers.onMessage) self->handlers.onMessage(std::move(m));
            });
        }
        readNext();
    }

    void enqueue(Outgoing outgoing) {
        if (finished || closing) {
            if (outgoing.done)
                deliver([done = outgoing.done] { done(std::string("The connection is closed.")); });
            return;
        }
        outbox.push_back(std::move(outgoing));
        writeNext();
    }

    void writeNext() {
        if (!open || writing || finished) return;
        if (outbox.empty()) {
            if (pendingClose) closeNow();
            return;
        }
        writing = true;
        // The frame leaves the outbox: its bytes belong to the write until the write completes, whatever
        // happens to the outbox meanwhile.
        auto frame = std::make_shared<Outgoing>(std::move(outbox.front()));
        outbox.pop_front();
        transport->write(frame->message.data, frame->message.kind == WebSocketMessage::Kind::text,
                         [self = shared_from_this(), frame](std::optional<std::string> error) {
                             self->wrote(std::move(error), std::move(frame->done));
                         });
    }

    void wrote(std::optional<std::string> error, std::function<void(std::optional<std::string>)> done) {
        writing = false;
        bool failed = error.has_value();
        if (done) deliver([done = std::move(done), error = std::move(error)] { done(error); });
        if (failed) return;
        // Also sends a close that was asked for while this frame was being written.
        writeNext();
    }

    void requestClose(int code, std::string reason) {
        closing = true;
        outbox.clear();
        if (finished) return;
        pendingClose.emplace(code, std::move(reason));
        if (!open) {
            if (transport) transport->cancel();
            return;
        }
        if (!writing) closeNow();
    }

    void closeNow() {
        if (finished) return;
        finished = true;
        auto [code, reason] = pendingClose.value_or(std::pair<int, std::string>(1000, {}));
        transport->close(code, reason);
    }

    void drop() {
        closing = true;
        finished = true;
        outbox.clear();
        if (transport) transport->drop();
    }
};

WebSocketClient::WebSocketClient(Url url, WebSocketHandlers handlers, WebSocketOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->url = std::move(url);
    impl_->handlers = std::move(handlers);
    impl_->options = std::move(options);
}

WebSocketClient::~WebSocketClient() {
    impl_->alive->store(false);
    if (!impl_->started) return;
    detail::postToWebSocketThread([impl = impl_] {
        if (!impl->closing) impl->drop();
    });
}

void WebSocketClient::connect() {
    if (impl_->started) return;
    impl_->started = true;
    impl_->start();
}

void WebSocketClient::send(WebSocketMessage message, std::function<void(std::optional<std::string>)> done) {
    detail::postToWebSocketThread([impl = impl_, o = Impl::Outgoing{std::move(message), std::move(done)}]() mutable {
        impl->enqueue(std::move(o));
    });
}

void WebSocketClient::close(int code, std::string reason) {
    if (!impl_->alive->exchange(false)) return;
    if (!impl_->started) return;
    detail::postToWebSocketThread([impl = impl_, code, reason = std::move(reason)]() mutable {
        impl->requestClose(code, std::move(reason));
    });
}

}  // namespace ondrel::platform::net
