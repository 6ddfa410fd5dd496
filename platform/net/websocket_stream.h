/*
 * Carries one WebSocket connection over whichever stream type the including file picks. Opening is
 * a chain of asynchronous steps: resolve, connect, an optional proxy tunnel, an optional TLS
 * handshake, then the WebSocket handshake. The steps hand one `done` callback along, and the first
 * that fails ends the chain by calling it with the error text. Pending handlers hold a shared
 * pointer to the transport, so it must be owned by a shared_ptr before open() is called. Reads and
 * writes belong after a successful open.
 */
#pragma once

// Beast's side of the WebSocket transport, one template for the plain and the TLS stream. Included only by
// websocket_plain.cpp and websocket_tls.cpp: each instantiates it for its own stream type.

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net/websocket_transport.h"

namespace ondrel::platform::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The IO context that postToWebSocketThread runs on; it lives until exit.
asio::io_context& webSocketIo();

template <class Stream>
class BeastTransport : public WebSocketTransport, public std::enable_shared_from_this<BeastTransport<Stream>> {
public:
    // `streamArgs` follow the IO context into the stream's constructor; the TLS transport passes
    // its ssl::context this way.
    template <class... StreamArgs>
    BeastTransport(const Url& url, const WebSocketOptions& options, std::string_view proxy, StreamArgs&&... streamArgs)
        : url_(url),
          ws_(webSocketIo(), std::forward<StreamArgs>(streamArgs)...),
          maxMessageSize_(options.maxMessageSize),
          connectTimeout_(options.connectTimeout),
          proxy_(tunnelProxyFor(url, proxy)) {}

    void open(TransportDone done) override {
        std::string host = proxy_ ? proxy_->host : url_.host();
        // With a proxy only the proxy's own address is resolved here. Otherwise a port in the URL
        // wins over the default, so a wss URL without one gives "443".
        std::string port = proxy_ ? proxy_->port : url_.port() ? std::to_string(*url_.port()) : (secure() ? "443" : "80");
        resolver_.async_resolve(host, port,
                                [self = self(), done = std::move(done)](beast::error_code ec,
                                                                        tcp::resolver::results_type results) mutable {
                                    self->resolved(ec, std::move(results), std::move(done));
                                });
    }

    void read(std::function<void(WebSocketRead)> done) override {
        // Beast allows one pending read at a time, so the next read() must wait for `done`.
        ws_.async_read(buffer_, [self = self(), done = std::move(done)](beast::error_code ec, std::size_t) {
            WebSocketRead result;
            // `closed` means that the closing handshake took place, so reason() holds what the
            // peer sent.
            if (ec == websocket::error::closed) {
                result.peerClosed = WebSocketClosure{self->ws_.reason().code,
                                                     std::string(self->ws_.reason().reason.c_str()), {}};
            } else if (ec) {
                result.error = ec.message();
            } else {
                auto kind = self->ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
                result.message = WebSocketMessage{kind, beast::buffers_to_string(self->buffer_.data())};
                // The message was copied out above. Emptying the buffer keeps the next message
                // from being appended to this one.
                self->buffer_.consume(self->buffer_.size());
            }
            done(std::move(result));
        });
    }

    void write(const std::string& data, bool text, TransportDone done) override {
        ws_.text(text);
        // The buffer only points at `data`. Beast also allows just one pending write, so callers
        // have to send messages one after another.
        ws_.async_write(asio::buffer(data), [self = self(), done = std::move(done)](beast::error_code ec, std::size_t) {
            done(errorText(ec));
        });
    }

