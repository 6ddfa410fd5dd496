// The listening engine's object, lifecycle, capture source, network watch, cloud hearing and model status.
#include "app/listening/listen_engine.h"

#include <algorithm>

#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/audio/room_mic.h"
#include "app/audio/voice_mic.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/cloud_hearing_request.h"
#include "app/listening/cloud_stream.h"
#include "app/listening/recognition.h"
#include "app/settings/app_settings.h"
#include "platform/storage/defaults.h"
#include "app/settings/debug_log.h"
#include "app/settings/localization.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;

namespace {

// The key is usable while present and not known to be invalid.
bool keyUsable(const RivoZuvizo& dora) {
    return dora.key().has_value() && !dora.keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid);
}

std::string micMessage() { return localized("麦克风无法启动，请在系统设置里允许%@使用麦克风", appDisplayName()); }

// Gives "auto", or the locale in brackets such as fixed(en-US). It is used for the log line in
// start.
std::string printed(const SourceMode& mode) { return mode.isAuto() ? "auto" : "fixed(" + mode.fixedLang()->locale + ")"; }

std::string kindName(const std::optional<AIProvider::Kind>& kind) {
    return kind ? std::string(AIProvider::rawValue(*kind)) : "?";
}

}  // namespace

// The network watch is set up here and not in the constructor, because its callback needs a weak
// pointer to the engine, and that exists only once a shared_ptr owns the object.
std::shared_ptr<ListenEngine> ListenEngine::create(AppSettings& settings, Role role,
                                                   std::shared_ptr<platform::net::PathSource> path) {
    auto engine = std::shared_ptr<ListenEngine>(new ListenEngine(settings, role));
    engine->pathMonitor_ = std::make_unique<platform::net::PathMonitor>(std::move(path));
    engine->pathMonitor_->start("ondrel.network", [weak = std::weak_ptr<ListenEngine>(engine),
                                                   core = runtime::RunLoop::main().core()](bool online) {
        // The reading is handed to the main run loop before any engine state is touched. The weak
        // pointer lets the posted job find that the engine has gone in the meantime.
        runtime::detail::postToCore(core, [weak, online] {
            auto self = weak.lock();
            // A reading that matches realOnline is dropped, so networkChanged runs from here only
            // when the state flips.
            if (!self || online == self->realOnline) return;
            self->realOnline = online;
            self->networkChanged();
        });
    });
    return engine;
}

// The room engine counts generations and segment ids from 1000000 and the other role from 0, so
// the two ranges stay apart until the lower one has counted a million.
ListenEngine::ListenEngine(AppSettings& settings, Role role)
    : role(role), settings(settings), echoGate(std::make_shared<EchoGate>()),
      statusText(localized("准备就绪")), startedAt(now()), generation(role == Role::room ? 1000000 : 0),
      nextSegmentID(role == Role::room ? 1000000 : 0), volatileStartedAt(now()), volatileChangedAt(now()),
      router_(std::make_unique<AudioRouter>(runtime::RunLoop::main().sharedClock())) {}

ListenEngine::~ListenEngine() {
    // The watch goes first, then the capture is stopped while router_ still exists. The capture
    // callbacks hold a bare pointer to the router, so a tap that outlived it would push audio into
    // freed memory.
    pathMonitor_.reset();
    if (audioTap_) audioTap_->stop();
}

ListenEngine::Date ListenEngine::now() const { return runtime::RunLoop::main().date(); }

double ListenEngine::since(Date then) const { return std::chrono::duration<double>(now() - then).count(); }

std::vector<std::string> ListenEngine::preferredLanguages() const {
    // A simulated list wins, then the systemLanguages hook if one is set, then the platform's own
    // list.
    if (simulatedSystemLanguages) return *simulatedSystemLanguages;
    return systemLanguages ? systemLanguages() : platform::text::preferredLanguages();
}

std::optional<std::string> ListenEngine::activeCode() const {
    return activeLang ? std::optional<std::string>(activeLang->code) : std::nullopt;
}

// The old recogniser is cancelled in the background; nothing waits for it.
void ListenEngine::dropRecognizer() {
    if (!recognizer) return;
    // The coroutine takes the stream as a parameter, so its frame owns the pointer until cancel
    // returns, even if the engine is destroyed first.
    runtime::spawn([](std::shared_ptr<RecognitionStream> old) -> runtime::Task<void> {
        co_await old->cancel();
    }(std::move(recognizer)));
    recognizer.reset();
}

