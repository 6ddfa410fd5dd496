#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/audio/output_device.h"
#include "app/audio/pcm_player.h"
#include "app/listening/caption_tracker.h"
#include "app/interpreting/interpreter_feed.h"
#include "app/relay/gemini_live_leg.h"
#include "app/relay/relay_client.h"
#include "app/settings/timing.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"
#include "platform/text/unicode.h"

namespace ondrel {

class RoomMic;
class SystemAudioTap;
class VoiceMic;
class ZuziCaptionLeg;

// The live two-way interpreter of a meeting: one relay session, one leg per direction, capture of the
// machine's output and of the user's microphone, translated speech played, finished turns handed on as
// lines. One instance for the life of the process; main thread only.
class Interpreter : public std::enable_shared_from_this<Interpreter> {
public:
    using Date = platform::runtime::Date;
    using Direction = GeminiLiveLeg::Leg;
    using Feed = InterpreterFeed;

    struct Options {
        std::string myLanguage;
        std::string theirLanguage;
        bool remoteVoice = false;  // play the other side's translated speech
        bool speak = false;        // interpret the user's voice into the virtual microphone
        bool operator==(const Options&) const = default;
    };

    struct Phase {
        enum class Kind { idle, connecting, live, reconnecting, failed };
        Kind kind = Kind::idle;
        std::string message;  // failed only

        static Phase idle() { return {}; }
        static Phase connecting() { return {Kind::connecting, {}}; }
        static Phase live() { return {Kind::live, {}}; }
        static Phase reconnecting() { return {Kind::reconnecting, {}}; }
        static Phase failed(std::string message) { return {Kind::failed, std::move(message)}; }
        bool is(Kind k) const { return kind == k; }
        bool operator==(const Phase&) const = default;
    };

    struct LiveText {
        std::string src;
        std::string dst;
        // How many leading bytes of each text are those of the value published just before (0: none known),
        // so a follower of a growing turn copies only the rest.
        std::size_t srcKept = 0;
        std::size_t dstKept = 0;
        bool operator==(const LiveText& o) const { return src == o.src && dst == o.dst; }
    };

    // A finished turn or caption line.
    struct Line {
        std::string side;  // "them" or "me"
        std::string src;
        std::optional<std::string> dst;
        std::string srcLang;
        std::string dstLang;
        Date startedAt{};
        std::optional<std::string> captionID;  // "c<n>" for caption lines
        bool operator==(const Line&) const = default;
    };

    // The turn being built on one side.
    struct Turn {
        // Trimmed as they grow: the live text is published at every piece of a turn.
        platform::text::GrowingText src;
        platform::text::GrowingText dst;
        std::optional<Date> startedAt;

        void add(GeminiLiveLeg::TextKind kind, const std::string& text, Date now);
        bool isEmpty() const;
        // Brings `live` up to the trimmed texts. While `live` still holds what the last show() put there,
        // only the new bytes are appended: a turn of n pieces costs O(n) to show at every piece.
        void show(LiveText& live);
        // `live` was set to something else: the next show() writes it whole.
        void forget() { shownSrc = shownDst = {}; }

        // What show() last wrote of a text: the trimmed form's offset and size.
        struct Shown {
            std::size_t offset = std::string::npos;
            std::size_t size = 0;
        };
        Shown shownSrc, shownDst;
    };

    // The latency marks of one direction's turn.
    struct TurnClock {
        std::optional<Date> spokeFrom;
        std::optional<Date> spokeUntil;
        std::optional<Date> firstOut;
        std::optional<Date> lastOut;

        void spoke(Date at);
        void translated(Date at);
        std::optional<SentenceTiming> timing(const std::string& side, std::int64_t chars) const;
    };

    // A one-shot resumption of a waiting task; safe from any thread.
    class Once {
    public:
        explicit Once(platform::runtime::Promise<bool> waiting) : waiting_(std::move(waiting)) {}
        // Resumes the waiting task with `value` if it still waits; whether it did.
        bool resume(bool value);

