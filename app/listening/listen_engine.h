#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ai/ai_provider.h"
#include "app/audio/audio_router.h"
#include "app/audio/echo_gate.h"
#include "app/audio/output_device.h"
#include "app/audio/system_audio_tap.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/listening/heard_text.h"
#include "app/listening/language_detector.h"
#include "app/listening/record_refiner.h"
#include "app/settings/language.h"
#include "app/settings/timing.h"
#include "platform/net/path_monitor.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

namespace ondrel {

class AppSettings;
class VoiceMic;
class RoomMic;
class EchoCancelledRoomMic;
struct CloudHeard;

// One finished line of a listening engine.
struct Segment {
    int id = 0;
    std::string text;
    std::string sourceCode;  // the piece's language, else the active language's code, else "auto"
    std::optional<std::string> translation;
    // 16 kHz mono samples of the line; only on the copies for the record, never in `segments`.
    std::optional<std::vector<float>> voiceSamples;
    double start = 0;  // seconds on the recogniser's audio clock (the router's fed clock)
    double end = 0;
    int clock = 0;       // the recognition generation whose clock `start` and `end` belong to
    bool cut = false;    // ended by a forced settle at a pause, a quiet stretch or a stall
    bool split = false;  // a text cut was pending when it arrived
    bool refining = false;
};

// What keeps a language's on-device speech model from being used.
struct ModelProblem {
    struct Cause {
        enum class Kind { dictation, other, offline, disk, limit };
        Kind kind = Kind::other;
        std::optional<std::string> message;
        bool operator==(const Cause&) const = default;
    };
    Lang lang;
    Cause cause;
    bool picked = false;  // only a picked problem blocks listening
    bool operator==(const ModelProblem&) const = default;
};

// The live listening pipeline of one audio side: capture source, router, recogniser, drafts and finished
// lines, sentence cutting, translation and spoken-language detection, reported through hooks. The running
// system never starts one; both engines live for the process and answer the coordinator's idle calls.
// Main thread only; held by shared_ptr (callbacks hold it weakly).
class ListenEngine : public std::enable_shared_from_this<ListenEngine> {
public:
    enum class Role { main, room };
    using Date = platform::runtime::Date;
    using Kind = TranslationService::Kind;
    enum class MicAccess { notDetermined, denied, restricted, authorized };

    // Starts the network path monitor on the queue "ondrel.network".
    static std::shared_ptr<ListenEngine> create(AppSettings& settings, Role role,
                                                std::shared_ptr<platform::net::PathSource> path =
                                                    platform::net::systemPathSource());
    ~ListenEngine();
    ListenEngine(const ListenEngine&) = delete;
    ListenEngine& operator=(const ListenEngine&) = delete;

    const Role role;

    // Hooks the coordinator installs; each is skipped when absent.
    std::function<void(const std::string& source, const std::string& translation)> onSubtitle;
    std::function<void(const std::string&)> onStatus;
    std::function<void()> onStateChange;
    std::function<void(const Segment&, double duration)> onFinal;
    std::function<void(int id, const std::string&)> onTranslated;
    std::function<void(int id, const std::string&)> onRefined;
    std::function<void(const SentenceTiming&)> onTiming;
    std::function<void()> onWords;
    std::function<std::optional<OutputDevice>()> roomDevice;
    std::function<bool()> translationOff = [] { return false; };
    std::shared_ptr<TranslationService> translator;
    std::shared_ptr<VoiceMic> voiceMic;
    bool echoCancelled = true;

    // The platform's microphone authorisation (Linux grants it) and the asking for it.
    std::function<MicAccess()> microphoneAccess = [] { return MicAccess::authorized; };
    std::function<void(std::function<void(bool granted)>)> requestMicrophoneAccess = [](auto answer) { answer(true); };
    // The system's preferred languages.
    std::function<std::vector<std::string>()> systemLanguages;
    // The per-language step of detection (none in the running system).
    LanguageDetector::Step detectionStep;