// Only the text and its sentence bookkeeping go. nextSegmentID is left alone, so segments made
// afterwards do not reuse ids.
void ListenEngine::clearLines() {
    segments.clear();
    volatileText.clear();
    volatileTranslation.clear();
    lastVolatileSent.clear();
    volatileSentence.reset();
    carry.reset();
    pendingSplit.reset();
    seenBoundaries.clear();
}

void ListenEngine::setStatus(const std::string& text) {
    // The text is stored before the callbacks run, so a handler that reads statusText sees the new
    // one.
    statusText = text;
    if (onStatus) onStatus(text);
    if (onStateChange) onStateChange();
}

// The audio the router keeps: short once the language is settled, long while detection may replay it.
void ListenEngine::holdAudio() {
    // A fixed mode or a confirmed language gives 10, otherwise 180. Callers must update
    // languageConfirmed before calling, as start, sourceModeChanged and cloudModelArrived do.
    const bool fixed = !settings.sourceMode.peek().isAuto();
    router_->holdAudio(fixed || languageConfirmed ? 10 : 180);
}

// ---- lifecycle ---------------------------------------------------------------------------------------

void ListenEngine::start() {
    // A second start while running changes nothing. Without a service that can hear audio, start
    // leaves only a status text and touches no other state.
    if (isRunning) return;
    if (!cloudService()) {
        setStatus(localized("请先在设置 › AI 服务里填入 Dora key"));
        return;
    }
    // Everything learnt about the language in an earlier session is forgotten here, before
    // holdAudio reads languageConfirmed and before any audio arrives.
    languageConfirmed = false;
    pendingSwitch.reset();
    needsDetection = true;
    nextPeriodicDetection = 30;
    ambiguousDetections = unsureStreak = sureStreak = 0;
    unconfirmed.clear();
    lastDetectionAt = Date{};
    firstHeardAt.reset();
    askShown = false;
    fetchFailed.clear();
    modelProblem.reset();
    mismatch = false;
    resetCloud();
    cloudBack.reset();
    serverFellBack = false;
    startedAt = now();
    holdAudio();
    const SourceMode mode = settings.sourceMode.peek();
    debugLog("listen start mode=" + printed(mode) + " target=" + settings.resolvedTarget(activeCode()));
    // On failure startTap has already put the reason in the status, so start just returns.
    // isRunning is set only after success, yet still before a microphone permission reply, which
    // comes through the run loop and checks it.
    if (!startTap()) return;
    router_->setVoiceCapture(settings.speakerVoices.peek());
    isRunning = true;
    startTickTimer();

    // English stays the choice if nothing below matches. In auto mode the order is the user's own
    // speaking language (room listening only), the last detected one, the first candidate, then
    // the first likely one. With candidates en-US and ja-JP and ja-JP detected last, system audio
    // starts in ja-JP, but room listening with speakFrom en-US starts in en-US.
    Lang chosen{"English", "en-US", "en"};
    if (const Lang* fixed = mode.fixedLang()) {
        chosen = *fixed;
    } else {
        const auto last = settings.defaults().string("lastDetected");
        const auto likely = likelySourceLanguages(last, preferredLanguages());
        std::optional<Lang> pick;
        if (role == Role::room || settings.listenSource.peek() == "room") {
            // The speakFrom setting counts only if it names a known source language; otherwise
            // en-US stands in for it.
            std::string own = "en-US";
            for (const auto& l : sourceLanguages())
                if (l.locale == settings.speakFrom.peek()) own = l.locale;
            for (const auto& c : candidates)
                if (c.locale == own) {
                    pick = c;
                    break;
                }
        }
        if (!pick && last)
            for (const auto& c : candidates)
                if (c.locale == *last) {
                    pick = c;
                    break;
                }
        if (!pick && !candidates.empty()) pick = candidates.front();
        if (!pick && !likely.empty()) pick = likely.front();
        if (pick) chosen = *pick;
    }
    // startTap can succeed with audioTap_ still empty. That means the microphone question is open,
    // so the status says it is waiting for permission.
    setStatus(audioTap_ ? localized("正在听") : localized("等你允许使用麦克风"));
    switchTo(chosen, 0);
}

