/*
 * Translates a conversation live in both directions: system audio is the other side, the
 * microphone is the user. Captured samples pass through a feed to a network leg per direction; the
 * legs send back text and audio, which become live text, finished lines, caption updates and
 * playback. start() launches connect(), which asks the relay for a plan, builds and joins the
 * legs, starts the audio and only then goes live. A leg lost while live is replaced after a
 * growing delay, with the audio left running. Coroutines can be overtaken by stop() at any
 * suspension, so they check for cancellation and for options_ after waiting. Callbacks hold the
 * interpreter weakly, while its running tasks hold it strongly.
 */
#include "app/interpreting/interpreter.h"

#include <cmath>

#include "app/audio/audio_devices.h"
#include "app/audio/device_player_output.h"
#include "app/audio/room_mic.h"
#include "app/audio/system_audio_tap.h"
#include "app/audio/voice_mic.h"
#include "app/listening/heard_text.h"
#include "app/relay/gemini_spike.h"
#include "app/relay/relay_errors.h"
#include "app/relay/zuzi_caption_leg.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace {

namespace rt = platform::runtime;
namespace text = platform::text;
using std::chrono::duration_cast;

// stopMic() detaches by this same key, so attach and detach must both use it.
constexpr const char* kConsumer = "interpreter";
constexpr const char* kGaveUp = "翻译连接一直断开，请检查网络后再开始";

rt::Duration seconds(double s) { return duration_cast<rt::Duration>(std::chrono::duration<double>(s)); }

// Rethrows to get at the message. A null pointer, or something thrown that is not a
// std::exception, gives "unknown error".
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Errors that waiting cannot cure: not signed in, or the service unavailable. connect() ends the
// session on these even during a reconnect.
bool isFinal(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const RelayError& e) {
        return e.kind() == RelayError::Kind::notSignedIn || e.kind() == RelayError::Kind::unavailable;
    } catch (...) {
    }
    return false;
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A connect attempt undone by one of its own legs before the session went live.
struct LegTrouble : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A player or the capture that did not start.
struct AudioStartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both the first delivery of a caption and its later translation build the id here, which is how
// the receiver matches the two.
std::string captionID(int id) { return "c" + std::to_string(id); }

const char* sideOf(Interpreter::Direction d) { return d == Interpreter::Direction::remoteToUser ? "them" : "me"; }

}  // namespace

// Indexed by the retry number in connect(), whose limit of 2 matches the two entries: a start
// makes at most three attempts, waiting 1 s and then 2 s between them.
const std::vector<double> Interpreter::startRetryDelays{1.0, 2.0};
// Indexed by reconnects_ - 1, so kDropLimit must not exceed the six entries here.
const std::vector<double> Interpreter::reconnectDelays{0.5, 1, 2, 4, 8, 15};

// ---- small types ---------------------------------------------------------------------------------------

void Interpreter::Turn::add(GeminiLiveLeg::TextKind kind, const std::string& piece, Date at) {
    // The first piece of either kind fixes the start; later pieces leave it alone, so a line is
    // dated from when it began.
    if (!startedAt) startedAt = at;
    (kind == GeminiLiveLeg::TextKind::translation ? dst : src) += piece;
}

bool Interpreter::Turn::isEmpty() const { return src.trimmed().empty() && dst.trimmed().empty(); }

namespace {

// Brings `out` up to date with the trimmed text, appending only the new tail when it can. If
// "Hello" is shown and the text is now "Hello you", kept becomes 5 and only " you" is added. When
// the trim offset moved, the text got shorter, or `out` no longer has the size recorded last time,
// the whole text is copied and kept is 0.
void follow(std::string& out, std::size_t& kept, const text::GrowingText& text, Interpreter::Turn::Shown& shown) {
    auto now = text.trimmed();
    if (shown.offset == text.trimmedOffset() && out.size() == shown.size && now.size() >= shown.size) {
        kept = out.size();
        out.append(now.substr(shown.size));
    } else {
        kept = 0;
        out.assign(now);
    }
    shown = {text.trimmedOffset(), now.size()};
}

}  // namespace

void Interpreter::Turn::show(LiveText& live) {
    follow(live.src, live.srcKept, src, shownSrc);
    follow(live.dst, live.dstKept, dst, shownDst);
}

// The first loud chunk sets the start and each further one moves the end, so pauses inside a turn
// do not restart it.
void Interpreter::TurnClock::spoke(Date at) {
    if (!spokeFrom) spokeFrom = at;
    spokeUntil = at;
}

// Output that arrives before any speech was noted is ignored, since there is no start to measure
// it from.
void Interpreter::TurnClock::translated(Date at) {
    if (!spokeFrom) return;
    if (!firstOut) firstOut = at;
    lastOut = at;
}

// Gives nothing unless both speech and output were seen. With speech from 10.0 to 13.0 s and
// output from 11.5 to 14.2 s, firstAudio is 1.5 and translate is 1.2. Both are clamped at 0,
// because output can end before the speaker does.
std::optional<SentenceTiming> Interpreter::TurnClock::timing(const std::string& side, std::int64_t chars) const {
    if (!spokeFrom || !spokeUntil || !firstOut || !lastOut) return std::nullopt;
    auto secs = [](Date from, Date to) { return std::max(0.0, std::chrono::duration<double>(to - from).count()); };
    SentenceTiming t;
    t.id = SentenceTiming::newID();
    t.at = *lastOut;
    t.side = side;
    t.chars = chars;
    t.queue = 0;
    t.translate = secs(*spokeUntil, *lastOut);
    t.failed = 0;
    t.via = "live";
    t.firstAudio = secs(*spokeFrom, *firstOut);
    return t;
}

