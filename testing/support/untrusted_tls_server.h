/*
 * Makes a P-256 key and a self-signed certificate in memory, then accepts TLS connections on a
 * loopback port from one background thread. Clients are served one after another, each only as far
 * as the handshake. The destructor stops that thread before it frees the context and key the
 * thread uses.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testing/support/loopback_listener.h"

namespace ondrel::testing {

// A TLS server on loopback whose certificate nobody trusts (self-signed, made afresh): a client that checks
// certificates gives up in the handshake. Whoever gets through is answered nothing.
class UntrustedTlsServer {
public:
    UntrustedTlsServer() {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        // The field counts from zero, so 2 means X.509 version 3.
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
        // Valid from now for 3600 seconds, one hour.
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer equals subject and the key signs itself, which makes it self-signed.
        X509_set_issuer_name(cert_, name);
        X509_sign(cert_, key_, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);

        listener_ = listenOnLoopback(port_, 8);
        server_ = std::thread([this] {
            // The loop ends when accept4 fails, which the destructor's shutdown of the listener
            // brings about; the loop's last clause closes each client.
            for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(client)) {
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, client);
                if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
                SSL_free(ssl);
            }
        });
    }
    ~UntrustedTlsServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // The thread must be finished before the descriptor is closed and ctx_ freed.
        server_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    UntrustedTlsServer(const UntrustedTlsServer&) = delete;
    UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread server_;
};

}  // namespace ondrel::testing
