/*
 * Declares the client for chat, transcription, speech and connection checks, together with the
 * stream that hands out speech audio. Settings enter through replaceable function hooks that are
 * asked again when needed, and results such as the key state leave through Published members.
 * Requests share one scheduler, where acquire() grants a start and rateLimited() holds further
 * starts back. A SpeechStream shares its state with the coroutine that fills it, so reading and
 * producing can proceed separately. Create the client through create(), and call reconfigure()
 * once the hooks answer with new settings.
 */
#pragma once

#include "app/ai/ai_check.h"
#include "app/ai/ai_failure.h"
#include "app/ai/ai_provider.h"
#include "app/settings/timing.h"
#include "platform/net/http_client.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"

#include <nlohmann/json_fwd.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

// A forward declaration is enough for speech() to name it as a return type; the full class, which
// needs RivoZuvizo::Reference, follows below.
class SpeechStream;

// The one client of the configured OpenAI-compatible AI service. Lives on the main thread.
class RivoZuvizo : public std::enable_shared_from_this<RivoZuvizo> {
public:
    using Failure = AIFailure;
    using Date = platform::runtime::Date;
    using MonoTime = platform::runtime::MonoTime;
    template <class T>
    using Task = platform::runtime::Task<T>;

    // The numbers are the order of service: wake() compares them as integers and lets the lowest
    // go first.
    enum class Priority { speak = 0, translate = 1, notes = 2 };
    static std::string_view name(Priority p);
    static std::string name(const Failure& f) { return f.name(); }

    // The kind tells which other field has meaning. The factories leave unused fields at zero or
    // empty, so two states of the same kind compare equal unless their real content differs.
    struct KeyState {
        enum class Kind { ok, unreachable, none, unchecked, checking, invalid };
        Kind kind = Kind::none;
        double seconds = 0;   // ok
        std::string message;  // unreachable
        static KeyState ok(double s) { return {Kind::ok, s, {}}; }
        static KeyState unreachable(std::string m) { return {Kind::unreachable, 0, std::move(m)}; }
        static KeyState of(Kind k) { return {k, 0, {}}; }
        bool is(Kind k) const { return kind == k; }
        bool operator==(const KeyState&) const = default;
    };

    // Held in an optional that reconfigure() empties, so a result from the old settings is not
    // shown for the new ones.
    struct LastVoice {
        bool ok = false;
        Date at{};
        bool operator==(const LastVoice&) const = default;
    };

    struct Reference {
        std::string audio;  // "data:audio/wav;base64,..."
        std::string text;
    };

    struct Transcript {
        std::string text;
        std::optional<std::string> language;
    };

    struct ChatRequest {
        std::string content;      // system message
        std::string instruction;  // user message
        Priority priority = Priority::notes;
        bool json = false;
        int maxTokens = 800;
        double timeout = 30;
        std::optional<std::string> model;
        std::optional<std::string> audio;  // WAV bytes
        std::optional<std::string> role;
        bool patient = false;
        std::function<void(double)> onQueued;
    };

    // Uses the process-wide HTTP client unless another is given (tests).
    static std::shared_ptr<RivoZuvizo> create(platform::net::HttpClient* session = nullptr);
    // Public because make_shared has to reach it. Use create() instead, which also provides the
    // shared ownership that weak_from_this() relies on and picks up a legacy key.
    explicit RivoZuvizo(platform::net::HttpClient* session);
    // A copy would have its own queue and pause, and the two together could exceed the spacing the
    // provider asks for.
    RivoZuvizo(const RivoZuvizo&) = delete;
    RivoZuvizo& operator=(const RivoZuvizo&) = delete;

    // Published state.
    platform::runtime::Published<KeyState> keyState;
    platform::runtime::Published<std::optional<Date>> rateLimitedAt;
    platform::runtime::Published<AICheck> aiCheck;
    platform::runtime::Published<std::optional<LastVoice>> lastVoice;
    platform::runtime::Published<std::vector<std::string>> catalog;