// Opens the capture for the current role and source. False means isRunning is off and the status
// holds the reason; true means audio is flowing or the microphone permission is still being asked
// for.
bool ListenEngine::startTap() {
    // The old capture is stopped before a new one is made, so two sources never feed the router
    // together.
    if (audioTap_) audioTap_->stop();
    audioTap_.reset();
    if (role == Role::room || settings.listenSource.peek() == "room") {
        router_->setRoomGate(true);
        return startRoomMic();
    }
    router_->setRoomGate(false);
    // The status is optional. When it cannot be read the comparison with denied is false, so the
    // tap is tried anyway and its own start decides.
    const auto permission = SystemAudioPermission::status();
    if (permission == SystemAudioPermission::Status::denied) {
        debugLog("audio tap: system audio recording was refused");
        isRunning = false;
        setStatus(localized("请在系统设置里允许“系统音频录制”，再重新打开Ondrel"));
        return false;
    }
    auto tap = std::make_shared<SystemAudioTap>();
    AudioRouter* router = router_.get();
    tap->onAudio = [router](PCMBufferPtr buffer) { router->push(std::move(buffer)); };
    // A changed sample rate calls for a new tap. The rebuild is posted to the main run loop, so
    // the tap is not torn down from inside its own callback.
    tap->onRateChange = [weak = weak_from_this(), core = runtime::RunLoop::main().core()] {
        runtime::detail::postToCore(core, [weak] {
            if (auto self = weak.lock()) self->reconnectAudio();
        });
    };
    // The tap becomes audioTap_ only after it has started, so a failed start leaves the member
    // empty.
    if (auto error = tap->start()) {
        debugLog("audio tap start failed: " + error->message);
        isRunning = false;
        setStatus(localized("无法读取系统音频，请在系统设置里允许“系统音频录制”"));
        return false;
    }
    audioTap_ = tap;
    std::string state = "unreadable";
    if (permission) {
        switch (*permission) {
        case SystemAudioPermission::Status::granted: state = "granted"; break;
        case SystemAudioPermission::Status::denied: state = "denied"; break;
        case SystemAudioPermission::Status::unknown: state = "unknown"; break;
        }
    }
    debugLog("audio tap started, permission " + state);
    return true;
}

