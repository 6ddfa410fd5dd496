#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ondrel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    std::string body;
};

// One request as the stand-in received it.
struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // without "?"
    HeaderList headers;
    std::string body;
    std::vector<RecordedPart> parts;  // multipart/form-data bodies, split

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    const RecordedPart* part(std::string_view name) const;
};

// What the stand-in answers to one request.
struct ScriptedReply {
    struct Chunk {
        std::chrono::milliseconds delay{0};  // before this chunk is written
        std::string bytes;
    };

    int status = 200;
    HeaderList headers;
    std::string body;           // sent with Content-Length when `chunks` is empty
    std::vector<Chunk> chunks;  // sent with chunked transfer encoding
    bool hangBeforeHead = false;  // never answer; wait until the client closes
    bool hangAfterBody = false;   // send head and chunks, then keep the reply open until the client closes
    // The Content-Length stated in place of the body's own; the reply then stays open until the client closes.
    std::optional<std::uint64_t> statedLength;

    static ScriptedReply json(int status, std::string body);
    // A chat completion whose one choice is the assistant's `content`, finished.
    static ScriptedReply chatCompletion(const std::string& content);
    static ScriptedReply text(int status, std::string body, std::string contentType = "text/plain");
    // A server-sent event stream: one "data: <payload>\n\n" chunk per payload.
    static ScriptedReply sse(const std::vector<std::string>& payloads,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    ScriptedReply& withHeader(std::string name, std::string value);
};

// A local OpenAI-compatible AI service on 127.0.0.1 (ephemeral port) for tests and headless runs.
// Replies queued for a method and path are used first, in order; then the default for that path; then the
// built-in OpenAI-style defaults (chat completion, model list, speech events, transcription); else 404.
class AIServiceStandIn {
public:
    AIServiceStandIn();
    ~AIServiceStandIn();
    AIServiceStandIn(const AIServiceStandIn&) = delete;
    AIServiceStandIn& operator=(const AIServiceStandIn&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/v1/") const;

    void enqueue(const std::string& method, const std::string& path, ScriptedReply reply);
    void setDefault(const std::string& method, const std::string& path, ScriptedReply reply);
    // Consulted before everything else; answer nothing to fall through.
    void setHandler(std::function<std::optional<ScriptedReply>(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    std::optional<RecordedRequest> lastRequest() const;
    // Replies the client abandoned by closing the connection before they were complete.
    size_t abandonedReplies() const { return abandoned_.load(); }
    // Connections the client closed (at any time).
    size_t closedConnections() const { return closed_.load(); }

    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    ScriptedReply replyFor(const RecordedRequest& request);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::vector<ScriptedReply>> queued_;
    std::map<std::string, ScriptedReply> defaults_;
    std::function<std::optional<ScriptedReply>(const RecordedRequest&)> handler_;
    std::atomic<size_t> abandoned_{0};
    std::atomic<size_t> closed_{0};
};

}  // namespace ondrel::testing
