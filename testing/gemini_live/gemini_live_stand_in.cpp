/*
 * Plays the server side of a Gemini Live WebSocket session on the loopback interface. Each
 * accepted connection gets its own thread and one script, whose steps wait for frames, send, pause
 * or close; what the client sends is stored in a record that the owner can query or wait on.
 * Frames are read only in waiting, listening and closing steps and after the script's end, so
 * during a plain pause or a send they queue up in the socket. The threads share State, whose mutex
 * guards all scripts, records and lists, and whose condition variable announces changes to
 * waitFor().
 */
#include "testing/gemini_live/gemini_live_stand_in.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace ondrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each trailing
// '='. Four characters with one '=' decode to 3 bytes, of which 2 are kept. Malformed text gives
// no value.
std::optional<std::string> unbase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t len = static_cast<std::size_t>(n);
    if (!text.empty() && text.back() == '=') --len;
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands. In "a%2Fb" the escape at 1
        // becomes '/', `i` moves on to 3, and the loop continues with "b". A '+' is not turned
        // into a space.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns the decoded value of the first item with this name. A missing name and an item without a
// value both come out empty, so callers cannot tell them apart.
std::string queryItem(const std::string& target, const std::string& name) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == name) return percentDecode(item.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return {};
}

}  // namespace

namespace live {
std::string setupComplete() { return R"({"setupComplete":{}})"; }
std::string goAway() { return R"({"goAway":{"timeLeft":"10s"}})"; }
static std::string transcription(const char* key, const std::string& text, std::optional<bool> finished) {
    json t = {{"text", text}};
    // Left out entirely when not given, because a missing "finished" and a false one are different
    // messages to a client.
    if (finished) t["finished"] = *finished;
    return json{{"serverContent", {{key, t}}}}.dump();
}
std::string inputTranscription(const std::string& text, std::optional<bool> finished) {
    return transcription("inputTranscription", text, finished);
}
std::string interimInputTranscription(const std::string& text) {
    return transcription("interimInputTranscription", text, std::nullopt);
}
std::string outputTranscription(const std::string& text, std::optional<bool> finished) {
    return transcription("outputTranscription", text, finished);
}
std::string modelText(const std::string& text) {
    return json{{"serverContent", {{"modelTurn", {{"parts", json::array({{{"text", text}}})}}}}}}.dump();
}
std::string modelAudio(const std::vector<int16_t>& samples, const std::string& mime) {
    std::string bytes;
    for (int16_t s : samples) {
        // Samples go out as 16-bit little-endian whatever the host's byte order: 258 (0x0102)
        // becomes the bytes 02 01. readOne() puts them together the same way, so the two must stay
        // in step.
        auto u = static_cast<uint16_t>(s);
        bytes.push_back(static_cast<char>(u & 0xff));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    json inline_ = {{"data", base64(bytes)}};
    // An empty `mime` leaves the field out, which lets a test send audio without a stated format.
    if (!mime.empty()) inline_["mimeType"] = mime;
    return json{{"serverContent", {{"modelTurn", {{"parts", json::array({{{"inlineData", inline_}}})}}}}}}.dump();
}
std::string turnComplete() { return R"({"serverContent":{"turnComplete":true}})"; }
std::string interrupted() { return R"({"serverContent":{"interrupted":true}})"; }
}  // namespace live

// Held through a shared pointer that the threads copy, so it lives until the last of them is done.
struct GeminiLiveStandIn::State {
    asio::io_context io;
    // Declared after `io`, which it is built on and must not outlive.
    tcp::acceptor acceptor{io};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string token;
    std::deque<LiveScript> queued;
    // For connections that find no queued script: wait for the client's setup, confirm it, then
    // just keep reading.
    LiveScript fallback{LiveStep::awaitSetup(), LiveStep::text(live::setupComplete())};
    // Records are only appended, so a connection's index stays valid. A reference does not, since
    // growth may move the elements; that is why the methods pass the index.
    std::vector<LiveConnection> connections;
    int rejected = 0;
    bool keepsFrames = true;
    bool stopping = false;
    std::list<std::thread> threads;
    // Descriptors of the connections being served, kept so that the destructor can wake threads
    // blocked on them.
    std::vector<int> sockets;

    // Changes one record under the lock and then wakes waitFor(). A change that bypasses this
    // needs its own notify, or a waiter may sleep until its timeout.
    void update(std::size_t index, const std::function<void(LiveConnection&)>& change) {
        {
            std::lock_guard lock(mutex);
            change(connections[index]);
        }
        changed.notify_all();
    }