// Only the first caller finds the promise and gets true; later ones get false. The promise is
// taken out under the lock but resolved after it is released, so whatever the resolution runs
// cannot block on this lock.
bool Interpreter::Once::resume(bool value) {
    std::optional<rt::Promise<bool>> taken;
    {
        std::lock_guard lock(lock_);
        taken.swap(waiting_);
    }
    if (!taken) return false;
    taken->resolve(value);
    return true;
}

// Maps the RMS level from -60..0 dB onto 0..1. An RMS of 0.1 is -20 dB, so (-20 + 60) / 60 gives
// about 0.67.
float Interpreter::meterLevel(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    double mean = sum / static_cast<double>(samples.size());
    // Written as a negation so that NaN also returns 0; a zero mean would otherwise send the
    // logarithm to minus infinity.
    if (!(mean > 0)) return 0;
    double level = (20 * std::log10(std::sqrt(mean)) + 60) / 60;
    return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

// Decides whether the first connect may be tried again. Anything not listed, such as an audio
// device that would not start, counts as lasting.
bool Interpreter::isTransient(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const RelayError& e) {
        return e.kind() == RelayError::Kind::server;
    } catch (const GeminiError&) {
        return true;
    } catch (const TransportError& e) {
        return e.transient();
    } catch (const LegTrouble&) {
        return true;
    } catch (...) {
    }
    return false;
}

// ---- creation ------------------------------------------------------------------------------------------

std::shared_ptr<Interpreter> Interpreter::make(std::shared_ptr<RelayClient> relay, std::shared_ptr<VoiceMic> voiceMic) {
    // install() needs weak_from_this(), which works only once a shared_ptr owns the object, so it
    // cannot run inside the constructor.
    std::shared_ptr<Interpreter> made(new Interpreter(std::move(relay), std::move(voiceMic)));
    made->install();
    return made;
}

Interpreter::Interpreter(std::shared_ptr<RelayClient> relay, std::shared_ptr<VoiceMic> voiceMic)
    : relay_(std::move(relay)),
      voiceMic_(std::move(voiceMic)),
      tap_(std::make_unique<SystemAudioTap>()),
      themPlayer_(std::make_unique<PCMPlayer>([] { return std::make_unique<DevicePlayerOutput>(); })),
      mePlayer_(std::make_unique<PCMPlayer>([] { return std::make_unique<DevicePlayerOutput>(); })),
      tapFeed_(std::make_unique<Feed>()),
      micFeed_(std::make_unique<Feed>()) {
    // Only the microphone feed gets these two settings; the tap feed keeps its defaults.
    micFeed_->gate = 0.01f;
    micFeed_->quietTail = 1.0;
    // Captures the microphone itself and not `this`, so the function does not depend on the
    // interpreter's lifetime.
    prepareVoiceMic = [mic = voiceMic_](uint32_t input, std::function<void(bool)> ready) {
        mic->prepare(input, std::move(ready));
    };
}

// The audio sources stop before the feeds are drained, because their callbacks hold raw pointers
// to those feeds.
Interpreter::~Interpreter() {
    idleTimer_.cancel();
    startTask_.cancel();
    reconnectTask_.cancel();
    closeLegs();
    tap_->stop();
    stopMic();
    tapFeed_->drain();
    micFeed_->drain();
}

// The feeds take buffers straight from the audio sources and hand on samples through `deliver`.
// Weak pointers are used since the interpreter owns the tap and the feeds; strong ones would form
// a cycle and it would never be destroyed.
void Interpreter::install() {
    std::weak_ptr<Interpreter> weak = weak_from_this();
    Feed* feed = tapFeed_.get();
    tap_->onAudio = [feed](PCMBufferPtr buffer) { feed->take(buffer); };
    tap_->onRateChange = [weak] {
        auto self = weak.lock();
        if (self && self->audioRunning_) self->restartTap();
    };
    tapFeed_->deliver = [weak](std::vector<float> samples, bool loud) {
        if (auto self = weak.lock()) self->fromThem(std::move(samples), loud);
    };
    micFeed_->deliver = [weak](std::vector<float> samples, bool loud) {
        if (auto self = weak.lock()) self->fromMe(std::move(samples), loud);
    };
}

Interpreter::Date Interpreter::now() const { return rt::RunLoop::main().date(); }

// Creates an empty clock when the direction has none, so callers need no check. flushTurn() and
// recordCaption() use find() instead, to avoid creating one.
Interpreter::TurnClock& Interpreter::clock(Direction direction) { return clocks_[direction]; }

bool Interpreter::isRunning() const {
    auto k = phase.peek().kind;
    return k == Phase::Kind::connecting || k == Phase::Kind::live || k == Phase::Kind::reconnecting;
}

// ---- start and stop ------------------------------------------------------------------------------------