bool ListenEngine::startRoomMic() {
    const MicAccess access = microphoneAccess();
    if (access == MicAccess::notDetermined) {
        debugLog("room mic: asking for the microphone");
        // The answer may come much later, so it is posted to the main run loop and checked there
        // against the state of that moment.
        requestMicrophoneAccess([weak = weak_from_this(), core = runtime::RunLoop::main().core()](bool granted) {
            runtime::detail::postToCore(core, [weak, granted] {
                auto self = weak.lock();
                // The reply is ignored if listening has stopped, another capture is already open,
                // or, in the line below, the source is no longer the room.
                if (!self || !self->isRunning || self->audioTap_) return;
                if (self->role != Role::room && self->settings.listenSource.peek() != "room") return;
                if (!granted) return self->roomMicDenied();
                // Access is now decided, so this second call gets past the notDetermined branch
                // and opens a device. On success the waiting status is replaced.
                if (self->startRoomMic()) self->setStatus(localized("正在听"));
            });
        });
        // Returning true with audioTap_ empty tells the caller that this is a wait and not a
        // failure.
        return true;
    }
    if (access == MicAccess::denied || access == MicAccess::restricted) {
        roomMicDenied();
        return false;
    }
    AudioRouter* router = router_.get();
    std::optional<OutputDevice> device = roomDevice ? roomDevice() : std::nullopt;
    // Echo cancelling needs the room role, the echoCancelled flag, a voice mic and a known device.
    // If one is missing, the plain microphone below is used.
    if (role == Role::room && echoCancelled && voiceMic && device) {
        auto mic = std::make_shared<EchoCancelledRoomMic>(voiceMic, *device);
        // The mute state lives in the engine and is applied before the mic starts, so a new mic
        // never opens unmuted after the user has muted the room.
        mic->setMuted(roomMuted);
        mic->onAudio = [router](PCMBufferPtr buffer) { router->push(std::move(buffer)); };
        // The bare pointer serves only to recognise this mic later. A shared pointer stored in the
        // mic's own callback would keep the mic alive for good.
        EchoCancelledRoomMic* raw = mic.get();
        mic->onFailed = [weak = weak_from_this(), core = runtime::RunLoop::main().core(), raw] {
            runtime::detail::postToCore(core, [weak, raw] {
                if (auto self = weak.lock()) self->echoCancellationFailed(raw);
            });
        };
        (void)mic->start();
        audioTap_ = mic;
        return true;
    }
    // The voice mic is let go before the plain microphone opens, but only if nobody else is using
    // it.
    if (voiceMic && !voiceMic->inUse()) voiceMic->release();
    auto mic = std::make_shared<RoomMic>(device);
    mic->setMuted(roomMuted);
    if (role == Role::room) mic->echoGate = echoGate;
    roomMicSilent = false;
    RoomMic* raw = mic.get();
    mic->onSilent = [weak = weak_from_this(), core = runtime::RunLoop::main().core(), raw] {
        runtime::detail::postToCore(core, [weak, raw] {
            auto self = weak.lock();
            // The job acts only if this mic is still the capture, so a late silence report cannot
            // mark its successor as silent.
            if (!self || self->audioTap_.get() != raw) return;
            self->roomMicSilent = true;
            if (self->onStateChange) self->onStateChange();
        });
    };
    mic->onAudio = [router](PCMBufferPtr buffer) { router->push(std::move(buffer)); };
    if (auto error = mic->start()) {
        debugLog("room mic start failed: " + error->message);
        isRunning = false;
        setStatus(micMessage());
        return false;
    }
    audioTap_ = mic;
    debugLog("room mic started: " + (device ? device->name : AudioDevices::inputDevice(mic->inputUnit())));
    // The threshold is logged after fifteen seconds of listening, and only if the same mic is
    // still the capture.
    runtime::RunLoop::main().postAfter(std::chrono::seconds(15), [weak = weak_from_this(), raw] {
        auto self = weak.lock();
        if (!self || self->audioTap_.get() != raw) return;
        debugLog(platform::text::cFormat("room mic speech threshold %.4f", double(self->router_->gateThreshold())));
    });
    return true;
}

void ListenEngine::roomMicDenied() {
    debugLog("room mic: microphone not allowed");
    // stop sets its own paused status, so the microphone message has to come after it or it would
    // be overwritten.
    if (isRunning) stop();
    setStatus(micMessage());
}

void ListenEngine::echoCancellationFailed(EchoCancelledRoomMic* mic) {
    // The pointer is compared before it is used, so a late report from a mic that has been
    // replaced ends here without touching that object.
    if (!isRunning || !mic || audioTap_.get() != mic) return;
    mic->stop();  // marks it stopped and detaches the consumer "room"
    audioTap_.reset();
    if (voiceMic && !voiceMic->inUse()) voiceMic->release();
    // This must be cleared before startRoomMic, which would otherwise choose the echo cancelled
    // path again and could fail in the same way.
    echoCancelled = false;
    if (!startRoomMic()) debugLog("room mic: plain mic failed too");
}

// Swaps the capture only; the recogniser and the router stay in place. The new tap is built 200
// milliseconds later, and isRunning is checked again because stop may have been called in between.
// If two calls overlap, startTap stops the tap made by the first.
void ListenEngine::reconnectAudio() {
    if (!isRunning) return;
    if (audioTap_) audioTap_->stop();
    audioTap_.reset();
    runtime::RunLoop::main().postAfter(std::chrono::milliseconds(200), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->isRunning && self->startTap()) self->setStatus(localized("正在听"));
    });
}

void ListenEngine::listenSourceChanged() {
    debugLog("listen source=" + settings.listenSource.peek());
    reconnectAudio();
    if (onStateChange) onStateChange();
}

void ListenEngine::setRoomMuted(bool muted) {
    if (roomMuted == muted) return;
    // The wish is kept even when no microphone is open, and startRoomMic applies it later. Each
    // cast below gives null for another kind of capture, so at most one mic is told.
    roomMuted = muted;
    if (auto* mic = dynamic_cast<RoomMic*>(audioTap_.get())) mic->setMuted(muted);
    if (auto* mic = dynamic_cast<EchoCancelledRoomMic*>(audioTap_.get())) mic->setMuted(muted);
    if (role == Role::room || settings.listenSource.peek() == "room")
        debugLog(std::string("room mic ") + (muted ? "muted" : "open"));
}