    void close(int code, const std::string& reason) override {
        // The socket is closed whether or not the closing handshake worked. A close frame holds
        // 125 bytes, two of them the code, so `reason` must fit in 123.
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [self = self()](beast::error_code) { beast::get_lowest_layer(self->ws_).close(); });
    }

    void cancel() override {
        // A step may have succeeded with its handler still queued. Cancelling the socket cannot
        // reach that handler, so the flag makes stepError() fail it.
        cancelled_ = true;
        resolver_.cancel();
        beast::get_lowest_layer(ws_).cancel();
    }

    void drop() override {
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

protected:
    // The TLS handshake between the TCP connection and the WebSocket handshake; none for a plain stream.
    virtual bool secure() const { return false; }
    // An override must call `done` once, as open() goes no further until then.
    virtual void secureLayer(TransportDone done) { done(std::nullopt); }

    static std::optional<std::string> errorText(beast::error_code ec) {
        if (!ec) return std::nullopt;
        return ec.message();
    }
    // The error of a finished step, or an abort when cancel() came first.
    std::optional<std::string> stepError(beast::error_code ec) const {
        if (!ec && cancelled_) ec = asio::error::operation_aborted;
        return errorText(ec);
    }

    // Throws std::bad_weak_ptr when no shared_ptr owns the object, so it cannot be used in a
    // constructor.
    std::shared_ptr<BeastTransport> self() { return this->shared_from_this(); }

    const Url url_;
    Stream ws_;

private:
    void resolved(beast::error_code ec, tcp::resolver::results_type results, TransportDone done) {
        if (auto error = stepError(ec)) return done(error);
        auto& layer = beast::get_lowest_layer(ws_);
        // One deadline for the connection, the proxy exchange and TLS together: with a limit of 10
        // s, a connect that takes 4 s leaves 6 s for the rest.
        layer.expires_after(connectTimeout_);
        layer.async_connect(results, [self = self(), done = std::move(done)](beast::error_code e,
                                                                             const tcp::endpoint&) mutable {
            self->connected(e, std::move(done));
        });
    }

    void connected(beast::error_code ec, TransportDone done) {
        if (auto error = stepError(ec)) return done(error);
        if (!proxy_) return secureThenHandshake(std::move(done));
        // Through the proxy: CONNECT, then everything else inside the tunnel. The connect time limit
        // covers the proxy's answer too.
        auto& layer = beast::get_lowest_layer(ws_);
        // The request lives in a const member and `self` keeps that alive, so the buffer stays
        // valid during the write.
        asio::async_write(layer, asio::buffer(proxy_->request),
                          [self = self(), done = std::move(done)](beast::error_code e, std::size_t) mutable {
                              if (auto error = self->stepError(e)) return done(error);
                              self->readTunnelReply(std::move(done));
                          });
    }

    // Reads the proxy's answer a piece at a time until it is whole: nothing past it arrives before the
    // client speaks in the tunnel.
    void readTunnelReply(TransportDone done) {
        // Takes at most 512 bytes a round, and the whole text so far is parsed again each time. A
        // 700-byte reply needs at least two rounds.
        beast::get_lowest_layer(ws_).async_read_some(
            asio::buffer(tunnelChunk_), [self = self(), done = std::move(done)](beast::error_code e, std::size_t n) mutable {
                if (auto error = self->stepError(e)) return done(error);
                self->tunnelReply_.append(self->tunnelChunk_.data(), n);
                auto reply = tunnelReply(*self->proxy_, self->tunnelReply_);
                if (!reply.done) return self->readTunnelReply(std::move(done));
                if (reply.refusal) return done(reply.refusal);
                self->secureThenHandshake(std::move(done));
            });
    }

    void secureThenHandshake(TransportDone done) {
        secureLayer([self = self(), done = std::move(done)](std::optional<std::string> error) mutable {
            // cancel() may have come during the TLS handshake. The empty code passed here becomes
            // the abort error because the flag is set.
            if (!error && self->cancelled_) error = self->stepError({});
            if (error) return done(error);
            self->handshake(std::move(done));
        });
    }

    void handshake(TransportDone done) {
        std::string host = url_.host();
        // The Host header names a port only if the URL does.
        if (url_.port()) host += ":" + std::to_string(*url_.port());
        // The request target may not be empty: no path and the query `a=1` give `/?a=1`.
        std::string target = url_.path().empty() ? "/" : url_.path();
        if (!url_.query().empty()) target += "?" + url_.query();
        // The connect deadline would otherwise still be running and cut the open connection. From
        // here the WebSocket stream keeps its own timeouts.
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        // The handshake gets a fresh limit of the same length, so open() may take about twice
        // connectTimeout_, plus the name lookup.
        timeouts.handshake_timeout = connectTimeout_;
        ws_.set_option(timeouts);
        // A longer message makes the read fail instead of filling memory.
        ws_.read_message_max(maxMessageSize_);
        ws_.async_handshake(host, target, [self = self(), done = std::move(done)](beast::error_code e) {
            done(errorText(e));
        });
    }

    const std::size_t maxMessageSize_;
    const std::chrono::milliseconds connectTimeout_;
    const std::optional<TunnelProxy> proxy_;
    std::string tunnelReply_;
    std::array<char, 512> tunnelChunk_{};
    tcp::resolver resolver_{webSocketIo()};
    beast::flat_buffer buffer_;
    bool cancelled_ = false;
};

}  // namespace ondrel::platform::net::detail