void Interpreter::start(Options options) {
    // A call during a session is ignored. From idle or failed, everything a previous session left
    // behind is cleared below before the connect task starts.
    if (isRunning()) return;
    options_ = std::move(options);
    reconnects_ = 0;
    drops.set(0);
    clocks_.clear();
    lastPiece_.clear();
    phase.set(Phase::connecting());
    themTurn_ = {};
    meTurn_ = {};
    liveThem.set({});
    liveMe.set({});
    if (captions_) captions_->close();
    captions_.reset();
    captionLive_.reset();
    captionPending_.clear();
    transcriberRefused_ = false;
    connectTrouble_.reset();
    auto self = shared_from_this();
    startTask_ = rt::spawn([self]() -> rt::Task<void> { co_await self->connect(true, 0); });
    std::weak_ptr<Interpreter> weak = self;
    // Closes turns that have gone quiet without the service announcing their end; it looks every
    // 300 ms.
    idleTimer_ = rt::Timer::every(duration_cast<rt::Duration>(std::chrono::milliseconds(300)), [weak] {
        if (auto s = weak.lock()) s->finalizeIdle(rt::RunLoop::main().now());
    });
}

// The order matters. Open turns and the live caption are delivered first because that needs
// options_, which is therefore cleared near the end. captionPending_ is emptied after
// recordLiveCaption(), which may have added to it.
void Interpreter::stop() {
    idleTimer_.cancel();
    lastPiece_.clear();
    startTask_.cancel();
    reconnectTask_.cancel();
    flushTurn(Direction::remoteToUser);
    flushTurn(Direction::userToRemote);
    recordLiveCaption();
    if (captions_) captions_->close();
    captions_.reset();
    captionPending_.clear();
    closeLegs();
    stopAudio();
    phase.set(Phase::idle());
    options_.reset();
    micMuted.set(false);
}

void Interpreter::stopAudio() {
    tap_->stop();
    themPlayer_->stop();
    mePlayer_->stop();
    stopMic();
    audioRunning_ = false;
}

// A failure is only logged: the session goes on, without the other side's sound.
void Interpreter::restartTap() {
    tap_->stop();
    if (auto error = tap_->start()) debugLog("interpreter: tap restart failed: " + error->message);
}

// ---- connecting ----------------------------------------------------------------------------------------

rt::Task<void> Interpreter::connect(bool first, int retry) {
    auto keep = shared_from_this();
    // Only a first connect goes round this loop. A failed reconnect leaves through
    // scheduleReconnect(), which starts a new task, so `retry` has no effect there.
    for (;;) {
        if (!options_) co_return;
        std::exception_ptr error;
        try {
            co_await connectOnce(first);
            co_return;
        } catch (...) {
            // Kept for use after the handler, since a coroutine may not co_await inside a catch
            // block and the retry below has to sleep.
            error = std::current_exception();
        }
        // Called off by stop(), which has closed this attempt's legs already; a session started since
        // then owns the legs now.
        if (rt::isCancelled()) co_return;
        closeLegs();
        if (isCancellation(error)) co_return;
        debugLog("interpreter: connect failed: " + describe(error));
        bool final = isFinal(error);
        if (first) {
            // A start is stricter than a reconnect: it repeats only for errors known to be
            // passing, while a reconnect repeats for all that are not final.
            if (retry < 2 && !final && isTransient(error)) {
                double delay = startRetryDelays[static_cast<std::size_t>(retry)];
                debugLog(text::cFormat("interpreter: start trying again in %.1f s (try %d)", delay, retry + 1));
                if (!co_await rt::sleepFor(seconds(delay))) co_return;
                ++retry;
                continue;
            }
        } else if (!final) {
            scheduleReconnect();
            co_return;
        }
        failSession(describe(error));
        co_return;
    }
}

// One attempt from plan to live; every failure is thrown for connect() to sort out. It does not
// clean up after itself, so connect() closes whatever legs it had built.
rt::Task<void> Interpreter::connectOnce(bool first) {
    if (!options_) co_return;
    // Makes the next connects fail with a transient error, one for each count.
    if (debugFailConnects > 0) {
        --debugFailConnects;
        throw TransportError("The network connection was lost.", true);
    }
    connectTrouble_.reset();
    // A copy, because stop() may clear options_ while this coroutine is suspended.
    auto options = *options_;
    auto plan = co_await relay_->createTranslationSession(options.myLanguage, options.theirLanguage);
    // The session may have been stopped during the request; building legs now would leave them
    // open with nobody to close them.
    if (rt::isCancelled() || !options_) throw CancellationError();
    buildLegs(plan);

    std::vector<std::shared_ptr<GeminiLiveLeg>> legs;
    for (const auto& leg : {them_, me_})
        if (leg) legs.push_back(leg);
    if (!legs.empty()) {
        struct Join {
            std::size_t left;
            std::exception_ptr first;
            rt::Promise<void> done;
        };
        auto [done, finished] = rt::makePromise<void>();
        auto join = std::make_shared<Join>(Join{legs.size(), nullptr, done});
        // The legs connect side by side. Each one counts down whether it succeeds or throws, so
        // the wait ends only when all have settled and no attempt is left running behind a
        // failure. If both fail, the first error is the one reported.
        for (const auto& leg : legs) {
            rt::spawn([leg, join]() -> rt::Task<void> {
                try {
                    co_await leg->connect();
                } catch (...) {
                    if (!join->first) join->first = std::current_exception();
                }
                if (--join->left == 0) join->done.resolve();
            });
        }
        co_await finished;
        if (join->first) std::rethrow_exception(join->first);
    }
    if (rt::isCancelled() || !options_) throw CancellationError();
    // A leg can connect and then be lost before the phase is live. legLost() and
    // transcriberDisabled() leave a note in that case, and it is turned into a failure here and
    // again after the audio has started.
    if (connectTrouble_) throw LegTrouble(*connectTrouble_);
    // On a reconnect the audio is normally still running and is left alone. It is started again
    // only if an earlier attempt did not get that far.
    if (first || !audioRunning_) co_await startAudio(options);
    if (rt::isCancelled() || !options_) throw CancellationError();
    if (connectTrouble_) throw LegTrouble(*connectTrouble_);

    phase.set(Phase::live());
    // Reaching live clears the count, so the limit applies to failures in a row and not to the
    // whole session.
    reconnects_ = 0;
    std::string line = "interpreter: live (" + options.theirLanguage + " \u2192 " + options.myLanguage + ", speak " +
                       (options.speak ? "true" : "false") + ", voice " + (options.remoteVoice ? "true" : "false");
    if (zuziThem_ && plan.captionTranscriber) line += ", captions by " + plan.captionTranscriber->model;
    debugLog(line + ")");
}