    private:
        std::mutex lock_;
        std::optional<platform::runtime::Promise<bool>> waiting_;
    };

    static const std::vector<double> startRetryDelays;  // 1.0, 2.0
    static const std::vector<double> reconnectDelays;   // 0.5, 1, 2, 4, 8, 15
    static constexpr int kDropLimit = 6;
    static constexpr double kTurnQuiet = 2.5;
    static constexpr double kVoiceMicWait = 6.0;

    static std::shared_ptr<Interpreter> make(std::shared_ptr<RelayClient> relay, std::shared_ptr<VoiceMic> voiceMic);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Published state.
    platform::runtime::Published<Phase> phase{Phase::idle()};
    platform::runtime::Published<LiveText> liveThem{LiveText{}};
    platform::runtime::Published<LiveText> liveMe{LiveText{}};
    platform::runtime::Published<std::optional<std::string>> speakingRoute{std::nullopt};
    platform::runtime::Published<float> themLevel{0.0f};
    platform::runtime::Published<float> meLevel{0.0f};
    platform::runtime::Published<bool> micMuted{false};
    platform::runtime::Published<bool> micDenied{false};
    platform::runtime::Published<int> drops{0};

    // Hooks, installed by the coordinator; each may be absent.
    std::function<void(const Line&)> onLine;
    std::function<void(const std::string& captionID, const std::string& translation)> onLineTranslation;
    std::function<void()> onWords;
    std::function<void(const SentenceTiming&)> onTiming;
    std::function<bool()> talkHeld;
    std::function<std::optional<OutputDevice>()> micDevice = [] { return std::optional<OutputDevice>(); };
    // Whether the user lets this application record the microphone (the desktop grants it).
    std::function<platform::runtime::Task<bool>()> micAuthorized;
    // Readies the shared echo-cancelling microphone for an input and answers whether it is ready; the
    // voice microphone's own by default (tests slow it down).
    std::function<void(uint32_t input, std::function<void(bool)> ready)> prepareVoiceMic;

    // Connect attempts still to be failed as a lost network connection (the debug channel sets it).
    int debugFailConnects = 0;

    void start(Options options);
    void stop();
    bool isRunning() const;
    void setRemoteVoice(bool on);
    void reconnectAudio();
    // "tap <stats>; mic <stats>" and the caption transcriber's counters when that leg exists.
    std::string audioStats();
    // Sends an audio file to the user's leg as if the user had spoken it, after 3 s of silence.
    void debugSpeakFile(const std::filesystem::path& file);

    Feed& tapFeed() { return *tapFeed_; }
    Feed& micFeed() { return *micFeed_; }
    SystemAudioTap& tap() { return *tap_; }
    PCMPlayer& themPlayer() { return *themPlayer_; }
    PCMPlayer& mePlayer() { return *mePlayer_; }
    const std::optional<Options>& options() const { return options_; }
    int reconnects() const { return reconnects_; }
    bool audioRunning() const { return audioRunning_; }
    bool micAttached() const { return micAttached_; }
    bool plainMicOpen() const { return plainMic_ != nullptr; }
    const std::shared_ptr<GeminiLiveLeg>& themLeg() const { return them_; }
    const std::shared_ptr<GeminiLiveLeg>& meLeg() const { return me_; }
    const std::shared_ptr<ZuziCaptionLeg>& captionLeg() const { return zuziThem_; }
    const std::shared_ptr<CaptionTracker>& captions() const { return captions_; }
    bool transcriberRefused() const { return transcriberRefused_; }
    bool connectTroubled() const { return connectTrouble_.has_value(); }

    // 0 to 1: -60 dBFS and below show 0, full scale 1.
    static float meterLevel(std::span<const float> samples);
    // Whether a failure may pass by itself.
    static bool isTransient(std::exception_ptr error);
    // The microphone to use: the preferred one unless virtual, else the default input, else the first
    // physical one.
    std::optional<OutputDevice> physicalMic() const;