    // Reads one frame and records it; false when the connection is gone.
    bool readOne(websocket::stream<tcp::socket>& ws, std::size_t index) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) {
            update(index, [&](LiveConnection& c) {
                // Only a close handshake carries a code. After a lost connection the field is left
                // alone and just `ended` is set.
                if (ec == websocket::error::closed) c.clientCloseCode = ws.reason().code;
                c.ended = true;
            });
            return false;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        bool text = ws.got_text();
        // The last argument makes malformed input yield a discarded value instead of an exception;
        // is_object() below is false for it. Binary frames are parsed as well, so JSON sent that
        // way still counts as setup or audio.
        auto parsed = json::parse(data, nullptr, false);
        update(index, [&](LiveConnection& c) {
            if (!text) ++c.binaryFrames;
            else if (keepsFrames) c.texts.push_back(data);
            if (!parsed.is_object()) return;
            // Only the first setup is kept, as the raw text received.
            if (parsed.contains("setup") && !c.setup) c.setup = data;
            auto input = parsed.find("realtimeInput");
            if (input == parsed.end() || !input->is_object()) return;
            if (input->value("audioStreamEnd", false)) ++c.streamEnds;
            auto audio = input->find("audio");
            if (audio != input->end() && audio->is_object()) {
                // Counted even when frames are not kept, since awaitAudio steps depend on it.
                // Decoding and storing are skipped in that case, which keeps long streams from
                // filling memory.
                ++c.audioFrames;
                if (!keepsFrames) return;
                auto bytes = unbase64(audio->value("data", std::string()));
                // Data that does not decode leaves this empty, but it is still stored, so `audio`
                // and `mimeTypes` keep matching positions. An odd last byte is dropped.
                std::vector<int16_t> samples;
                if (bytes)
                    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2)
                        samples.push_back(static_cast<int16_t>(static_cast<uint8_t>((*bytes)[i]) |
                                                               (static_cast<uint8_t>((*bytes)[i + 1]) << 8)));
                c.audio.push_back(std::move(samples));
                c.mimeTypes.push_back(audio->value("mimeType", std::string()));
            }
        });
        return true;
    }

    // Tests before reading, so frames that came in earlier count at once. The counts run over the
    // whole connection: awaiting 3 audio frames and later 5 waits for only two more. The lock is
    // released before the read, which may block.
    template <class Pred>
    bool readUntil(websocket::stream<tcp::socket>& ws, std::size_t index, Pred done) {
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (done(connections[index])) return true;
            }
            if (!readOne(ws, index)) return false;
        }
    }

    void serve(tcp::socket socket) {
        beast::error_code ec;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade request is read as plain HTTP first, so that its target can be checked and a
        // refusal can carry a normal 401 answer.
        http::read(socket, buffer, request, ec);
        if (ec) return;
        std::string target(request.target());
        std::string expected;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock, so a concurrent setToken() affects this handshake as a whole
            // or not at all.
            expected = token;
        }
        // Plain HTTP requests are refused the same way as a wrong token and also raise `rejected`.
        if (!websocket::is_upgrade(request) || queryItem(target, "access_token") != expected) {
            http::response<http::string_body> reply{http::status::unauthorized, request.version()};
            reply.set(http::field::content_type, "application/json");
            reply.body() = R"({"error":"bad token"})";
            reply.prepare_payload();
            // Counted before the answer: a client that has it may ask at once.
            {
                std::lock_guard lock(mutex);
                ++rejected;
            }
            changed.notify_all();
            http::write(socket, reply, ec);
            return;
        }
        // A streaming service sends each frame as it is written; with Nagle's algorithm a flood of small frames
        // stalls on the client's delayed acknowledgement (40 ms).
        socket.set_option(tcp::no_delay(true), ec);
        websocket::stream<tcp::socket> ws(std::move(socket));
        // Raises Beast's default limit to 64 MiB. A larger message fails the read, and readOne()
        // then marks the connection as ended.
        ws.read_message_max(64 * 1024 * 1024);
        // Takes the request already read, since its bytes are gone from the socket. The record and
        // script are assigned only after this succeeds, so a failed handshake uses up no queued
        // script.
        ws.accept(request, ec);
        if (ec) return;
        std::size_t index;
        LiveScript script;
        {
            // Index and script are taken under one lock, so queued scripts go to connections in
            // the order of their records.
            std::lock_guard lock(mutex);
            index = connections.size();
            connections.push_back({});
            connections.back().target = target;
            if (!queued.empty()) {
                script = std::move(queued.front());
                queued.pop_front();
            } else {
                // Copied, because the fallback serves further connections; a queued script is
                // moved out and used once.
                script = fallback;
            }
        }
        changed.notify_all();
        for (const auto& step : script) {
            switch (step.kind) {
            case LiveStep::Kind::awaitSetup:
                if (!readUntil(ws, index, [](const LiveConnection& c) { return c.setup.has_value(); })) return;
                break;
            case LiveStep::Kind::awaitAudio:
                if (!readUntil(ws, index, [&](const LiveConnection& c) { return c.audioFrames >= step.count; }))
                    return;
                break;
            case LiveStep::Kind::awaitStreamEnds:
                if (!readUntil(ws, index, [&](const LiveConnection& c) { return c.streamEnds >= step.count; }))
                    return;
                break;
            case LiveStep::Kind::sendText:
            case LiveStep::Kind::sendBinary:
                // Both kinds share one path, as only the frame type differs.
                ws.text(step.kind == LiveStep::Kind::sendText);
                ws.write(asio::buffer(step.payload), ec);
                if (ec) return;
                break;
            case LiveStep::Kind::stampedTexts:
                ws.text(true);
                // Each frame's text is the steady clock in nanoseconds, taken just before its
                // write. A reader using the same clock can subtract it to get the frame's travel
                // time.
                for (int i = 0; i < step.count && !ec; ++i) {
                    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch()).count();
                    std::string frame = R"({"serverContent":{"outputTranscription":{"text":")" + std::to_string(ns) + "\"}}}";
                    ws.write(asio::buffer(frame), ec);
                }
                if (ec) return;
                break;
            case LiveStep::Kind::pause:
                // Nothing is read meanwhile; `listen` is the step that waits and also records.
                std::this_thread::sleep_for(step.delay);
                break;
            case LiveStep::Kind::listen: {
                // A frame is read once its first bytes are in, so the read never waits past the pause for long.
                const auto until = std::chrono::steady_clock::now() + step.delay;
                while (std::chrono::steady_clock::now() < until) {
                    // Asked first because readOne() would block on a quiet connection and overrun
                    // the step. On a socket error this gives 0, so the step runs out its time and
                    // a later read notices the end.
                    if (ws.next_layer().available(ec) > 0) {
                        if (!readOne(ws, index)) return;
                    } else {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                break;
            }
            case LiveStep::Kind::close:
                ws.close(websocket::close_reason(static_cast<websocket::close_code>(step.code), step.reason), ec);
                // Reads on until readOne() fails, which is also what marks the record as ended.
                while (readOne(ws, index)) {
                }
                return;
            case LiveStep::Kind::drop:
                // Ends the TCP connection without a close frame, as a network failure would. No
                // read follows, so the record is marked here.
                ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
                ws.next_layer().close(ec);
                update(index, [](LiveConnection& c) { c.ended = true; });
                return;
            }
        }
        while (readOne(ws, index)) {
        }
    }
};