// Picks how the other side is handled. With their voice on, it is a live leg with audio. With it
// off, the plan's caption transcriber comes first unless it has refused, then a live leg on the
// caption model, then an ordinary live leg without audio. The user's own leg exists only when
// speaking is on, and always has audio.
void Interpreter::buildLegs(const RelayClient::TranslationPlan& plan) {
    const auto& options = *options_;
    bool useTranscriber = !options.remoteVoice && plan.captionTranscriber && !transcriberRefused_;
    bool captionLeg = !options.remoteVoice && !useTranscriber && plan.captionModel.has_value();
    // An existing tracker is kept, so captions carry on through a reconnect; only start() and
    // stop() drop it.
    if ((useTranscriber || captionLeg) && !captions_) captions_ = makeCaptions(options.myLanguage);
    if (useTranscriber) {
        zuziThem_ = makeZuziLeg(*plan.captionTranscriber, options);
    } else {
        them_ = makeLeg(Direction::remoteToUser, plan, options.remoteVoice, captionLeg);
    }
    if (options.speak) me_ = makeLeg(Direction::userToRemote, plan, true, false);
}

std::shared_ptr<GeminiLiveLeg> Interpreter::makeLeg(Direction direction, const RelayClient::TranslationPlan& plan,
                                                    bool audio, bool captionLeg) {
    const auto& leg = direction == Direction::remoteToUser ? plan.remoteToUser : plan.userToRemote;
    GeminiLiveLeg::Plan p;
    p.leg = direction;
    p.wsURL = plan.wsURL;
    p.model = captionLeg ? *plan.captionModel : plan.model;
    p.targetLanguageCode = leg.targetLanguageCode;
    p.ephemeralToken = leg.ephemeralToken;
    p.expiresAt = leg.expiresAt;
    p.wantsAudio = audio;
    p.captions = captionLeg;
    auto made = GeminiLiveLeg::make(std::move(p));
    std::weak_ptr<Interpreter> weak = weak_from_this();
    // Used only to compare identities in onLost. Capturing the shared pointer would make the leg
    // own itself through its own callback.
    GeminiLiveLeg* raw = made.get();
    made->onTranscript = [weak, direction](GeminiLiveLeg::TextKind kind, const std::string& piece, bool) {
        if (auto self = weak.lock()) self->transcript(direction, kind, piece);
    };
    made->onCaption = [weak](bool final, const std::string& piece) {
        auto self = weak.lock();
        if (!self || !self->captions_) return;
        if (final) {
            self->captions_->final(piece);
        } else {
            self->captions_->interim(piece);
        }
    };
    made->onTurnComplete = [weak, direction] {
        if (auto self = weak.lock()) self->flushTurn(direction);
    };
    made->onAudio = [weak, direction](std::vector<float> samples) {
        auto self = weak.lock();
        if (!self) return;
        // Translated audio counts as output for the timing, just as translated text does in
        // transcript().
        self->clock(direction).translated(self->now());
        (direction == Direction::remoteToUser ? self->themPlayer_ : self->mePlayer_)->enqueue(samples);
    };
    made->onLost = [weak, raw](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        // A leg that has already been replaced matches neither slot, so its late report cannot
        // bring down the new session.
        if (self->them_.get() == raw) {
            self->legLost(self->them_);
        } else if (self->me_.get() == raw) {
            self->legLost(self->me_);
        }
    };
    return made;
}