void ListenEngine::sourceModeChanged() {
    languageConfirmed = false;
    mismatch = false;
    holdAudio();
    pendingSwitch.reset();
    needsDetection = true;
    const SourceMode mode = settings.sourceMode.peek();
    // Only a fixed mode switches at once. Going back to auto keeps the current language and just
    // asks for a new detection through needsDetection.
    if (isRunning && mode.fixedLang()) {
        const Lang fixed = *mode.fixedLang();
        if (activeLang == fixed) flushUnconfirmed();
        switchTo(fixed, 0);
    }
    if (onStateChange) onStateChange();
}

// Says whether the heard language is certain enough. In auto mode on system audio, with nothing
// confirmed and no cloud, one ambiguous detection gives false, while two give true unless a
// mismatch is known.
bool ListenEngine::recordable() const {
    return !settings.sourceMode.peek().isAuto() || languageConfirmed || (ambiguousDetections >= 2 && !mismatch) ||
           cloudListening || role == Role::room;
}

bool ListenEngine::hearsEchoCancelled() const { return dynamic_cast<EchoCancelledRoomMic*>(audioTap_.get()) != nullptr; }

// Empty for system audio, for no capture at all, and for a plain mic that was opened without a
// chosen device.
std::optional<std::string> ListenEngine::roomMicUID() const {
    if (auto* mic = dynamic_cast<RoomMic*>(audioTap_.get())) {
        if (mic->device) return mic->device->uid;
        return std::nullopt;
    }
    if (auto* mic = dynamic_cast<EchoCancelledRoomMic*>(audioTap_.get())) return mic->device().uid;
    return std::nullopt;
}

void ListenEngine::stop() {
    // The carried text has to be flushed first, because clearLines further down discards it.
    flushCarry();
    if (settings.sourceMode.peek().isAuto() && !recordable() && !mismatch) flushUnconfirmed();
    unconfirmed.clear();
    // Worked out before isRunning is cleared and the router is reset, since it reads both. A
    // voicedTotal of 3.0 counts as speech; 2.9 does so only if firstHeardAt is set. Stopping an
    // idle engine gives false.
    heardSpeech = isRunning && (router_->stats(6).voicedTotal >= 3.0 || firstHeardAt.has_value());
    isRunning = false;
    // Work still in flight carries the old number. A hear call that begins with it returns
    // nothing, and a late failure no longer changes the status.
    ++generation;
    resetCloud();
    cloudBack.reset();
    tickTimer_.cancel();
    // The source is silenced before the router is reset, so no fresh buffers land in the emptied
    // router.
    if (audioTap_) audioTap_->stop();
    audioTap_.reset();
    router_->reset();
    resultsTask_.cancel();
    resultsTask_ = {};
    dropRecognizer();
    clearLines();
    volatileInFlight = false;
    detecting = false;
    setStatus(localized("已暂停"));
}

void ListenEngine::setSimulatedOnline(std::optional<bool> online) {
    simulatedOnline_ = online;
    networkChanged();
}

void ListenEngine::networkChanged() {
    // A simulated state overrides the real one, and clearing it brings the real one back. Only a
    // model problem caused by being offline is retried when the network returns.
    const bool online = simulatedOnline_.value_or(realOnline);
    debugLog(std::string("network ") + (online ? "up" : "down"));
    if (online && modelProblem && modelProblem->cause.kind == ModelProblem::Cause::Kind::offline) retryModel();
}

// ---- cloud hearing -------------------------------------------------------------------------------------

std::optional<std::string> ListenEngine::cloudService() const {
    if (!translator || !translator->dora) return std::nullopt;
    const RivoZuvizo& dora = *translator->dora;
    if (!keyUsable(dora)) return std::nullopt;
    const AIConfig config = dora.config();
    if (config.provider.hearsAudio || config.transcribes()) return config.provider.name;
    return std::nullopt;
}

runtime::Task<void> ListenEngine::switchTranscriber(Lang lang, double) {
    if (!isRunning) co_return;
    // A fixed mode takes the given language at once. In auto mode it only fills a gap: with
    // English active, a call for Japanese leaves English in place.
    if (!settings.sourceMode.peek().isAuto())
        activeLang = lang;
    else if (!activeLang)
        activeLang = lang;
    if (!cloudListening) startCloud();
}

