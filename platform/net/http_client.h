#pragma once

#include "platform/net/proxy_settings.h"
#include "platform/net/url.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ondrel::platform::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup (the first match).
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    Url url;
    Headers headers;
    std::string body;
    // Longest silence allowed on the connection (connecting, sending, waiting, receiving).
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};

    void setHeader(std::string name, std::string value);  // replaces an existing one
    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct HttpError {
    enum class Kind { timedOut, cancelled, cannotConnect, network };
    Kind kind = Kind::network;
    std::string description;
    // May pass by itself: a connection lost, refused or timed out, a name not found, a failed TLS
    // handshake, a bad reply. A malformed or unsupported address or an untrusted certificate does not.
    bool transient = false;
    bool operator==(const HttpError& o) const { return kind == o.kind; }
};

struct HttpReply {
    HttpResponse response;
    std::string body;
};
using HttpResult = std::variant<HttpReply, HttpError>;

// Runs a callback on the thread that owns the results (normally the main run loop).
using Executor = std::function<void(std::function<void()>)>;

// What a streamed request reports, always through the client's executor and in this order: the head once,
// body bytes as they arrive, then the end exactly once (no error on success). After cancel() only the end
// (with Kind::cancelled) is reported.
struct StreamHandlers {
    std::function<void(const HttpResponse&)> onHead;
    std::function<void(std::string)> onData;
    std::function<void(std::optional<HttpError>)> onEnd;
};

class HttpClient;

// Handle of one request in flight. Destroying the handle does not cancel; cancel() does, and closes the
// connection at once.
class HttpTask {
public:
    HttpTask() = default;
    void cancel();
    bool valid() const { return static_cast<bool>(state_); }

    struct State;

private:
    friend class HttpClient;
    explicit HttpTask(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// HTTP client on libcurl: one worker thread drives a multi handle, so connections are reused and
// transfers run side by side. Replies are handed to the executor.
class HttpClient {
public:
    explicit HttpClient(Executor deliver, ProxySettings proxy = ProxySettings::fromDesktop());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The process-wide client, delivering on the main run loop.
    static HttpClient& shared();

    HttpTask stream(HttpRequest request, StreamHandlers handlers);
    // Whole body at once.
    HttpTask send(HttpRequest request, std::function<void(HttpResult)> done);

    const ProxySettings& proxy() const { return proxy_; }
    // Requests whose end has not been delivered yet (tests use it to hold virtual time while one runs).
    int openRequests() const { return open_->load(); }

    struct Worker;

private:
    Executor deliver_;
    ProxySettings proxy_;
    std::shared_ptr<Worker> worker_;
    std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace ondrel::platform::net