    // Entry points of the feeds and legs (public for tests).
    void fromThem(std::vector<float> samples, bool loud);
    void fromMe(std::vector<float> samples, bool loud);
    void transcript(Direction direction, GeminiLiveLeg::TextKind kind, const std::string& text);
    void flushTurn(Direction direction);
    void finalizeIdle(platform::runtime::MonoTime now);
    void caption(const CaptionTracker::Event& event);

private:
    Interpreter(std::shared_ptr<RelayClient> relay, std::shared_ptr<VoiceMic> voiceMic);
    void install();

    platform::runtime::Task<void> connect(bool first, int retry);
    platform::runtime::Task<void> connectOnce(bool first);
    void buildLegs(const RelayClient::TranslationPlan& plan);
    std::shared_ptr<GeminiLiveLeg> makeLeg(Direction direction, const RelayClient::TranslationPlan& plan,
                                           bool audio, bool captionLeg);
    std::shared_ptr<ZuziCaptionLeg> makeZuziLeg(const RelayClient::TranslationPlan::CaptionTranscriber& transcriber,
                                                const Options& options);
    std::shared_ptr<CaptionTracker> makeCaptions(const std::string& target);
    void closeLegs();
    void failSession(const std::string& message);
    void stopAudio();
    void scheduleReconnect();
    void legLost(const std::shared_ptr<GeminiLiveLeg>& leg);
    void transcriberDisabled();
    void restartLegs();
    void flushAll();

    platform::runtime::Task<void> startAudio(Options options);
    platform::runtime::Task<void> startMic();
    void stopMic();
    void restartTap();

    void recordLiveCaption();
    void recordCaption(int id, const std::string& src, const std::optional<std::string>& dst, Date startedAt);
    // A caption line in the other side's language, without translation.
    Line untranslatedCaption(const std::string& src, Date startedAt, int id) const;
    Line makeLine(const std::string& side, const std::string& src, const std::string& dst,
                  const std::string& srcLang, const std::string& dstLang, Date startedAt,
                  std::optional<std::string> captionID) const;
    TurnClock& clock(Direction direction);
    Date now() const;

    std::shared_ptr<RelayClient> relay_;
    std::shared_ptr<VoiceMic> voiceMic_;
    std::unique_ptr<SystemAudioTap> tap_;
    std::unique_ptr<PCMPlayer> themPlayer_;
    std::unique_ptr<PCMPlayer> mePlayer_;
    std::unique_ptr<Feed> tapFeed_;
    std::unique_ptr<Feed> micFeed_;

    std::optional<Options> options_;
    std::shared_ptr<GeminiLiveLeg> them_;
    std::shared_ptr<ZuziCaptionLeg> zuziThem_;
    std::shared_ptr<GeminiLiveLeg> me_;
    std::unique_ptr<RoomMic> plainMic_;
    bool micAttached_ = false;
    int reconnects_ = 0;
    platform::runtime::TaskHandle startTask_;
    platform::runtime::TaskHandle reconnectTask_;
    Turn themTurn_;
    Turn meTurn_;
    std::map<Direction, TurnClock> clocks_;
    std::map<Direction, platform::runtime::MonoTime> lastPiece_;
    platform::runtime::Timer idleTimer_;
    std::shared_ptr<CaptionTracker> captions_;
    struct CaptionLive {
        int id = 0;
        std::string src;
        Date startedAt{};
        bool recorded = false;
    };
    std::optional<CaptionLive> captionLive_;
    std::set<int> captionPending_;
    bool audioRunning_ = false;
    // A connect attempt in flight learns here that one of its legs went away (or the caption transcriber
    // was refused) before the session went live; the attempt then fails instead of going live.
    std::optional<std::string> connectTrouble_;
    // The relay refused its caption transcriber in this session: later plans skip it.
    bool transcriberRefused_ = false;
};

}  // namespace ondrel
