/*
 * Runs a small HTTP/1.1 server on the loopback interface that records the requests it reads and
 * answers them from a script. One thread accepts connections, and each connection gets its own
 * thread in serve(), which parses a request, stores it, asks replyFor() for an answer, writes it
 * and then loops for the next request. `mutex_` guards the scripts, the recorded requests, the
 * open descriptors and the thread list, while the stop flag and the counters are atomics. stop()
 * has to end the accept thread first, so that no connection can be added while it collects the
 * rest.
 */
#include "testing/ai_service/ai_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ondrel::testing {

namespace {

// The size test has to come first, because this form of std::equal reads as far into `b` as `a` is
// long. The casts matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The length is tested first because the subtraction is unsigned and would wrap for an `s` shorter
// than the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Unlisted codes still need some phrase on the status line, so 418 goes out as "HTTP/1.1
        // 418 Status".
        default: return "Status";
    }
}

// Reads and buffers one connection.
struct Conn {
    int fd;
    std::string buffer;
    // Refers to the server's own flag, so a connection thread notices a stop without taking the
    // mutex.
    const std::atomic<bool>& stopping;

    // Waits up to `ms` for input; false when the peer closed or the server stops.
    enum class Wait { data, timeout, closed };
    Wait waitInput(int ms) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        // Tested before the poll result, so that a stop wins even when input is waiting.
        if (stopping) return Wait::closed;
        if (r == 0) return Wait::timeout;
        if (r < 0) return Wait::closed;
        // A close by the peer also makes the socket readable and lands here; the recv() that
        // follows then returns 0, which the callers treat as closed.
        return Wait::data;
    }

    // Adds at least one byte to `buffer` or returns false. The wait is cut into 50 ms slices only
    // to look at the stop flag; a silent peer may take as long as it likes.
    bool fill() {
        char tmp[16384];
        while (true) {
            auto w = waitInput(50);
            if (w == Wait::closed) return false;
            if (w == Wait::timeout) continue;
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buffer.append(tmp, static_cast<size_t>(n));
            return true;
        }
    }

    // Blocks for `ms`, noticing a close by the peer. False when it closed.
    bool idle(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return true;
            // Short slices keep the stop flag in view: idle(50) on a quiet connection polls for
            // about 20, 20 and 10 ms.
            auto w = waitInput(static_cast<int>(std::min<long long>(left, 20)));
            if (w == Wait::closed) return false;
            if (w == Wait::data) {
                char tmp[4096];
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) return false;
                // Bytes that arrive during the wait may be the start of the next request, so they
                // are kept for serve() to parse.
                buffer.append(tmp, static_cast<size_t>(n));
            }
        }
    }

    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed peer into an error return instead of a SIGPIPE that would end the
            // process.
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
};

// Walks from delimiter to delimiter. With boundary "B", the body "--B", a header block, a blank
// line, "1" and "--B--" gives one part with body "1"; the "--" after the second delimiter then
// ends the loop. A part with no delimiter after it is left out.
std::vector<RecordedPart> splitMultipart(const std::string& body, const std::string& boundary) {
    std::vector<RecordedPart> parts;
    std::string delim = "--" + boundary;
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
        size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) break;
        std::string head = body.substr(pos, headEnd - pos);
        // The line break before a delimiter belongs to the delimiter, so it is part of the search
        // and stays out of the part's body.
        size_t next = body.find("\r\n" + delim, headEnd + 4);
        if (next == std::string::npos) break;
        RecordedPart part;
        part.body = body.substr(headEnd + 4, next - headEnd - 4);
        size_t lineStart = 0;
        while (lineStart < head.size()) {
            size_t lineEnd = head.find("\r\n", lineStart);
            if (lineEnd == std::string::npos) lineEnd = head.size();
            std::string line = head.substr(lineStart, lineEnd - lineStart);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string key = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(value.begin());
                if (iequals(key, "Content-Type")) part.contentType = value;
                if (iequals(key, "Content-Disposition")) {
                    auto quoted = [&](const std::string& attr) -> std::optional<std::string> {
                        auto at = value.find(attr + "=\"");
                        if (at == std::string::npos) return std::nullopt;
                        // Steps over the attribute name and the two characters `="`. In
                        // `form-data; name="a"` the match is at 11, the value starts at 17, the
                        // closing quote is at 18, and the result is "a".
                        at += attr.size() + 2;
                        auto end = value.find('"', at);
                        return value.substr(at, end - at);
                    };
                    part.name = quoted("name").value_or("");
                    // Stays without a value when the attribute is missing, which tells a plain
                    // field from an uploaded file.
                    part.filename = quoted("filename");
                }
            }
            lineStart = lineEnd + 2;
        }
        parts.push_back(std::move(part));
        // Skips the line break only, so `pos` is on the delimiter again, as the top of the loop
        // expects.
        pos = next + 2;
    }
    return parts;
}

