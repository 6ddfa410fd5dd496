#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/listening/speech_end_detector.h"
#include "app/relay/gemini_live_messages.h"
#include "platform/net/url.h"
#include "platform/net/websocket_client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

namespace ondrel {

// One direction of live interpretation over one live-service session. Lives on the main thread; never
// reconnects by itself: it reports a lost session once and leaves recovery to its owner.
class GeminiLiveLeg : public std::enable_shared_from_this<GeminiLiveLeg> {
public:
    enum class Leg { userToRemote, remoteToUser };
    static const char* rawValue(Leg leg);
    enum class TextKind { source, translation };

    struct Plan {
        Leg leg = Leg::remoteToUser;
        platform::net::Url wsURL;
        std::string model;
        std::string targetLanguageCode;
        std::string ephemeralToken;
        std::optional<platform::runtime::Date> expiresAt;
        bool wantsAudio = false;
        bool captions = false;
    };

    static std::shared_ptr<GeminiLiveLeg> make(Plan plan, platform::net::WebSocketOptions options = {});
    ~GeminiLiveLeg();

    // Hooks, set before connect(); all run on the main thread.
    std::function<void(TextKind, const std::string&, bool finished)> onTranscript;
    std::function<void(bool final, const std::string&)> onCaption;
    std::function<void(std::vector<float>)> onAudio;
    std::function<void()> onTurnComplete;
    std::function<void(const std::string& reason)> onLost;
    std::function<void(const std::string&)> onLog;

    // Opens the socket, sends the setup and waits until the server accepts it (15 s at most). Throws
    // GeminiError, or CancellationError when close() runs meanwhile. Once only; a failed leg is closed by
    // its owner.
    platform::runtime::Task<void> connect();
    // 16 kHz mono samples; sent in chunks of exactly 1600 once the setup is accepted.
    void push(std::span<const float> samples);
    void close();
    // Whether the server's speech is passed on (the owner switches it while the leg runs).
    void setWantsAudio(bool on) { wantsAudio_ = on; }
    bool wantsAudio() const { return wantsAudio_; }

    int sentChunks() const { return sentChunks_; }
    int streamEnds() const { return streamEnds_; }
    bool isClosed() const { return closed_; }
    const Plan& plan() const { return plan_; }

    // The plan's address with the token added as the query item "access_token".
    static std::string connectionURL(const Plan& plan);

private:
    GeminiLiveLeg(Plan plan, platform::net::WebSocketOptions options);
    void log(const std::string& message);
    void send(std::string json);
    void handle(gemini::ServerMessage message);
    void socketClosed(int code, const std::string& reason);
    void reportLost(const std::string& reason);
    void scheduleExpiry();
    std::optional<platform::runtime::Promise<void>> takeEstablish();

    Plan plan_;
    bool wantsAudio_;
    platform::net::WebSocketOptions options_;
    platform::net::Executor home_;  // where the hooks run
    std::unique_ptr<platform::net::WebSocketClient> task_;
    bool setupDone_ = false;
    bool closed_ = false;
    bool lostReported_ = false;
    bool connectCalled_ = false;
    std::vector<float> pending_;
    platform::runtime::Timer expiryTimer_;
    platform::runtime::Timer limitTimer_;
    std::optional<platform::runtime::Promise<void>> establish_;
    int sentChunks_ = 0;
    int streamEnds_ = 0;
    SpeechEndDetector speechEnd_;
    std::optional<std::string> lastMime_;
};

}  // namespace ondrel