    AppSettings& settings;
    AudioRouter& router() { return *router_; }
    const std::shared_ptr<EchoGate> echoGate;

    // ---- state (read by the coordinator, the debug channel and tests) ----
    bool roomMicSilent = false;
    bool isRunning = false;
    std::string statusText;
    std::optional<Lang> activeLang;
    bool languageConfirmed = false;
    bool detecting = false;
    std::vector<Lang> candidates;
    std::set<std::string> installedLocales;
    std::optional<Lang> fetchingModel;
    std::set<std::string> fetchFailed;
    std::optional<std::set<std::string>> simulatedModels;
    std::optional<std::vector<std::string>> simulatedSystemLanguages;
    double simulatedFetchDelay = 0;
    std::optional<std::string> simulatedModelFailure;
    std::optional<ModelProblem> modelProblem;
    struct Download {
        Lang lang;
        Date since;
    };
    std::map<std::string, Download> downloads;
    bool cloudListening = false;
    struct Replaced {
        std::optional<Lang> lang;
        bool confirmed = false;
    };
    std::optional<Replaced> cloudReplaced;
    std::optional<Lang> cloudAwaiting;
    std::optional<Lang> cloudLang;
    int cloudFailures = 0;
    struct Via {
        std::optional<AIProvider::Kind> provider;
        bool server = false;
    };
    std::optional<Via> cloudVia;
    bool serverFellBack = false;
    struct Back {
        std::string name;
        Date at;
    };
    std::optional<Back> cloudBack;
    bool realOnline = true;
    std::optional<Date> firstHeardAt;
    bool askShown = false;
    bool roomMuted = false;
    Date startedAt;
    std::optional<RecordRefiner> refiner;
    int refinerGen = 0;
    int generation;
    std::optional<Lang> pendingSwitch;
    bool needsDetection = true;
    double nextPeriodicDetection = 30;
    Date lastForeignCheck{};
    Date lastDetectionAt{};
    int ambiguousDetections = 0;
    struct Held {
        Segment seg;
        Date at;
        double duration = 0;
    };
    std::vector<Held> unconfirmed;
    bool mismatch = false;
    int unsureStreak = 0, sureStreak = 0, failureStreak = 0;
    std::vector<Segment> segments;
    int nextSegmentID;
    std::set<int> joinedAway;
    std::string volatileText, volatileTranslation, lastVolatileSent;
    bool volatileInFlight = false;
    int volatileEpoch = 0;
    int ticks = 0;
    Date volatileStartedAt, volatileChangedAt;
    double volatileStartClock = 0;
    bool cutting = false, cutAsked = false;
    std::string lastCut;
    double lastCutThrough = 0;
    struct SentenceEnd {
        std::string head;
        double end = 0;
    };
    std::optional<SentenceEnd> volatileSentence;
    std::optional<std::string> sentenceCutHead;
    struct SeenBoundary {
        int at = 0;
        HeardText::Boundary kind = HeardText::Boundary::word;
        double end = 0;
    };
    std::vector<SeenBoundary> seenBoundaries;
    struct Split {
        int near = 0;
        HeardText::Boundary kind = HeardText::Boundary::word;
    };
    std::optional<Split> pendingSplit;
    Date cutAskedAt{};
    struct Carry {
        std::string text;
        double start = 0;
    };
    std::optional<Carry> carry;
    struct FinalTiming {
        Date at;
        std::optional<double> recognize;
    };
    std::map<int, FinalTiming> finalTiming;
    bool heardSpeech = false;
    std::shared_ptr<RecognitionStream> recognizer;

    // ---- lifecycle and audio ----
    void start();
    void stop();
    void reconnectAudio();
    void listenSourceChanged();
    void setRoomMuted(bool muted);
    void sourceModeChanged();
    bool recordable() const;
    bool hearsEchoCancelled() const;
    std::optional<std::string> roomMicUID() const;
    const std::optional<bool>& simulatedOnline() const { return simulatedOnline_; }
    void setSimulatedOnline(std::optional<bool> online);
    AudioSource* audioTap() const { return audioTap_.get(); }