void ListenEngine::startCloud() {
    if (!isRunning || cloudListening) return;
    const auto service = cloudService();
    if (!service || !translator) return;
    // The language whose local model is missing, from a download first and a model problem second.
    // It is read before modelProblem is cleared below, and cloudModelArrived later waits for it.
    std::optional<Lang> awaited;
    if (auto d = downloading())
        awaited = d->lang;
    else if (modelProblem)
        awaited = modelProblem->lang;
    debugLog("cloud: on (" + *service + "), replacing " +
             (recognizer ? (activeLang ? activeLang->locale : std::string("?")) : std::string("nothing")) + ", awaiting " +
             (awaited ? awaited->locale : std::string("none")));
    // A confirmed language with a running recogniser needs no replay, since that audio was already
    // heard properly. Otherwise the router is asked to replay 30. This and the format are read
    // before dropRecognizer empties the pointer.
    const double replay = languageConfirmed && recognizer ? 0 : 30;
    std::optional<AudioFormat> format;
    if (recognizer) format = recognizer->format();
    // The new number goes into both the stream's callback and the results loop, so work for the
    // previous recogniser can be told apart.
    const int gen = ++generation;
    router_->detach();
    resultsTask_.cancel();
    resultsTask_ = {};
    dropRecognizer();
    // Remembers what was being heard and whether it was confirmed; cloudHint uses it only if it
    // was.
    const Replaced replaced{activeLang, languageConfirmed};
    cloudListening = true;
    cloudVia = Via{translator->dora ? std::optional(translator->dora->config().provider.id) : std::nullopt, serverHears()};
    cloudReplaced = replaced;
    cloudAwaiting = awaited;
    cloudLang.reset();
    cloudFailures = 0;
    unconfirmed.clear();
    clearLines();
    mismatch = false;
    modelProblem.reset();

    auto stream = CloudStream::create(format, [weak = weak_from_this(), gen](std::vector<uint8_t> wav, double seconds)
                                                  -> runtime::Task<std::optional<CloudHeard>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        co_return co_await self->hear(std::string(wav.begin(), wav.end()), seconds, gen);
    });
    router_->attach(stream, replay);
    recognizer = stream;
    // The loop gets its values as parameters because captures would die with the temporary lambda
    // while the coroutine is still suspended. It locks the engine for one piece at a time and does
    // not hold it while waiting for the next.
    resultsTask_ = runtime::spawn([](std::weak_ptr<ListenEngine> weak, runtime::Channel<Recognition::Piece> results,
                                     int gen) -> runtime::Task<void> {
        try {
            while (auto piece = co_await results.next()) {
                auto self = weak.lock();
                if (!self) co_return;
                self->handle(*piece, gen);
            }
        } catch (const std::exception& e) {
            debugLog(std::string("cloud: stream ended: ") + e.what());
        }
    }(weak_from_this(), stream->results(), gen));
    setStatus(service.value_or("AI") + " 在听");
}