    // Hooks the coordinator installs.
    std::function<AIConfig()> config = [] { return AIConfig::defaultConfig(); };
    std::function<Task<AICheck::ProxyHint>()> proxyHint;
    std::function<Task<bool>(Url)> localNetworkProbe;
    // Answering true makes hasKey() true without a stored key, while key() stays empty.
    std::function<bool()> relayAvailable = [] { return false; };
    // The relay's chat completion (system text, user text, output limit, JSON); chat never takes it while
    // relayAvailable() answers false.
    std::function<Task<std::string>(std::string system, std::string user, int maxTokens, bool json)> relayChat;
    // May be left empty; report() tests it before calling.
    std::function<void(const AICall&)> onCall;

    // Debug switches.
    std::optional<AICheck::Reason> simulateCheck;
    std::optional<double> simulateBalance;
    bool simulateLocalNetwork = false;
    std::optional<Failure> simulate;
    // While set, key() gives nothing and setKey() stores nothing, but removeKey() still deletes
    // the stored key.
    bool hideKey = false;

    // Random addition of a rate-limit pause, 0 to 0.5 s (replaceable in tests).
    std::function<double()> jitter;

    // The config hook must already answer with the new settings, because the provider and key are
    // read during this call.
    void reconfigure();

    // Key store (main thread).
    std::optional<std::string> key() const;
    // Broader than key().has_value(): it is also true when only the relay can serve requests.
    bool hasKey() const { return relayAvailable() || key().has_value(); }
    // Finishes only after the connection check that follows a save, so awaiting it can take as
    // long as that check.
    Task<void> setKey(std::string typed);
    void removeKey();

    // Requests.
    Task<AIResult<std::string>> chat(ChatRequest request);
    Task<AIResult<Transcript>> transcribe(std::string wav, std::optional<std::string> language, double timeout);
    Task<void> fetchCatalog();
    SpeechStream speech(std::string text, std::optional<std::string> voice = std::nullopt,
                        std::optional<Reference> reference = std::nullopt,
                        std::optional<std::string> language = std::nullopt);
    bool speaks() const;
    bool clones() const;

    // Connection check.
    Task<void> check();
    std::string serviceName() const;
    std::string serviceHost() const;
    void networkChanged();
    void recheckLocalNetwork();

    static const std::vector<std::string>& models();
    static std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file,
                                 std::string_view boundary);
    // The current time is passed in, so a header and a time fully determine the result.
    static std::optional<double> retryAfterSeconds(const std::optional<std::string>& header, Date now);
    static std::string pcm(std::string_view wav);
    static AICheck simulated(AICheck::Reason reason);

    // Scheduler (public for tests and the benchmark; callers inside the client use them as the Parts say).
    Task<int> acquire(Priority priority, std::optional<int> ticket);
    // Takes and returns seconds. An empty result means the wait would exceed 30 s, though a pause
    // of 30 s has been set even then.
    std::optional<double> rateLimited(double base, std::optional<double> retryAfter);
    std::optional<MonoTime> pausedUntil() const { return pausedUntil_; }
    std::optional<MonoTime> lastStart() const { return lastStart_; }
    // Seconds from the latest 429, or nothing if that reply had no usable header. A later success
    // does not clear it.
    std::optional<double> lastRetryAfter() const { return lastRetryAfter_; }
    // Note the number before awaiting and compare it afterwards to learn whether reconfigure() ran
    // in between.
    int settingsGeneration() const { return settingsGeneration_; }
    const std::optional<std::set<std::string>>& listed() const { return listed_; }
    bool noTemplateKwargs() const { return noTemplateKwargs_; }

    // Passive check, fed by chat.
    void observe(std::optional<Failure> failure, double seconds, bool audio, int generation);

