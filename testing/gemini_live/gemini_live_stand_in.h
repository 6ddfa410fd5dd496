#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::testing {

// One step of what the stand-in does on a connection after the WebSocket handshake.
struct LiveStep {
    enum class Kind { awaitSetup, awaitAudio, awaitStreamEnds, sendText, sendBinary, pause, listen, close, drop, stampedTexts };
    Kind kind = Kind::awaitSetup;
    std::string payload;             // sendText / sendBinary
    int count = 0;                   // awaitAudio: audio frames in all; awaitStreamEnds: end messages
    int code = 1000;                 // close
    std::string reason;              // close
    std::chrono::milliseconds delay{0};  // pause, listen

    static LiveStep make(Kind kind) {
        LiveStep step;
        step.kind = kind;
        return step;
    }
    static LiveStep awaitSetup() { return make(Kind::awaitSetup); }
    static LiveStep awaitAudio(int frames) { return counted(Kind::awaitAudio, frames); }
    static LiveStep awaitStreamEnds(int ends) { return counted(Kind::awaitStreamEnds, ends); }
    static LiveStep text(std::string json) { return carrying(Kind::sendText, std::move(json)); }
    static LiveStep binary(std::string json) { return carrying(Kind::sendBinary, std::move(json)); }
    static LiveStep pause(std::chrono::milliseconds d) {
        auto step = make(Kind::pause);
        step.delay = d;
        return step;
    }
    // A pause that reads (and keeps) what the client sends meanwhile.
    static LiveStep listen(std::chrono::milliseconds d) {
        auto step = pause(d);
        step.kind = Kind::listen;
        return step;
    }
    static LiveStep close(int code, std::string reason = {}) {
        auto step = make(Kind::close);
        step.code = code;
        step.reason = std::move(reason);
        return step;
    }
    // Ends the TCP connection without a close frame.
    static LiveStep drop() { return make(Kind::drop); }
    // `frames` output transcriptions whose text is the steady clock's nanoseconds at the moment of writing
    // (for delay measurements).
    static LiveStep stampedTexts(int frames) { return counted(Kind::stampedTexts, frames); }

private:
    static LiveStep counted(Kind kind, int count) {
        auto step = make(kind);
        step.count = count;
        return step;
    }
    static LiveStep carrying(Kind kind, std::string payload) {
        auto step = make(kind);
        step.payload = std::move(payload);
        return step;
    }
};
using LiveScript = std::vector<LiveStep>;

// Server messages in the live service's shapes.
namespace live {
std::string setupComplete();
std::string goAway();
std::string inputTranscription(const std::string& text, std::optional<bool> finished = std::nullopt);
std::string interimInputTranscription(const std::string& text);
std::string outputTranscription(const std::string& text, std::optional<bool> finished = std::nullopt);
std::string modelText(const std::string& text);
// 16-bit little-endian PCM of `samples` as an inline-data part; no mime type when `mime` is empty.
std::string modelAudio(const std::vector<int16_t>& samples, const std::string& mime = "audio/pcm;rate=24000");
std::string turnComplete();
std::string interrupted();
}  // namespace live

// What one connection brought.
struct LiveConnection {
    std::string target;               // request target, with the query
    std::optional<std::string> setup; // the first setup message as sent
    std::vector<std::vector<int16_t>> audio;  // decoded audio frames
    std::vector<std::string> mimeTypes;       // of each audio frame
    int audioFrames = 0;              // audio frames received, also those not kept
    int streamEnds = 0;
    std::vector<std::string> texts;   // every text frame received
    int binaryFrames = 0;
    std::optional<int> clientCloseCode;  // close code the client sent
    bool ended = false;
};

// A stand-in for the live speech service on a loopback WebSocket (127.0.0.1, ephemeral port). It admits
// connections whose query item "access_token" equals the token (others get 401), then plays a script:
// the next queued one, else the default (await the setup, answer setupComplete). Afterwards it keeps
// reading and recording until the client goes away.
class GeminiLiveStandIn {
public:
    explicit GeminiLiveStandIn(std::string token = "live-token");
    ~GeminiLiveStandIn();
    GeminiLiveStandIn(const GeminiLiveStandIn&) = delete;
    GeminiLiveStandIn& operator=(const GeminiLiveStandIn&) = delete;

    int port() const { return port_; }
    // "ws://127.0.0.1:<port>" + path.
    std::string url(const std::string& path = "/ws/live") const;

    void setToken(std::string token);
    // Off: the client's frames are counted but neither their texts nor their audio kept, so a long run's
    // stand-in does not grow with it.
    void setKeepsFrames(bool keeps);
    void enqueue(LiveScript script);
    void setDefault(LiveScript script);

    std::vector<LiveConnection> connections() const;
    int rejected() const;
    // Waits (real time) until the predicate over the connections holds.
    bool waitFor(const std::function<bool(const std::vector<LiveConnection>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

}  // namespace ondrel::testing