    // ---- cloud hearing and service state ----
    void startCloud();
    platform::runtime::Task<void> switchTranscriber(Lang lang, double replaySeconds);
    std::optional<std::string> cloudService() const;
    bool offersCloud() const;
    std::optional<std::string> cloudHint() const;
    void aiServiceChanged();
    void resetCloud();
    void cloudModelArrived();
    // One piece's hearing, as the cloud stream asks for it (WAV bytes, seconds); `generation` is the one the
    // stream was made under.
    platform::runtime::Task<std::optional<CloudHeard>> hear(std::string wav, double seconds, int generation);

    // ---- speech-model status ----
    platform::runtime::Task<void> refreshInstalledLocales();
    struct Downloading {
        Lang lang;
        Date since;
        bool background = false;
    };
    std::optional<Downloading> downloading() const;
    bool blockedByModel() const;
    void retryModel();

    // ---- results and subtitles ----
    void handle(const Recognition::Piece& piece, int generation);
    void renderSubtitles();
    std::string shownDraft() const;
    void flushCarry();
    void flushUnconfirmed();
    void cloudHeard(const std::string& language);
    void join(int id, int into, const std::string& text);
    bool serverHears() const;

    // ---- sentence cutting and the tick ----
    void startTickTimer();
    void tick();
    void maybeCutSentence();
    struct BoundaryCut {
        int at = 0;
        HeardText::Boundary kind = HeardText::Boundary::word;
        double end = 0;
    };
    std::optional<BoundaryCut> boundaryCut(double fed, double held) const;
    void noteBoundaries(double end);
    void checkForeignLetters(const std::string& text);

    // ---- translation ----
    platform::runtime::Task<std::optional<std::string>> translate(std::string text, std::optional<std::string> source,
                                                                  std::optional<std::string> target, Kind kind,
                                                                  std::shared_ptr<TranslateTrace> trace);
    void translateSegment(int id, int retry, std::optional<Segment> again);
    void translateVolatile();
    void retranslateVisible();

    // ---- spoken language ----
    void pickLanguage(const Lang& lang);
    std::string languageSummary() const;
    bool asksLanguage() const;
    std::vector<Lang> askChoices() const;
    bool identifyingLanguage() const;
    void maybeDetectLanguage();
    void runDetection(std::vector<PCMBufferPtr> buffers);
    void applyDetection(const std::vector<LanguageDetector::Candidate>& ranking);

    // Internal steps the Parts call each other through.
    void setStatus(const std::string& text);
    bool startTap();
    bool startRoomMic();
    void roomMicDenied();
    void echoCancellationFailed(EchoCancelledRoomMic* mic);
    void networkChanged();
    // "翻译暂不可用" on the subtitle while nothing on screen is translated.
    void unavailableNotice();

private:
    ListenEngine(AppSettings& settings, Role role);
    Date now() const;
    double since(Date then) const;
    void holdAudio();
    std::vector<std::string> preferredLanguages() const;
    std::optional<std::string> activeCode() const;
    std::string separator() const;
    void dropRecognizer();
    void clearLines();
    void makeCut(const std::string& reason, double through, double age, double fed,
                 std::optional<BoundaryCut> boundary);
    void lastDetected(const std::string& locale);
    void switchTo(const Lang& lang, double replay);

    std::unique_ptr<AudioRouter> router_;
    std::unique_ptr<platform::net::PathMonitor> pathMonitor_;
    std::optional<bool> simulatedOnline_;
    std::shared_ptr<AudioSource> audioTap_;
    platform::runtime::TaskHandle resultsTask_;
    platform::runtime::Timer tickTimer_;
};

}  // namespace ondrel