// Builds the leg that sends WAV clips to the relay and gets back text. Path and languages are
// copied into the request function, which outlives this call, and the relay is held weakly; once
// it is gone a clip yields no result.
std::shared_ptr<ZuziCaptionLeg> Interpreter::makeZuziLeg(
    const RelayClient::TranslationPlan::CaptionTranscriber& transcriber, const Options& options) {
    std::weak_ptr<RelayClient> relay = relay_;
    auto path = transcriber.path;
    auto target = options.myLanguage;
    auto hint = options.theirLanguage;
    auto leg = ZuziCaptionLeg::make(
        [relay, path, target, hint](std::vector<uint8_t> wav)
            -> rt::Task<std::optional<RelayClient::CaptionTranscription>> {
            auto client = relay.lock();
            if (!client) co_return std::nullopt;
            co_return co_await client->transcribeCaption(std::move(wav), path, target, hint);
        });
    std::weak_ptr<Interpreter> weak = weak_from_this();
    ZuziCaptionLeg* raw = leg.get();
    leg->onLine = [weak](const std::string& original, const std::optional<std::string>& translation,
                         const std::optional<std::string>&) {
        auto self = weak.lock();
        if (!self) return;
        // Marks output on the clock before the line goes to the tracker, because the tracker's
        // event may lead to recordCaption(), which reads and erases that clock.
        self->clock(Direction::remoteToUser).translated(self->now());
        if (self->captions_) self->captions_->line(original, translation);
    };
    leg->onDisabled = [weak, raw] {
        auto self = weak.lock();
        if (self && self->zuziThem_.get() == raw) self->transcriberDisabled();
    };
    leg->onLog = [](const std::string& message) { debugLog(message); };
    return leg;
}

std::shared_ptr<CaptionTracker> Interpreter::makeCaptions(const std::string& target) {
    std::weak_ptr<RelayClient> relay = relay_;
    // Translates one caption line through the relay. If the relay is gone the request ends as a
    // cancellation, since there is no text to return.
    auto tracker = CaptionTracker::make(
        [relay, target](std::string line, CaptionTracker::Context context) -> rt::Task<std::string> {
            auto client = relay.lock();
            if (!client) throw CancellationError();
            co_return co_await client->translateCaption(std::move(line), target, std::move(context));
        });
    std::weak_ptr<Interpreter> weak = weak_from_this();
    tracker->onEvent = [weak](const CaptionTracker::Event& event) {
        if (auto self = weak.lock()) self->caption(event);
    };
    tracker->onLog = [](const std::string& message) { debugLog("captions: " + message); };
    return tracker;
}

// Can be called repeatedly: emptied slots are skipped. onLost and onDisabled compare against these
// slots, so reports from closed legs no longer match.
void Interpreter::closeLegs() {
    if (them_) them_->close();
    if (me_) me_->close();
    if (zuziThem_) zuziThem_->close();
    them_.reset();
    me_.reset();
    zuziThem_.reset();
}

// Leaves the session in the failed phase with its message. isRunning() is then false, so start()
// may be called again.
void Interpreter::failSession(const std::string& message) {
    stopAudio();
    phase.set(Phase::failed(message));
}

// ---- recovery ------------------------------------------------------------------------------------------

void Interpreter::scheduleReconnect() {
    // The first failure waits 0.5 s, the next 1 s, and so on through reconnectDelays. Past
    // kDropLimit the session fails with the "keeps dropping" message, and the check comes before
    // the list is indexed.
    ++reconnects_;
    if (reconnects_ > kDropLimit) {
        failSession(text::localized(kGaveUp));
        return;
    }
    phase.set(Phase::reconnecting());
    double delay = reconnectDelays[static_cast<std::size_t>(reconnects_ - 1)];
    debugLog(text::cFormat("interpreter: reconnecting in %.1f s (try %d)", delay, reconnects_));
    auto self = shared_from_this();
    reconnectTask_ = rt::spawn([self, delay]() -> rt::Task<void> {
        if (!co_await rt::sleepFor(seconds(delay))) co_return;
        co_await self->connect(false, 0);
    });
}

// Delivers everything still on screen before the legs go, so that words already heard are not lost
// with the connection.
void Interpreter::flushAll() {
    flushTurn(Direction::remoteToUser);
    flushTurn(Direction::userToRemote);
    if (captions_) captions_->abandonLine();
    recordLiveCaption();
}

void Interpreter::legLost(const std::shared_ptr<GeminiLiveLeg>&) {
    if (!phase.peek().is(Phase::Kind::live)) {
        // Lost after its setup but before the session went live: that connect attempt has failed.
        if (isRunning()) connectTrouble_ = "a live leg was lost while connecting";
        return;
    }
    // Counts losses while live and is reset only by start(), unlike reconnects_, which also counts
    // failed attempts and clears on success.
    drops.set(drops.peek() + 1);
    flushAll();
    closeLegs();
    scheduleReconnect();
}

// The refusal is remembered until the next start(), so buildLegs() passes over the transcriber.
// While live the legs are rebuilt at once; while connecting, the note makes the current attempt
// fail and the next one takes the other route.
void Interpreter::transcriberDisabled() {
    transcriberRefused_ = true;
    if (phase.peek().is(Phase::Kind::live)) {
        restartLegs();
    } else if (isRunning()) {
        connectTrouble_ = "the caption transcriber is not enabled";
    }
}

// A deliberate rebuild: it connects without delay and counts neither as a drop nor as a failed
// attempt.
void Interpreter::restartLegs() {
    if (!phase.peek().is(Phase::Kind::live)) return;
    flushAll();
    closeLegs();
    phase.set(Phase::reconnecting());
    auto self = shared_from_this();
    reconnectTask_ = rt::spawn([self]() -> rt::Task<void> { co_await self->connect(false, 0); });
}

// ---- runtime switches ----------------------------------------------------------------------------------