GeminiLiveStandIn::GeminiLiveStandIn(std::string token) : state_(std::make_shared<State>()) {
    state_->token = std::move(token);
    // Port 0 lets the system choose a free port, which is read back below for url().
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // The thread holds its own pointer to the state and never touches `this`.
    auto state = state_;
    state_->threads.emplace_back([state] {
        while (true) {
            beast::error_code ec;
            tcp::socket socket(state->io);
            state->acceptor.accept(socket, ec);
            // Taken before looking at `stopping`, so a new connection is either listed in time for
            // the destructor to wake it or dropped here.
            std::lock_guard lock(state->mutex);
            if (state->stopping) return;
            if (ec) continue;
            // Noted now because the socket object moves into the thread; the descriptor stays the
            // same through the move.
            int fd = socket.native_handle();
            state->sockets.push_back(fd);
            state->threads.emplace_back([state, fd, s = std::move(socket)]() mutable {
                state->serve(std::move(s));
                std::lock_guard done(state->mutex);
                std::erase(state->sockets, fd);
            });
        }
    });
}

GeminiLiveStandIn::~GeminiLiveStandIn() {
    std::list<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Wakes the blocked reads and the accept; the sockets close on their own threads.
        for (int fd : state_->sockets) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    }
    // Joins one thread at a time with the lock released, because a connection thread needs it to
    // finish. The accept thread is first in the list, and once it has ended no more can be added.
    // Waking the sockets does not shorten a scripted pause, so destruction can take as long as the
    // pauses still to run.
    for (;;) {
        std::thread t;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->threads.empty()) break;
            t = std::move(state_->threads.front());
            state_->threads.pop_front();
        }
        if (t.joinable()) t.join();
    }
}

std::string GeminiLiveStandIn::url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// Counts for handshakes checked from now on; connections already open are not affected.
void GeminiLiveStandIn::setToken(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->token = std::move(token);
}

void GeminiLiveStandIn::setKeepsFrames(bool keeps) {
    std::lock_guard lock(state_->mutex);
    state_->keepsFrames = keeps;
}

void GeminiLiveStandIn::enqueue(LiveScript script) {
    std::lock_guard lock(state_->mutex);
    state_->queued.push_back(std::move(script));
}

void GeminiLiveStandIn::setDefault(LiveScript script) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(script);
}

// Returns a copy, so the caller can inspect it while the connections go on recording.
std::vector<LiveConnection> GeminiLiveStandIn::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

int GeminiLiveStandIn::rejected() const {
    std::lock_guard lock(state_->mutex);
    return state_->rejected;
}

bool GeminiLiveStandIn::waitFor(const std::function<bool(const std::vector<LiveConnection>&)>& predicate,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate runs with the mutex held, so it must use only its argument: calling
    // connections() or another locking method from it would deadlock. It is tested before the
    // first wait, and after a timeout its last result is returned.
    return state_->changed.wait_for(lock, timeout, [&] { return predicate(state_->connections); });
}

}  // namespace ondrel::testing
