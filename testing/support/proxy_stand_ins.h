#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/loopback_listener.h"

namespace ondrel::testing {

// A loopback HTTP server that hands each request head it reads to `answer`, with the connection to answer on.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::function<void(int client, const std::string& head)> answer)
        : answer_(std::move(answer)) {
        listener_ = listenOnLoopback(port_);
        server_ = std::thread([this] {
            for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
                answer_(client, head);
            }
        });
    }
    ~LoopbackHttpServer() {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }

    static void reply(int client, const std::string& body) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        (void)::write(client, reply.data(), reply.size());
        ::close(client);
    }

private:
    std::function<void(int, const std::string&)> answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread server_;
};

// An HTTP proxy that answers every request itself with "proxied", recording the request lines it was sent.
class AnsweringProxy {
public:
    int port() const { return server_.port(); }
    std::vector<std::string> requestLines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // Last: it answers from its own thread, which may not outlive the lines.
    LoopbackHttpServer server_{[this](int client, const std::string& head) {
        // Kept before the reply goes out, so a client that has its answer finds the request seen.
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(head.substr(0, head.find("\r\n")));
        }
        LoopbackHttpServer::reply(client, "proxied");
    }};
};

// Serves a PAC file at any path; while held, it takes requests and answers none of them until released.
class PacServer {
public:
    explicit PacServer(std::string script) : script_(std::move(script)) {}
    ~PacServer() { release(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/proxy.pac"; }
    void serve(std::string script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Answers the held requests with the current script and every later one at once.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        for (int client : held_) LoopbackHttpServer::reply(client, script_);
        held_.clear();
    }
    int held() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(held_.size());
    }

private:
    std::mutex mutex_;
    std::string script_;
    bool holding_ = false;
    std::vector<int> held_;
    LoopbackHttpServer server_{[this](int client, const std::string&) {
        std::lock_guard lock(mutex_);
        if (holding_) held_.push_back(client);
        else LoopbackHttpServer::reply(client, script_);
    }};
};

// A PAC script sending `host` through the HTTP proxy at `proxy` ("127.0.0.1:3128") and the rest direct.
inline std::string pacSending(const std::string& host, const std::string& proxy) {
    return "function FindProxyForURL(url, host) {\n  if (dnsDomainIs(host, \"" + host + "\")) return \"PROXY " + proxy +
           "\";\n  return \"DIRECT\";\n}\n";
}

// Makes this process a GNOME session whose proxy settings are `keyfile` (GSettings' keyfile form, e.g.
// "[system/proxy]\nmode='auto'\n"), kept in `configHome`, with no proxy in the environment. GSettings and
// libproxy read the settings once per process: call it first thing in a process of its own.
inline void useGnomeProxySettings(const std::filesystem::path& configHome, const std::string& keyfile) {
    const auto file = configHome / "glib-2.0" / "settings" / "keyfile";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << keyfile;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "GNOME_DESKTOP_SESSION_ID", "XDG_CURRENT_DESKTOP",
                             "KDE_FULL_SESSION"})
        ::unsetenv(name);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("DESKTOP_SESSION", "gnome", 1);
}

}  // namespace ondrel::testing