// Last resort of replyFor(). Paths are matched by their ending, so "/v1/models" and "/models" get
// the same answer whatever base path the client was given.
ScriptedReply builtIn(const RecordedRequest& r) {
    if (r.method == "POST" && endsWith(r.path, "/chat/completions"))
        return ScriptedReply::json(200, R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,)"
                                        R"("message":{"role":"assistant","content":"好的"},"finish_reason":"stop"}],)"
                                        R"("usage":{"prompt_tokens":12,"completion_tokens":3}})");
    if (r.method == "GET" && endsWith(r.path, "/models"))
        return ScriptedReply::json(200, R"({"object":"list","data":[{"id":"stand-in-text","output_modalities":["text"]}]})");
    if (r.method == "POST" && endsWith(r.path, "/audio/speech"))
        return ScriptedReply::sse({R"({"type":"speech.audio.delta","audio":"AAABAA=="})", R"({"type":"speech.audio.done"})"});
    if (r.method == "POST" && endsWith(r.path, "/audio/transcriptions"))
        return ScriptedReply::json(200, R"({"text":"","language":"english"})");
    return ScriptedReply::json(404, R"({"error":{"message":"not found"}})");
}

}  // namespace

// When a header is repeated, the first one received wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// The pointer leads into this request's own `parts`, so it must not outlive the request; on a
// temporary copy it dangles at once. Null means that no part has this name.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

ScriptedReply ScriptedReply::chatCompletion(const std::string& content) {
    const nlohmann::json doc = {{"choices", nlohmann::json::array({nlohmann::json{
                                                {"message", {{"role", "assistant"}, {"content", content}}},
                                                {"finish_reason", "stop"}}})}};
    // dump() throws on text that is not valid UTF-8, so `content` must be.
    return json(200, doc.dump());
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string contentType) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

ScriptedReply ScriptedReply::sse(const std::vector<std::string>& payloads, std::chrono::milliseconds gap) {
    ScriptedReply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    // The gap comes before each chunk, the first included. Without payloads there are no chunks,
    // and serve() then sends an ordinary empty body with Content-Length 0.
    for (const auto& p : payloads) r.chunks.push_back({gap, "data: " + p + "\n\n"});
    return r;
}

// Appends without replacing: a second Content-Type is sent alongside the one that json() or text()
// has set.
ScriptedReply& ScriptedReply::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

AIServiceStandIn::AIServiceStandIn() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("stand-in: socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("stand-in: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and `port_` is set. A client may connect as soon
    // as the constructor returns.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

AIServiceStandIn::~AIServiceStandIn() { stop(); }

void AIServiceStandIn::stop() {
    // Makes a second call return at once, such as the destructor's after an explicit stop().
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    // The shutdown above wakes the blocked accept4(). The descriptor is closed only after the
    // join, so its number cannot be reused while the accept thread still works with it.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Wakes threads blocked in poll or send but leaves closing to finish(), the one place that
        // closes a served socket.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
    }
    // Joined without the lock, because each thread needs `mutex_` to get through finish(); holding
    // it here would deadlock.
    for (auto& t : threads) t.join();
}

std::string AIServiceStandIn::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void AIServiceStandIn::enqueue(const std::string& method, const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    // The key is method, space, path, without the query, as in "POST /v1/chat/completions".
    // replyFor() builds the same key, so both must change together.
    queued_[method + " " + path].push_back(std::move(reply));
}

void AIServiceStandIn::setDefault(const std::string& method, const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    defaults_[method + " " + path] = std::move(reply);
}

void AIServiceStandIn::setHandler(std::function<std::optional<ScriptedReply>(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> AIServiceStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t AIServiceStandIn::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::optional<RecordedRequest> AIServiceStandIn::lastRequest() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
}

ScriptedReply AIServiceStandIn::replyFor(const RecordedRequest& request) {
    std::function<std::optional<ScriptedReply>(const RecordedRequest&)> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied out and called without the lock, so a handler may itself call requests() or
        // enqueue(), which take the same non-recursive mutex. It runs on the connection's thread,
        // so several calls can overlap.
        handler = handler_;
    }
    if (handler)
        if (auto r = handler(request)) return *r;
    std::lock_guard lock(mutex_);
    std::string key = request.method + " " + request.path;
    // A used-up queue stays in the map as an empty vector, hence the second test. With two replies
    // queued, the third request falls through to the default.
    if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
        ScriptedReply r = std::move(it->second.front());
        it->second.erase(it->second.begin());
        return r;
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
    return builtIn(request);
}