void Interpreter::setRemoteVoice(bool on) {
    if (!options_ || options_->remoteVoice == on) return;
    // Stored first, because buildLegs() reads it on any later reconnect.
    options_->remoteVoice = on;
    if (them_) them_->setWantsAudio(on);
    if (audioRunning_) {
        if (on) {
            (void)themPlayer_->start(std::nullopt);
        } else {
            themPlayer_->stop();
        }
        // Set before the restart, so the new tap starts with the right muting: the original voice
        // is silenced only while the translated one is played.
        tap_->mutesOthers = on;
        restartTap();
    }
    debugLog(std::string("interpreter: their voice ") + (on ? "translated" : "original + text"));
    // Caption legs produce no voice, so turning it on needs new legs. Turning it off needs none:
    // the existing leg just stops asking for audio, and captions can come into use at the next
    // connect.
    bool onCaptions = zuziThem_ || (them_ && them_->plan().captions);
    if (on && onCaptions) restartLegs();
}

// Starts the tap and the needed players again on the current devices, without touching the legs or
// the microphone. Player errors are dropped here, whereas startAudio() throws them.
void Interpreter::reconnectAudio() {
    if (!audioRunning_ || !options_) return;
    restartTap();
    if (options_->remoteVoice) (void)themPlayer_->start(std::nullopt);
    if (options_->speak) {
        if (auto mic = AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput)))
            (void)mePlayer_->start(*mic);
    }
}

// ---- audio ---------------------------------------------------------------------------------------------

rt::Task<void> Interpreter::startAudio(Options options) {
    if (options.speak) {
        // Comes first because it is the only step that waits. If the session ends meanwhile, no
        // player or tap has been started yet.
        co_await startMic();
        if (rt::isCancelled() || !options_) throw CancellationError();
    }
    speakingRoute.set(std::nullopt);
    if (options.speak) {
        auto outputs = AudioDevices::devices(kAudioObjectPropertyScopeOutput);
        if (auto mic = AudioDevices::preferredVirtual(outputs)) {
            if (auto error = mePlayer_->start(*mic)) throw AudioStartError(*error);
            speakingRoute.set(mic->name);
        } else {
            // A missing virtual microphone does not fail the session; the user's translation still
            // appears as text.
            debugLog("interpreter: no virtual mic, my translation has nowhere to go");
        }
    }
    if (options.remoteVoice) {
        if (auto error = themPlayer_->start(std::nullopt)) throw AudioStartError(*error);
    }
    tap_->mutesOthers = options.remoteVoice;
    if (auto error = tap_->start()) throw AudioStartError(error->message);
    // Set only after every step has succeeded. If one throws, it stays false and the next connect
    // starts the audio again.
    audioRunning_ = true;
}

// Tries the echo-cancelling microphone first and falls back to a plain one. None of its failures
// throw: without permission or a device, the session goes on with only the other side.
rt::Task<void> Interpreter::startMic() {
    // With no permission hook installed, access is taken as granted.
    bool allowed = micAuthorized ? co_await micAuthorized() : true;
    if (!allowed) {
        debugLog("interpreter: microphone not allowed, not translating my voice");
        micDenied.set(true);
        co_return;
    }
    micDenied.set(false);
    auto device = physicalMic();
    if (!device) {
        debugLog("interpreter: no microphone");
        co_return;
    }
    auto [waiting, answer] = rt::makePromise<bool>();
    // The microphone's answer and the timeout race for one promise; Once lets the first win and
    // drops the other, so a late answer does nothing.
    auto once = std::make_shared<Once>(waiting);
    auto timeout = rt::Timer::after(seconds(kVoiceMicWait), [once] {
        if (once->resume(false)) debugLog("interpreter: echo-cancelling mic took over 6 s");
    });
    prepareVoiceMic(device->id, [once](bool ready) { once->resume(ready); });
    bool ready = co_await answer;
    timeout.cancel();
    // Stopped while waiting: attaching now would leave a microphone running that stopMic() has
    // already passed.
    if (rt::isCancelled() || !options_) co_return;
    Feed* feed = micFeed_.get();
    if (ready && voiceMic_->attach(kConsumer, device->id, [feed](PCMBufferPtr buffer) { feed->take(buffer); })) {
        micAttached_ = true;
        debugLog("interpreter: mic " + device->name + " with echo cancellation");
        co_return;
    }
    auto plain = std::make_unique<RoomMic>(device);
    plain->onAudio = [feed](PCMBufferPtr buffer) { feed->take(buffer); };
    if (auto error = plain->start()) {
        debugLog("interpreter: mic failed: " + error->message);
        co_return;
    }
    // Kept only once it has started, so stopMic() never has to stop one that failed.
    plainMic_ = std::move(plain);
    debugLog("interpreter: mic " + device->name + " without echo cancellation");
}

void Interpreter::stopMic() {
    if (micAttached_) {
        voiceMic_->detach(kConsumer);
        micAttached_ = false;
    }
    if (plainMic_) {
        plainMic_->stop();
        plainMic_.reset();
    }
}

// Takes the preferred device, then the system's default input, then the first one found. Virtual
// microphones are passed over at each step, because the user's translation is played into one and
// would be heard again as speech.
std::optional<OutputDevice> Interpreter::physicalMic() const {
    if (micDevice) {
        if (auto preferred = micDevice(); preferred && !preferred->isVirtualMic()) return preferred;
    }
    std::vector<OutputDevice> inputs;
    for (auto& d : AudioDevices::devices(kAudioObjectPropertyScopeInput))
        if (!d.isVirtualMic()) inputs.push_back(d);
    if (auto fallback = AudioDevices::defaultInput()) {
        for (const auto& d : inputs)
            if (d.id == fallback->id) return d;
    }
    if (!inputs.empty()) return inputs.front();
    return std::nullopt;
}

