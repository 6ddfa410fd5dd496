#include "platform/net/websocket_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <thread>
#include <variant>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// One IO thread for every WebSocket connection of the process; it lives until exit.
asio::io_context& ioContext() {
    static asio::io_context* io = [] {
        auto* context = new asio::io_context(1);
        std::thread([context] {
            auto guard = asio::make_work_guard(*context);
            context->run();
        }).detach();
        return context;
    }();
    return *io;
}

ssl::context& tlsContext() {
    static ssl::context* context = [] {
        auto* c = new ssl::context(ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return *context;
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
    Url url;
    WebSocketHandlers handlers;
    WebSocketOptions options;
    // Main-thread flag: handlers run only while it is set.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    bool started = false;  // main thread

    // IO-thread state.
    tcp::resolver resolver{ioContext()};
    std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<SecureStream>> stream;
    beast::flat_buffer buffer;
    struct Outgoing {
        WebSocketMessage message;
        std::function<void(std::optional<std::string>)> done;
    };
    std::deque<Outgoing> outbox;
    bool open = false, writing = false, closing = false, finished = false;
    std::optional<websocket::close_reason> pendingClose;

    template <class F>
    void withStream(F&& f) {
        if (auto* p = std::get_if<1>(&stream)) f(**p);
        else if (auto* s = std::get_if<2>(&stream)) f(**s);
    }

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

    void start() {
        bool secure = url.scheme() == "wss";
        if (secure) stream = std::make_unique<SecureStream>(ioContext(), tlsContext());
        else stream = std::make_unique<PlainStream>(ioContext());
        std::string port = url.port() ? std::to_string(*url.port()) : (secure ? "443" : "80");
        resolver.async_resolve(url.host(), port,
                               [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                   self->resolved(ec, std::move(results));
                               });
    }

    void fail(beast::error_code ec) { finish({0, {}, ec.message()}); }

    void resolved(beast::error_code ec, tcp::resolver::results_type results) {
        if (ec || closing) return fail(ec ? ec : asio::error::operation_aborted);
        withStream([&](auto& ws) {
            auto& layer = beast::get_lowest_layer(ws);
            layer.expires_after(options.connectTimeout);
            layer.async_connect(results, [self = shared_from_this()](beast::error_code e, const tcp::endpoint&) {
                self->connected(e);
            });
        });
    }

    void connected(beast::error_code ec) {
        if (ec || closing) return fail(ec ? ec : asio::error::operation_aborted);
        if (auto* s = std::get_if<2>(&stream)) {
            auto& tls = (*s)->next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host().c_str()))
                return fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            tls.set_verify_callback(ssl::host_name_verification(url.host()));
            tls.async_handshake(ssl::stream_base::client,
                                [self = shared_from_this()](beast::error_code e) { self->upgrade(e); });
        } else {
            upgrade({});
        }
    }

    void upgrade(beast::error_code ec) {
        if (ec || closing) return fail(ec ? ec : asio::error::operation_aborted);
        std::string host = url.host();
        if (url.port()) host += ":" + std::to_string(*url.port());
        std::string target = url.path().empty() ? "/" : url.path();
        if (!url.query().empty()) target += "?" + url.query();
        withStream([&](auto& ws) {
            beast::get_lowest_layer(ws).expires_never();
            auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
            timeouts.handshake_timeout = options.connectTimeout;
            ws.set_option(timeouts);
            ws.read_message_max(options.maxMessageSize);
            ws.async_handshake(host, target, [self = shared_from_this()](beast::error_code e) { self->opened(e); });
        });
    }

    void opened(beast::error_code ec) {
        if (ec) return fail(ec);
        open = true;
        if (closing) return closeNow();
        deliver([self = shared_from_this()] {
            if (self->handlers.onOpen) self->handlers.onOpen();
        });
        readNext();
        writeNext();
    }

    void readNext() {
        withStream([&](auto& ws) {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->read(ec); });
        });
    }

    void read(beast::error_code ec) {
        if (ec) {
            if (ec == websocket::error::closed) {
                WebSocketClosure closure;
                withStream([&](auto& ws) {
                    closure.code = ws.reason().code;
                    closure.reason = std::string(ws.reason().reason.c_str());
                });
                return finish(std::move(closure));
            }
            return finish({open ? 1006 : 0, {}, ec.message()});
        }
        WebSocketMessage message;
        withStream([&](auto& ws) {
            message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
        });
        message.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (!closing) {
            deliver([self = shared_from_this(), m = std::move(message)]() mutable {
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
        withStream([&](auto& ws) {
            ws.text(frame->message.kind == WebSocketMessage::Kind::text);
            ws.async_write(asio::buffer(frame->message.data),
                           [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
                               self->wrote(ec, std::move(frame->done));
                           });
        });
    }

    void wrote(beast::error_code ec, std::function<void(std::optional<std::string>)> done) {
        writing = false;
        if (done) {
            std::optional<std::string> error;
            if (ec) error = ec.message();
            deliver([done = std::move(done), error] { done(error); });
        }
        if (ec) return;
        // Also sends a close that was asked for while this frame was being written.
        writeNext();
    }

    void requestClose(int code, std::string reason) {
        closing = true;
        outbox.clear();
        if (finished) return;
        pendingClose = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        if (!open) {
            resolver.cancel();
            withStream([&](auto& ws) { beast::get_lowest_layer(ws).cancel(); });
            return;
        }
        if (!writing) closeNow();
    }

    void closeNow() {
        if (finished) return;
        finished = true;
        auto reason = pendingClose.value_or(websocket::close_reason(websocket::close_code::normal));
        withStream([&](auto& ws) {
            ws.async_close(reason, [self = shared_from_this()](beast::error_code) {
                self->withStream([](auto& w) { beast::get_lowest_layer(w).close(); });
            });
        });
    }

    void drop() {
        closing = true;
        finished = true;
        outbox.clear();
        resolver.cancel();
        withStream([&](auto& ws) { beast::get_lowest_layer(ws).close(); });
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
    asio::post(ioContext(), [impl = impl_] {
        if (!impl->closing) impl->drop();
    });
}

void WebSocketClient::connect() {
    if (impl_->started) return;
    impl_->started = true;
    asio::post(ioContext(), [impl = impl_] { impl->start(); });
}

void WebSocketClient::send(WebSocketMessage message, std::function<void(std::optional<std::string>)> done) {
    asio::post(ioContext(), [impl = impl_, o = Impl::Outgoing{std::move(message), std::move(done)}]() mutable {
        impl->enqueue(std::move(o));
    });
}

void WebSocketClient::close(int code, std::string reason) {
    if (!impl_->alive->exchange(false)) return;
    if (!impl_->started) return;
    asio::post(ioContext(), [impl = impl_, code, reason = std::move(reason)]() mutable {
        impl->requestClose(code, std::move(reason));
    });
}

}  // namespace ondrel::platform::net