runtime::Task<std::optional<CloudHeard>> ListenEngine::hear(std::string wav, double seconds, int gen) {
    // An outdated generation or a missing service gives an empty result before anything is sent.
    if (gen != generation || !translator || !translator->dora) co_return std::nullopt;
    std::weak_ptr<ListenEngine> weak = weak_from_this();
    std::shared_ptr<TranslationService> service = translator;
    std::shared_ptr<RivoZuvizo> dora = service->dora;
    auto attempt = [](std::weak_ptr<ListenEngine> weak, std::shared_ptr<TranslationService> service,
                      std::shared_ptr<RivoZuvizo> dora, std::string wav,
                      double seconds) -> runtime::Task<AIResult<std::optional<CloudHeard>>> {
        auto self = weak.lock();
        if (!self) co_return AIError::cancel();
        const std::string target = self->settings.resolvedTarget(self->activeCode());
        const auto hint = self->cloudHint();
        // Target and hint are read first, then the strong pointer is dropped, so the attempt
        // itself does not hold the engine during the request.
        self.reset();
        const bool usable = keyUsable(*dora);
        const AIConfig config = dora->config();
        // Transcription is preferred when the provider offers both ways. Otherwise the audio goes
        // into a chat request whose reply is parsed, and with neither the result is a noKey
        // failure.
        if (usable && config.transcribes()) {
            auto heard = co_await dora->transcribe(wav, std::nullopt, 12);
            if (!heard) co_return heard.error();
            co_return CloudHearing::transcript(heard->text, heard->language, hint, target, seconds);
        }
        if (usable && config.provider.hearsAudio) {
            auto request = CloudHearing::request(wav, seconds, target, hint, service->glossary(),
                                                 RivoZuvizo::Priority::translate, "heard-them");
            auto reply = co_await dora->chat(std::move(request));
            if (!reply) co_return reply.error();
            co_return CloudHearing::parse(*reply, target, hint, seconds);
        }
        co_return AIFailure::of(AIFailure::Kind::noKey);
    };
    auto result = co_await attempt(weak, service, dora, wav, seconds);
    // Only a rate limit on the transcription path is retried, once, after one second. An
    // interrupted sleep counts as cancelled, so it is not reported as trouble.
    if (!result && result.error().isFailure(AIFailure::Kind::rateLimited) && keyUsable(*dora) &&
        dora->config().transcribes()) {
        if (co_await runtime::sleepFor(std::chrono::seconds(1)))
            result = co_await attempt(weak, service, dora, wav, seconds);
        else
            result = AIError::cancel();
    }
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    const std::string name = self->cloudService().value_or("AI");
    if (result) {
        // The trouble status appears at the third failure in a row, so it needs replacing only
        // when the count is above 2. A success that contains no speech result also resets the
        // count.
        if (self->cloudFailures > 2) self->setStatus(name + " 在听");
        self->cloudFailures = 0;
        co_return *result;
    }
    // Cancelled requests and failures from an older generation are not counted, so they cannot put
    // a trouble text over a newer status.
    if (gen == self->generation && self->cloudListening && !result.error().cancelled) {
        debugLog("cloud: hear failed: " + result.error().description);
        if (++self->cloudFailures >= 3) self->setStatus(CloudHearing::trouble(result.error(), name));
    }
    co_return std::nullopt;
}

// Goes from most to least certain: the fixed language, the one the cloud has settled on, then the
// replaced one if it was confirmed. An unconfirmed guess is not passed on, as it could mislead the
// service.
std::optional<std::string> ListenEngine::cloudHint() const {
    if (const Lang* fixed = settings.sourceMode.peek().fixedLang()) return fixed->code;
    if (cloudLang) return cloudLang->code;
    if (cloudReplaced && cloudReplaced->lang && cloudReplaced->confirmed) return cloudReplaced->lang->code;
    return std::nullopt;
}

bool ListenEngine::offersCloud() const {
    if (!isRunning || cloudListening || !cloudService()) return false;
    // A local recogniser whose language is certain enough needs no help. Otherwise a model problem
    // brings the offer at once, and a download only after 90 seconds.
    if (recognizer && recordable()) return false;
    if (modelProblem) return true;
    const auto d = downloading();
    return d && since(d->since) >= 90;
}

void ListenEngine::aiServiceChanged() {
    if (!cloudListening || !cloudVia) return;
    std::optional<AIProvider::Kind> current;
    if (translator && translator->dora) current = translator->dora->config().provider.id;
    if (current == cloudVia->provider && !(cloudVia->server && !Recognition::serverPreferred)) return;
    debugLog("cloud: the AI service changed (" + kindName(cloudVia->provider) + " → " + kindName(current) +
             "), back to this Mac");
}

// cloudBack is left alone, so cloudModelArrived can set it before calling this; start and stop
// clear it themselves.
void ListenEngine::resetCloud() {
    cloudVia.reset();
    cloudReplaced.reset();
    cloudAwaiting.reset();
    cloudLang.reset();
    cloudListening = false;
    cloudFailures = 0;
}