// Every chunk goes to the leg, quiet ones included; `loud` decides only whether the clock counts
// it as speech.
void Interpreter::fromThem(std::vector<float> samples, bool loud) {
    themLevel.set(meterLevel(samples));
    if (loud) clock(Direction::remoteToUser).spoke(now());
    if (them_) them_->push(samples);
    if (zuziThem_) zuziThem_->push(samples);
}

void Interpreter::fromMe(std::vector<float> samples, bool loud) {
    bool muted = micMuted.peek();
    // The meter follows the microphone even when the talk key is not held, and drops to 0 only on
    // mute.
    meLevel.set(muted ? 0.0f : meterLevel(samples));
    if (!muted && (!talkHeld || talkHeld())) {
        if (loud) clock(Direction::userToRemote).spoke(now());
        if (me_) me_->push(samples);
    } else if (me_) {
        // Zeros of the same length are sent instead of nothing, so the stream keeps its pace while
        // the user's voice stays out of it. With no talkHeld hook, the key counts as held.
        std::vector<float> silence(samples.size(), 0.0f);
        me_->push(silence);
    }
}

std::string Interpreter::audioStats() {
    std::string out = "tap " + tapFeed_->stats() + "; mic " + micFeed_->stats();
    if (zuziThem_) out += "; " + zuziThem_->stats();
    return out;
}

// Feeds a file to the user's leg in place of the microphone, with 48000 zero samples in front. One
// chunk goes out every 100 ms, the last may be shorter, and sending ends early when the session
// does.
void Interpreter::debugSpeakFile(const std::filesystem::path& file) {
    std::vector<float> samples;
    try {
        samples = GeminiSpike::load(file);
    } catch (const std::exception&) {
    }
    if (samples.empty()) {
        debugLog("interpreter: cannot read " + file.string());
        return;
    }
    std::vector<float> data(48000, 0.0f);
    data.insert(data.end(), samples.begin(), samples.end());
    auto self = shared_from_this();
    auto name = file.filename().string();
    rt::spawn([self, data = std::move(data), name]() -> rt::Task<void> {
        for (std::size_t offset = 0; offset < data.size() && self->isRunning(); offset += Feed::kChunk) {
            auto n = std::min(Feed::kChunk, data.size() - offset);
            // me_ is looked up for each chunk, since a reconnect may remove or replace the leg
            // between two of them.
            if (self->me_) self->me_->push(std::span<const float>(data.data() + offset, n));
            co_await rt::sleepFor(std::chrono::milliseconds(100));
        }
        debugLog("interpreter: sent " + name + " as my voice");
    });
}

// ---- turns ---------------------------------------------------------------------------------------------

Interpreter::Line Interpreter::makeLine(const std::string& side, const std::string& src, const std::string& dst,
                                        const std::string& srcLang, const std::string& dstLang, Date startedAt,
                                        std::optional<std::string> id) const {
    Line line;
    line.side = side;
    line.startedAt = startedAt;
    line.captionID = std::move(id);
    // With no translation, the source text is labelled and punctuated as the target language.
    // untranslatedCaption() differs: it keeps the speaker's language.
    if (dst.empty()) {
        line.src = HeardText::fullWidthPunctuation(src, dstLang);
        line.srcLang = dstLang;
    } else {
        line.src = HeardText::fullWidthPunctuation(src, srcLang);
        line.dst = HeardText::fullWidthPunctuation(dst, dstLang);
        line.srcLang = srcLang;
    }
    line.dstLang = dstLang;
    return line;
}

void Interpreter::transcript(Direction direction, GeminiLiveLeg::TextKind kind, const std::string& piece) {
    // Monotonic time for the quiet check in finalizeIdle(); the wall-clock date below is for the
    // line and its timing.
    lastPiece_[direction] = rt::RunLoop::main().now();
    auto at = now();
    if (kind == GeminiLiveLeg::TextKind::translation) clock(direction).translated(at);
    auto& turn = direction == Direction::remoteToUser ? themTurn_ : meTurn_;
    turn.add(kind, piece, at);
    (direction == Direction::remoteToUser ? liveThem : liveMe).modify([&turn](LiveText& live) { turn.show(live); });
    if (onWords) onWords();
}

void Interpreter::finalizeIdle(rt::MonoTime at) {
    // A copy is walked because flushTurn() erases from lastPiece_, which would invalidate the
    // loop's iterator.
    auto snapshot = lastPiece_;
    for (const auto& [direction, last] : snapshot) {
        if (at - last >= seconds(kTurnQuiet)) {
            lastPiece_.erase(direction);
            flushTurn(direction);
        }
    }
}

