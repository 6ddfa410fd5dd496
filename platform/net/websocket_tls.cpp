// The TLS (wss) transport: the peer's certificate is checked against the system's roots and the host name.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>

#include "platform/net/websocket_stream.h"

namespace ondrel::platform::net::detail {

namespace {

namespace ssl = asio::ssl;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The WebSocket I/O thread lives as long as the process and may still be closing a TLS stream while the
// process exits; OpenSSL's own exit handler would free the locks that stream still takes. The option counts
// only in OpenSSL's first initialisation, so it is given before main(), ahead of every other use.
[[gnu::constructor]] void keepOpenSslUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

ssl::context& tlsContext() {
    static ssl::context* context = [] {
        auto* c = new ssl::context(ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return *context;
}

class TlsTransport final : public BeastTransport<SecureStream> {
public:
    TlsTransport(const Url& url, const WebSocketOptions& options, std::string_view proxy)
        : BeastTransport(url, options, proxy, tlsContext()) {}

private:
    bool secure() const override { return true; }

    void secureLayer(TransportDone done) override {
        auto& tls = ws_.next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), url_.host().c_str()))
            return done(errorText(
                beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category())));
        tls.set_verify_callback(ssl::host_name_verification(url_.host()));
        tls.async_handshake(ssl::stream_base::client,
                            [self = self(), done = std::move(done)](beast::error_code e) { done(errorText(e)); });
    }
};

}  // namespace

std::shared_ptr<WebSocketTransport> makeTlsTransport(const Url& url, const WebSocketOptions& options,
                                                     std::string_view proxy) {
    return std::make_shared<TlsTransport>(url, options, proxy);
}

}  // namespace ondrel::platform::net::detail