void AIServiceStandIn::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // stop() makes accept4() fail on purpose; after other failures the loop tries again.
            if (stopping_) return;
            continue;
        }
        // Without TCP_NODELAY small chunks could be held back until earlier ones are acknowledged,
        // which would blur the scripted delays.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Listed under the same lock that starts the thread, so finish() cannot look for the
        // descriptor before it is there. Finished threads stay in `connections_` until stop()
        // joins them.
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void AIServiceStandIn::serve(int fd) {
    Conn c{fd, {}, stopping_};
    // Removing and closing happen under one lock, so stop() cannot shut down a number that was
    // closed and handed out again. Callers pass `!stopping_`, so connections ended by stop() do
    // not count as closed by the client.
    auto finish = [&](bool clientClosed) {
        if (clientClosed) closed_++;
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
    };
    while (!stopping_) {
        size_t headEnd;
        while ((headEnd = c.buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!c.fill()) return finish(!stopping_);
        }
        std::string head = c.buffer.substr(0, headEnd);
        // What is left is the start of the body or already the next request.
        c.buffer.erase(0, headEnd + 4);
        RecordedRequest req;
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // For "GET /v1/models?x=1 HTTP/1.1" the spaces are at 3 and 18, so the target is the 14
        // characters from 4 on, split into path "/v1/models" and query "x=1".
        size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
        req.method = requestLine.substr(0, sp1);
        std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        // A request without headers has no line break in `head`; starting at its end then skips
        // the header loop.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(value.begin());
                req.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = e + 2;
        }
        if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
            while (true) {
                size_t e;
                while ((e = c.buffer.find("\r\n")) == std::string::npos)
                    if (!c.fill()) return finish(!stopping_);
                // The size line is hexadecimal. For "1a" `e` is 2 and `size` 26, so the loop waits
                // for 32 bytes, copies 26 from offset 4 and removes all 32, both line breaks
                // included.
                size_t size = std::stoul(c.buffer.substr(0, e), nullptr, 16);
                while (c.buffer.size() < e + 2 + size + 2)
                    if (!c.fill()) return finish(!stopping_);
                req.body += c.buffer.substr(e + 2, size);
                c.buffer.erase(0, e + 2 + size + 2);
                if (size == 0) break;
            }
        } else if (auto cl = req.header("Content-Length")) {
            size_t length = std::stoul(*cl);
            while (c.buffer.size() < length)
                if (!c.fill()) return finish(!stopping_);
            // Bytes past the stated length belong to the next request and stay in the buffer.
            req.body = c.buffer.substr(0, length);
            c.buffer.erase(0, length);
        }
        if (auto type = req.header("Content-Type"); type && type->rfind("multipart/form-data", 0) == 0) {
            auto b = type->find("boundary=");
            // 9 is the length of "boundary=".
            if (b != std::string::npos) req.parts = splitMultipart(req.body, type->substr(b + 9));
        }
        {
            std::lock_guard lock(mutex_);
            // Stored before the reply is chosen, so both the handler and a client that has its
            // answer find this request in requests().
            requests_.push_back(req);
        }
        ScriptedReply reply = replyFor(req);
        if (reply.hangBeforeHead) {
            // idle() stays true while the connection is open, so this ends only when the client
            // closes or the server stops.
            while (c.idle(50)) {
            }
            abandoned_++;
            return finish(!stopping_);
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        // A reply that has to stay open after its chunks needs chunked encoding even when it has
        // none, since nothing then tells the client where it ends. `body` is not sent in this
        // mode.
        bool chunked = !reply.chunks.empty() || reply.hangAfterBody;
        if (chunked) out += "Transfer-Encoding: chunked\r\n";
        else out += "Content-Length: " + std::to_string(reply.statedLength.value_or(reply.body.size())) + "\r\n";
        out += "\r\n";
        if (!chunked) out += reply.body;
        if (!c.writeAll(out)) {
            abandoned_++;
            return finish(!stopping_);
        }
        // With a stated length of 100 and a body of 10 bytes, the client goes on waiting for 90
        // more, so the connection is held until it gives up.
        if (!chunked && reply.statedLength) {
            while (c.idle(50)) {
            }
            abandoned_++;
            return finish(!stopping_);
        }
        if (chunked) {
            for (const auto& chunk : reply.chunks) {
                // Waits with idle() instead of sleeping, so a client that leaves during the delay
                // is noticed before the next write.
                if (chunk.delay.count() > 0 && !c.idle(static_cast<int>(chunk.delay.count()))) {
                    abandoned_++;
                    return finish(!stopping_);
                }
                // Written out, an empty chunk would be the "0" chunk that ends the body. Skipping
                // it lets a script use one as a plain pause.
                if (chunk.bytes.empty()) continue;
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.bytes.size());
                if (!c.writeAll(std::string(size) + chunk.bytes + "\r\n")) {
                    abandoned_++;
                    return finish(!stopping_);
                }
            }
            // The closing zero-size chunk is held back, so the client sees a reply that is still
            // going on.
            if (reply.hangAfterBody) {
                while (c.idle(50)) {
                }
                abandoned_++;
                return finish(!stopping_);
            }
            if (!c.writeAll("0\r\n\r\n")) return finish(!stopping_);
        }
    }
    // Reached only when the stop flag is seen between two requests, so it is not counted as a
    // close by the client.
    finish(false);
}

}  // namespace ondrel::testing