void Interpreter::flushTurn(Direction direction) {
    if (!options_) return;
    auto& slot = direction == Direction::remoteToUser ? themTurn_ : meTurn_;
    // The turn is taken out and its slot emptied before any callback runs, so a second flush, for
    // example at end of turn and again on stop, finds nothing to deliver twice.
    Turn turn = std::move(slot);
    lastPiece_.erase(direction);
    slot = {};
    // A blank turn sends no line and leaves the live text and the clock as they are.
    if (turn.isEmpty()) return;
    const std::string src(turn.src.trimmed());
    const std::string dst(turn.dst.trimmed());
    (direction == Direction::remoteToUser ? liveThem : liveMe).set({});
    bool them = direction == Direction::remoteToUser;
    const auto& source = them ? options_->theirLanguage : options_->myLanguage;
    const auto& target = them ? options_->myLanguage : options_->theirLanguage;
    if (onLine) onLine(makeLine(sideOf(direction), src, dst, source, target, turn.startedAt.value_or(now()), std::nullopt));
    auto found = clocks_.find(direction);
    if (found == clocks_.end()) return;
    auto record = found->second.timing(sideOf(direction), static_cast<std::int64_t>(text::graphemeCount(src)));
    // Erased even when the timing was incomplete, so the next turn starts from its own first
    // sound.
    clocks_.erase(found);
    if (record && onTiming) onTiming(*record);
}

// ---- captions ------------------------------------------------------------------------------------------

void Interpreter::caption(const CaptionTracker::Event& event) {
    if (!options_) return;
    if (event.kind == CaptionTracker::Event::Kind::source) {
        auto piece = event.text.value_or("");
        // A new id means the speaker has moved on. The previous line is delivered untranslated if
        // its translation has not come yet, and this one takes its place.
        if (!captionLive_ || captionLive_->id != event.id) {
            recordLiveCaption();
            captionLive_ = CaptionLive{event.id, piece, now(), false};
        } else {
            captionLive_->src = piece;
        }
        // The tracker's text now stands for the other side, so the raw transcript is dropped;
        // otherwise flushTurn() would deliver the same words again.
        themTurn_.forget();
        liveThem.set({text::trimWhitespaceAndNewlines(piece), ""});
        if (onWords) onWords();
        return;
    }
    clock(Direction::remoteToUser).translated(now());
    if (captionLive_ && captionLive_->id == event.id) {
        if (captionLive_->recorded) return;  // a second translation for a line already delivered
        recordCaption(event.id, captionLive_->src, event.text, captionLive_->startedAt);
        captionLive_->recorded = true;
        themTurn_.forget();
        liveThem.set({text::trimWhitespaceAndNewlines(captionLive_->src), text::trimWhitespaceAndNewlines(event.text.value_or(""))});
        return;
    }
    // The line has already left the screen untranslated. It is awaiting a translation only if its
    // id is in the set, and removing it here means a second one is ignored.
    if (captionPending_.erase(event.id) == 0) return;
    // An empty or failed translation still uses up the pending id, and the delivered line simply
    // stays as it was.
    if (!event.text || text::trimWhitespaceAndNewlines(*event.text).empty() || !onLineTranslation) return;
    onLineTranslation(captionID(event.id), HeardText::fullWidthPunctuation(text::trimWhitespaceAndNewlines(*event.text), options_->myLanguage));
}

void Interpreter::recordLiveCaption() {
    if (!captionLive_) return;
    // Copied and cleared before onLine runs, so a call made from that handler cannot deliver the
    // line again.
    auto shown = *captionLive_;
    captionLive_.reset();
    if (shown.recorded) return;
    auto src = text::trimWhitespaceAndNewlines(shown.src);
    if (src.empty()) return;  // nothing was said on that line
    // Noted before the line goes out, so that its translation can later be attached through
    // onLineTranslation.
    captionPending_.insert(shown.id);
    if (options_ && onLine) onLine(untranslatedCaption(src, shown.startedAt, shown.id));
}

// Reads options_ without a check, so callers must make sure a session is set. dst stays empty,
// which marks the line as not translated.
Interpreter::Line Interpreter::untranslatedCaption(const std::string& src, Date startedAt, int id) const {
    Line line;
    line.side = "them";
    line.src = HeardText::fullWidthPunctuation(src, options_->theirLanguage);
    line.srcLang = options_->theirLanguage;
    line.dstLang = options_->myLanguage;
    line.startedAt = startedAt;
    line.captionID = captionID(id);
    return line;
}

void Interpreter::recordCaption(int id, const std::string& rawSrc, const std::optional<std::string>& rawDst,
                                Date startedAt) {
    if (!options_) return;
    auto src = text::trimWhitespaceAndNewlines(rawSrc);
    std::optional<Line> line;
    // A translation that came back, even blank, goes through makeLine(); only a missing one yields
    // the untranslated form. When there is no text on either side, no line is sent.
    if (rawDst) {
        auto dst = text::trimWhitespaceAndNewlines(*rawDst);
        if (!src.empty() || !dst.empty())
            line = makeLine("them", src, dst, options_->theirLanguage, options_->myLanguage, startedAt, captionID(id));
    } else if (!src.empty()) {
        line = untranslatedCaption(src, startedAt, id);  // its translation failed
    }
    if (line && onLine) onLine(*line);
    // Same closing step as in flushTurn(): the clock is reported if complete and erased either
    // way. It runs even when no line was sent.
    auto found = clocks_.find(Direction::remoteToUser);
    if (found == clocks_.end()) return;
    auto record = found->second.timing("them", static_cast<std::int64_t>(text::graphemeCount(rawSrc)));
    clocks_.erase(found);
    if (record && onTiming) onTiming(*record);
}

}  // namespace ondrel