private:
    friend class SpeechStream;
    // One suspended acquire() call. seq is its ticket, which breaks ties within a priority and is
    // also the value the promise resolves with.
    struct Waiting {
        Priority priority;
        int seq;
        platform::runtime::Promise<int> resume;
    };

    Task<AIResult<nlohmann::json>> post(std::string path, nlohmann::json body, std::string key, double timeout);
    Task<AIResult<nlohmann::json>> postChat(nlohmann::json body, std::string key, double timeout);
    Task<AIResult<std::string>> getData(std::string path, std::string key);
    // The last step of post() and getData(). An empty key sends no Authorization header.
    Task<AIResult<std::string>> send(platform::net::HttpRequest request, std::string key,
                                     std::optional<std::string> contentType);
    void pump();
    void wake();
    void syncKeyState();
    Task<void> finishCheck(AICheck check, AIConfig config, int generation);
    Task<AICheck::Hearing> checkHearing(AIConfig config, std::string key);
    Task<bool> localNetworkDenied(std::optional<Url> url);
    // check, config and key are references, which a coroutine does not copy into its frame, so the
    // caller must keep all three alive until the task ends.
    Task<void> runCheck(AICheck& check, const AIConfig& config, const std::string& key, MonoTime start);
    Task<void> observeProbes(AICheck previousCheck);
    void classifyInto(AICheck& check, const AIError& error, AICheck::StepID at);
    MonoTime now() const;
    Date date() const;
    platform::net::HttpClient& session() const;
    void report(AICall call) const;

    // Not owned: a client passed in must outlive this object, and null stands for the shared one.
    platform::net::HttpClient* session_;
    // Unset differs from an empty set; reconfigure() and removeKey() go back to unset.
    std::optional<std::set<std::string>> listed_;
    bool noTemplateKwargs_ = false;
    // Kept so that the next reconfigure() can cancel a check that is still waiting.
    platform::runtime::TaskHandle recheck_;
    int settingsGeneration_ = 0;
    int checkGeneration_ = 0;
    // The moment a start was granted, not when the request went out or finished; spacing counts
    // from here.
    std::optional<MonoTime> lastStart_;
    // In order of arrival, not sorted; wake() searches it for the next one to start.
    std::vector<Waiting> waiting_;
    // Incremented before use, so the first ticket is 1.
    int seq_ = 0;
    // True from the moment pump() sets a timer until wake() runs.
    bool pumping_ = false;
    // A time already past counts as no pause, so it need not be cleared when the pause ends.
    std::optional<MonoTime> pausedUntil_;
    std::optional<double> lastRetryAfter_;
};

// The audio of one speech request: PCM chunks in order, then a normal end or an error. Buffers without
// limit; destroying it (or cancel()) cancels the request.
class SpeechStream {
public:
    // Left incomplete here, which shared_ptr allows even where the stream is destroyed.
    struct State;
    SpeechStream() = default;
    explicit SpeechStream(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Moving leaves the source without state, so its destructor has no request to cancel.
    // Declaring the move also rules out copies, so each request keeps a single reader.
    SpeechStream(SpeechStream&&) noexcept = default;
    // Not defaulted, because the default would merely release the target's old state without
    // calling cancel().
    SpeechStream& operator=(SpeechStream&& other) noexcept;
    ~SpeechStream();

    // The next chunk, or nothing at the end (then error() tells whether it failed).
    platform::runtime::Task<std::optional<std::string>> next();
    const std::optional<AIError>& error() const;
    bool finished() const;
    void cancel();

private:
    friend class RivoZuvizo;
    // Static and given all its values by copy, so it does not depend on the SpeechStream object,
    // which may be moved while it runs. The weak pointer avoids keeping the client alive through
    // this parameter, while the shared state stays valid for as long as either side holds it.
    static platform::runtime::Task<void> run(std::weak_ptr<RivoZuvizo> client, std::shared_ptr<State> state,
                                             std::string text, std::optional<std::string> voice,
                                             std::optional<RivoZuvizo::Reference> reference,
                                             std::optional<std::string> language);
    // Null in a default-constructed or moved-from stream.
    std::shared_ptr<State> state_;
};

}  // namespace ondrel