void ListenEngine::cloudModelArrived() {
    // While server transcription is preferred, usable and has not fallen back, an arriving local
    // model does not end cloud hearing.
    if (Recognition::serverPreferred && !serverFellBack && translator && translator->dora && keyUsable(*translator->dora) &&
        translator->dora->config().transcribes())
        return;
    if (!cloudAwaiting || !installedLocales.count(cloudAwaiting->locale)) return;
    // A copy, because resetCloud clears cloudAwaiting and cloudLang. A fixed language wins, then
    // the cloud's language if installed, then the awaited one. Awaiting ja-JP while the cloud
    // hears ko-KR gives ko-KR if that model is present, else ja-JP.
    Lang target = *cloudAwaiting;
    if (const Lang* fixed = settings.sourceMode.peek().fixedLang())
        target = *fixed;
    else if (cloudLang && installedLocales.count(cloudLang->locale))
        target = *cloudLang;
    if (!installedLocales.count(target.locale)) return;
    debugLog("cloud: " + cloudAwaiting->locale + " is on the Mac, back to " + target.locale + " here");
    cloudBack = Back{cloudService().value_or("AI"), now()};
    // Compared before resetCloud clears cloudLang. If the cloud heard this same language it counts
    // as confirmed, and holdAudio then keeps the short buffer.
    const bool confirmed = cloudLang == target;
    resetCloud();
    ++generation;
    languageConfirmed = confirmed;
    holdAudio();
    switchTo(target, 0);
}

// ---- speech-model status -------------------------------------------------------------------------------

runtime::Task<void> ListenEngine::refreshInstalledLocales() {
    installedLocales = Recognition::installedLocales();
    // The simulated set can only hide installed models; it cannot add one that is absent.
    if (simulatedModels) {
        std::set<std::string> kept;
        for (const auto& l : installedLocales)
            if (simulatedModels->count(l)) kept.insert(l);
        installedLocales = std::move(kept);
    }
    // Candidates follow the order of sourceLanguages, which matters because start falls back to
    // the first of them.
    candidates.clear();
    for (const auto& l : sourceLanguages())
        if (installedLocales.count(l.locale)) candidates.push_back(l);
    auto list = [](const auto& items) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : items) {
            out += (first ? "\"" : ", \"") + item + "\"";
            first = false;
        }
        return out + "]";
    };
    std::vector<std::string> locales(installedLocales.begin(), installedLocales.end());
    std::vector<std::string> candidateLocales;
    for (const auto& c : candidates) candidateLocales.push_back(c.locale);
    debugLog("installed speech models: " + list(locales) + " candidates=" + list(candidateLocales));
    // Runs after both lists are rebuilt, since it looks up the awaited locale in installedLocales.
    if (cloudListening) cloudModelArrived();
    if (onStateChange) onStateChange();
    co_return;
}

std::optional<ListenEngine::Downloading> ListenEngine::downloading() const {
    std::optional<Download> entry;
    // The active language's own download comes first when no local recogniser is hearing it. In
    // other cases the oldest download is reported, so the waiting time in offersCloud is the
    // longest one.
    if (activeLang && (!recognizer || cloudListening))
        if (auto it = downloads.find(activeLang->locale); it != downloads.end()) entry = it->second;
    if (!entry && !downloads.empty()) {
        for (const auto& [locale, d] : downloads)
            if (!entry || d.since < entry->since) entry = d;
    }
    if (!entry) return std::nullopt;
    return Downloading{entry->lang, entry->since, fetchingModel && *fetchingModel == entry->lang};
}

// True only when the failed model was picked, belongs to the active language and no recogniser is
// running, so nothing can be heard until it is solved.
bool ListenEngine::blockedByModel() const {
    return isRunning && modelProblem && modelProblem->picked && !recognizer && activeLang &&
           *activeLang == modelProblem->lang;
}

void ListenEngine::retryModel() {
    if (!modelProblem) return;
    // Copied because the next steps clear the member. Both records of the failure are removed
    // before the new try.
    const ModelProblem problem = *modelProblem;
    debugLog("model retry: " + problem.lang.locale);
    modelProblem.reset();
    fetchFailed.erase(problem.lang.locale);
    if (problem.picked && isRunning) {
        // If the language is already active but has no recogniser, switching to it is enough.
        // Otherwise it is picked afresh, with the earlier confirmation withdrawn. A problem that
        // was not picked is only cleared.
        if (activeLang == problem.lang && !recognizer) {
            switchTo(problem.lang, 0);
        } else {
            languageConfirmed = false;
            pickLanguage(problem.lang);
        }
    }
    if (onStateChange) onStateChange();
}

}  // namespace ondrel
