/*
 * Ties push-to-talk to the rest of the model. A key press is posted to the main loop and reaches
 * talkDown, which opens the microphone gate of a running interpreter or else starts a press on the
 * speaking engine. The engine calls back through the hooks set in installSpeaking: for
 * translation, devices and a voice route, then with live phases for showSpeech and finished
 * sentences for speechLine. voiceID and voiceRoute turn the stored choice into something that can
 * be spoken now. Changes to the keys are stored in settings_ first and then put into effect by
 * applyTalkKey and applyToggleKey, which read them from there.
 */
#include <chrono>

#include "app/ai/ai_key.h"
#include "app/ai/ai_settings.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/coordinator/app_model.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/speaking/talk_keys.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaking/voice_reference.h"
#include "app/speaktest/speak_tester.h"
#include "platform/runtime/weak_hook.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;
using runtime::Task;
using runtime::weakHook;

namespace {

// Compared as a whole value: it selects the talkRight_ monitor in place of a registered
// combination, and is the one shortcut setShortcut accepts without a modifier.
const Shortcut kRightOption{61, 0};

Task<std::optional<std::string>> noKey() {
    throw std::runtime_error(AIFailure::of(AIFailure::Kind::noKey).name());
    // Never reached, but it makes the function a coroutine, so the failure travels in the returned
    // Task and is not thrown at the call.
    co_return std::nullopt;
}

// The languages whose key the speech service takes as a hint.
std::optional<std::string> hintFor(const std::string& language) {
    const auto key = VoiceCatalog::key(language);
    for (const char* hinted : {"ja", "ko", "de", "fr", "es"})
        if (key == hinted) return key;
    return std::nullopt;
}

SpeakPhase barPhase(SpeakEngine::Phase phase) {
    switch (phase) {
        case SpeakEngine::Phase::idle: return SpeakPhase::idle;
        case SpeakEngine::Phase::listening: return SpeakPhase::listening;
        case SpeakEngine::Phase::translating: return SpeakPhase::translating;
        case SpeakEngine::Phase::speaking: return SpeakPhase::speaking;
    }
    // Reached only by a value outside the enumerators, which is shown as idle.
    return SpeakPhase::idle;
}

}  // namespace

// Hooks 30 to 38 and 45: the speaking engine's and the keys'.
void AppModel::installSpeaking() {
    // The model holds the engine, the keys and the overlay, so a shared pointer in their hooks
    // would form a cycle and none of them would be freed.
    auto weak = weak_from_this();
    auto& engine = speak();
    engine.translate = [weak](std::string text, std::string from, std::string to,
                              SpeakEngine::Trace trace) -> Task<std::optional<std::string>> {
        auto m = weak.lock();
        // This lambda captures nothing, so its coroutine may outlive the temporary closure it is
        // called on.
        if (!m) return []() -> Task<std::optional<std::string>> { co_return std::nullopt; }();
        return m->listen().translate(std::move(text), std::move(from), std::move(to), TranslationService::Kind::speak,
                                     std::move(trace));
    };
    engine.interpret = [weak](std::string wav, std::string from, std::string to,
                              SpeakEngine::Trace trace) -> Task<std::optional<SpeakEngine::Interpretation>> {
        auto m = weak.lock();
        if (!m) return []() -> Task<std::optional<SpeakEngine::Interpretation>> { co_return std::nullopt; }();
        const auto& translator = m->translator();
        return holding(translator,
                       translator->interpret(std::move(wav), std::move(from), std::move(to), std::move(trace)));
    };
    engine.roomLanguage = weakHook(weak, [](AppModel& m) -> std::optional<std::string> {
        if (m.listen().activeLang) return m.listen().activeLang->code;
        return std::nullopt;
    });
    engine.inputDevice = weakHook(weak, [](AppModel& m) { return m.systemMic().recordingDevice(); });
    // Sets engine.route, the hook that picks the voice.
    applyVoice();
    engine.onStatus = weakHook(weak, [](AppModel& m, const std::string& text) { m.status.set(text); });
    engine.onLive = weakHook(weak, [](AppModel& m, SpeakEngine::Phase phase, const std::string& text,
                                      const std::string& translation) { m.showSpeech(phase, text, translation); });
    engine.onUtterance = weakHook(weak, [](AppModel& m, const std::string& text, const std::string& translation,
                                           const std::string& from, const std::string& to, double seconds) {
        m.speechLine(text, translation, from, to, seconds);
    });
    // The key sources call from their event handling; the work runs on the main queue.
    auto later = [weak](void (AppModel::*work)()) {
        // The weak pointer is locked only once the posted work runs, so a model that goes away
        // between the key event and its turn on the loop is left alone.
        return [weak, work] {
            runtime::RunLoop::main().post([weak, work] {
                if (auto m = weak.lock()) ((*m).*work)();
            });
        };
    };
    talkCombo_->onDown = later(&AppModel::talkDown);
    talkRight_->onDown = later(&AppModel::talkDown);
    talkCombo_->onUp = later(&AppModel::talkUp);
    talkRight_->onUp = later(&AppModel::talkUp);
    talkRight_->onCancel = [weak] {
        runtime::RunLoop::main().post([weak] {
            auto m = weak.lock();
            if (!m) return;
            // A cancelled press reports no release: during a meeting the gate closes here, else push-to-talk
            // would keep sending the microphone.
            if (m->interpreter().isRunning()) m->talkKeyDown.set(false);
            // Runs with or without a meeting, so a press that began before the meeting started is
            // dropped as well.
            m->speak().pressCancelled();
        });
    };
    // 39 to 44: the subtitle bar's.
    overlay_->onMic = weakHook(weak, [](AppModel& m) { m.setMic(m.settings_->listenSource.peek() == "system"); });
    overlay_->onClose = weakHook(weak, [](AppModel& m) { m.setSubtitleBar(false); });
    overlay_->onSetAuto = weakHook(weak, [](AppModel& m, bool on) {
        // Stored before modeChanged(), because the mode hook below answers from settings_ and must
        // already give the new value.
        m.settings_->overlayAuto.set(on);
        m.settings_->save();
        m.overlay_->modeChanged();
        m.announce();
    });
    overlay_->onSettings = weakHook(weak, [](AppModel& m) { m.openSettings(SettingsSection::overlay); });
    overlay_->onCollapsed = weakHook(weak, [](AppModel& m) {
        auto& engine = m.listen();
        // The listening engine's text goes together with the bar's; emptying the bar alone would
        // leave the old segments in the engine.
        engine.segments.clear();
        engine.volatileTranslation.clear();
        engine.lastVolatileSent.clear();
        m.overlay_->setSubtitle("", "");
    });
    // Asked for a value directly, so it needs an answer even when the model is gone: automatic
    // hiding with 4.0 as the delay.
    overlay_->mode = [weak] {
        auto m = weak.lock();
        if (!m) return OverlayController::Mode{true, 4.0};
        return OverlayController::Mode{m->settings_->overlayAuto.peek(), m->settings_->overlayHideAfter.peek()};
    };
    toggleKey_->onDown = [weak] {
        runtime::RunLoop::main().post([weak] {
            auto m = weak.lock();
            if (!m) return;
            // Any display mode other than "bar" counts as off, so the key turns the bar on from
            // all of them.
            m->setSubtitleBar(m->settings_->displayMode.peek() != "bar");
        });
    };
}

// While the interpreter runs, the key is only a gate kept in talkKeyDown and the speaking engine
// is not told of the press.
void AppModel::talkDown() {
    if (interpreter().isRunning())
        talkKeyDown.set(true);
    else
        speak().pressBegan();
}

void AppModel::talkUp() {
    if (interpreter().isRunning())
        talkKeyDown.set(false);
    else
        speak().pressEnded();
}

// The user's own push-to-talk sentence on the live displays.
void AppModel::showSpeech(SpeakEngine::Phase phase, const std::string& text, const std::string& translation) {
    // Muting and the phase follow the engine even during a speaking test; only the captions and
    // the bar below are skipped then.
    muteRoomWhileSpeaking(phase != SpeakEngine::Phase::idle);
    speakPhase.set(phase);
    if (speakTester().busy()) return;
    if (phase == SpeakEngine::Phase::listening && !text.empty()) {
        // The first words of the user reveal the meeting once; speechHeard blocks further calls
        // until it is reset.
        if (!speechHeard && interpreter().isRunning()) {
            speechHeard = true;
            revealLiveMeeting(false);
        }
        heardWords();
    }
    // Idle with no text changes nothing here, so the last sentence stays on the live display,
    // while the bar below drops its speaking state. Otherwise, empty text shows 你正在说… and "hi"
    // shows 你：hi.
    if (phase != SpeakEngine::Phase::idle || !text.empty()) {
        liveSource.set(text.empty() ? localized("你正在说…") : localized("你：") + text);
        liveTranslation.set(translation);
    }
    if (settings_->displayMode.peek() != "bar") return;
    if (!overlay_->isShown()) overlay_->show();
    if (phase == SpeakEngine::Phase::idle && text.empty())
        overlay_->setSpeaking(std::nullopt);
    else
        overlay_->setSpeaking(OverlaySpeaking{barPhase(phase), text, translation});
}

// Adds the user's finished sentence to the live record; with no record running it is not kept.
void AppModel::speechLine(const std::string& text, const std::string& translation, const std::string& from,
                          const std::string& to, double seconds) {
    const auto started = store_->liveStart();
    if (!started) return;
    ++lineCounter;
    TranscriptLine line;
    line.id = "m" + std::to_string(lineCounter);
    // The hook fires after the sentence, so its length is taken off to get the start: 3 s of
    // speech reported 65 s into the record gets 62. The floor of 0 covers speech that began before
    // the record did.
    line.t = std::max(0.0, std::chrono::duration<double>(now() - *started).count() - seconds);
    line.speaker = "me";
    line.src = text;
    line.dst = translation;
    line.srcLang = from;
    line.dstLang = to;
    store_->append(line);
    heardWords();
}

// Keeps both room listeners muted while the engine is busy, and for 400 ms after it goes idle.
void AppModel::muteRoomWhileSpeaking(bool busy) {
    if (busy) {
        // An unmute still pending from the previous sentence would otherwise lift the mute in the
        // middle of this one.
        unmuteRoom_.cancel();
        listen().setRoomMuted(true);
        roomListen().setRoomMuted(true);
        return;
    }
    unmuteRoom_ = runtime::Timer::after(std::chrono::milliseconds(400), weakHook(weak_from_this(), [](AppModel& m) {
        // The phase is checked again when the timer fires, since the engine may have become busy
        // in the meantime.
        if (m.speak().phase() != SpeakEngine::Phase::idle) return;
        m.listen().setRoomMuted(false);
        m.roomListen().setRoomMuted(false);
    }));
}

void AppModel::enableSpeaking(bool on) {
    settings_->speakEnabled.set(on);
    settings_->save();
    // The tasks below own a copy of the engine pointer, so it outlives the model if they are still
    // running.
    auto engine = speak_;
    if (on) {
        settings_->speakConfirmed.set(true);
        settings_->save();
        announce();
        // Nothing waits for the answer: the key and the devices are set up at once, and a refusal
        // is only logged.
        platform_.microphone->request([](bool granted) {
            if (!granted) debugLog("microphone permission denied");
        });
        applyTalkKey();
        outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
        applySystemMic();
        runtime::spawn([engine]() -> Task<void> { co_await engine->prepare(); });
    } else {
        announce();
        // speakEnabled is already false, so this only takes the key away. It comes before the
        // microphone and the analyzer are let go, so the key stops acting first.
        applyTalkKey();
        systemMic().release();
        refreshSystemMic();
        runtime::spawn([engine]() -> Task<void> { co_await engine->teardownAnalyzer(); });
    }
}

// ---- talk keys -----------------------------------------------------------------------------------------------

void AppModel::applyTalkKey() {
    // Both sources are stopped before one is chosen, so the function can be called after any
    // change and never leaves two keys active.
    talkCombo_->unregister();
    talkRight_->stop();
    bool needsPermission = false;
    if (settings_->speakEnabled.peek() && !shortcutsSuspended) {
        if (settings_->talkKey.peek() == kRightOption)
            needsPermission = !talkRight_->start();
        else
            talkCombo_->registerKey(settings_->talkKey.peek());
    }
    // Only a failed start of the right-key monitor sets this; a combination never does.
    talkNeedsPermission.setIfChanged(needsPermission);
    if (needsPermission && !permissionPoll_.isActive()) {
        // Linux asks no Input Monitoring permission: the monitor is simply tried again each second.
        permissionPoll_ = runtime::Timer::every(std::chrono::seconds(1), weakHook(weak_from_this(), [](AppModel& m) {
            // Cancelled first, because applyTalkKey arms a new timer only when none is active. If
            // the start fails again the poll goes on with a fresh timer; if it succeeds, nothing
            // is left running.
            m.permissionPoll_.cancel();
            m.applyTalkKey();
        }));
    }
}

void AppModel::applyToggleKey() {
    toggleKey_->unregister();
    // While shortcuts are suspended no registration is tried, so toggleKeyTaken keeps its last
    // value.
    if (shortcutsSuspended) return;
    toggleKeyTaken.setIfChanged(!toggleKey_->registerKey(settings_->toggleKey.peek()));
}

// Returns the reason for a refusal, or nullopt once the shortcut is stored and active. The checks
// all come before the first write, so a refused shortcut leaves settings and keys as they were.
std::optional<std::string> AppModel::setShortcut(const Shortcut& shortcut, ShortcutRole role) {
    const bool rightOption = shortcut == kRightOption;
    if (rightOption && role == ShortcutRole::toggle) return localized("右 ⌥ 只能用于“按住说话”");
    // One bit of the mask is enough. The right option key has no modifiers and would fail here,
    // hence the exemption.
    if (!rightOption && (shortcut.modifiers & 0x1100) == 0) return localized("请包含 ⌃ 或 ⌘，否则会影响正常打字");
    const auto& other = role == ShortcutRole::talk ? settings_->toggleKey.peek() : settings_->talkKey.peek();
    if (shortcut == other) return localized("与另一个快捷键冲突");
    if (shortcut.isSystemShortcut()) return shortcut.display() + localized(" 是系统快捷键，换一个吧");
    const auto& own = role == ShortcutRole::talk ? settings_->talkKey.peek() : settings_->toggleKey.peek();
    // The role's present shortcut is not tried, because the model may hold it itself and would
    // then report its own key as taken.
    if (!rightOption && shortcut != own) {
        HotKey trial(platform_.keys, 9, shortcut);
        const bool ok = trial.registerKey();
        // The trial has to let go before applyTalkKey or applyToggleKey registers the same
        // combination for real.
        trial.unregister();
        if (!ok) return shortcut.display() + localized(" 已被其他应用占用，换一个吧");
    }
    (role == ShortcutRole::toggle ? settings_->toggleKey : settings_->talkKey).set(shortcut);
    settings_->save();
    applyTalkKey();
    applyToggleKey();
    announce();
    return std::nullopt;
}

// ---- voices ------------------------------------------------------------------------------------------------

bool AppModel::usableKey() const {
    // Only a state known to be invalid rules a key out, so one that has not been checked yet
    // counts as usable.
    return dora_->key().has_value() && !dora_->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid);
}

// Gives the stored choice for the language if it still holds, else the catalog's default, which
// depends on whether cloud voices can be used now.
std::optional<std::string> AppModel::voiceID(const std::string& language) {
    const auto config = dora_->config();
    const bool cloud = usableKey() && config.hasVoices();
    const auto fallback = VoiceCatalog::defaultID(language, cloud);
    const auto& stored = settings_->speakVoices.peek();
    const auto it = stored.find(VoiceCatalog::key(language));
    if (it == stored.end()) return fallback;
    const auto& id = it->second;
    if (id.starts_with("system:")) return id;
    if (id == "clone") {
        // A cloned voice needs all three: a saved reference, a usable key and a provider that
        // clones. The setting is left alone, so the choice returns once they are met again.
        if (VoiceReference::exists() && usableKey() && config.provider.clones) return id;
        return fallback;
    }
    // A remote voice must still be in the catalog. The key is not checked here; voiceRoute does
    // that and goes to the system voice without one.
    for (const auto& voice : VoiceCatalog::remote(language))
        if (voice.id == id) return id;
    return fallback;
}

void AppModel::setVoice(const std::string& id, const std::string& language) {
    // Works on a copy and sets the whole map, under the same catalog key that voiceID looks up.
    auto voices = settings_->speakVoices.peek();
    voices[VoiceCatalog::key(language)] = id;
    settings_->speakVoices.set(std::move(voices));
}

// Reads the id by its prefix. Whatever cannot be served at the moment ends as a plain SystemRoute,
// so the caller gets a route in every case.
SpeakEngine::VoiceRoute AppModel::voiceRoute(const std::optional<std::string>& id, const std::string& language) {
    using StreamRoute = SpeakEngine::StreamRoute;
    using SystemRoute = SpeakEngine::SystemRoute;
    if (!id) return SystemRoute{};
    // Cuts the seven characters of "system:", so "system:abc" gives "abc".
    if (id->starts_with("system:")) return SystemRoute{id->substr(7)};
    const auto config = dora_->config();
    if (!usableKey() || !config.hasVoices()) return SystemRoute{};
    auto weak = weak_from_this();
    // Each stream asks the client when it is spoken, so a later key or service is the one used.
    auto stream = [weak](std::optional<std::string> voice, std::optional<RivoZuvizo::Reference> reference,
                         std::optional<std::string> hint) {
        return StreamRoute{[=](const std::string& text) -> SpeakOutput::ChunkStream {
            auto m = weak.lock();
            // With the model gone, the stream fails with the no-key error when its chunk is asked
            // for.
            if (!m) return [] { return noKey(); };
            return SpeakOutput::chunks(m->dora_->speech(text, voice, reference, hint));
        }};
    };
    if (id->starts_with("cloud:")) return stream(id->substr(6), std::nullopt, std::nullopt);
    if (*id == "clone") {
        // The reference is loaded when the route is made, so the stream carries its own copy and
        // uses no voice name.
        auto saved = VoiceReference::reference();
        if (!config.provider.clones || !saved) return SystemRoute{};
        return stream(std::nullopt, RivoZuvizo::Reference{saved->first, saved->second}, hintFor(language));
    }
    // Other ids lose their first five characters. The size test keeps substr from throwing on a
    // shorter id, and five characters or fewer give an empty voice name.
    return stream(id->size() > 5 ? id->substr(5) : std::string(), std::nullopt, hintFor(language));
}

// The route is worked out each time the engine asks, so a new voice, key or provider counts from
// the next request without setting the hook again.
void AppModel::applyVoice() {
    speak().route = [weak = weak_from_this()](const std::string& language) -> SpeakEngine::VoiceRoute {
        auto m = weak.lock();
        if (!m) return SpeakEngine::SystemRoute{};
        return m->voiceRoute(m->voiceID(language), language);
    };
}

void AppModel::previewVoice(const std::string& id, const std::string& language, std::optional<std::string> text) {
    previewing.set(id);
    auto route = voiceRoute(id, language);
    runtime::spawn([weak = weak_from_this(), id, language, text = std::move(text), route]() -> Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        const auto started = runtime::RunLoop::main().now();
        auto engine = m->speak_;
        // Dropped before the wait, so a long preview keeps only the engine alive and not the
        // model.
        m.reset();
        co_await engine->speak(text.value_or(VoiceCatalog::sample(language)), language, AudioDevices::defaultOutput(),
                               route);
        const double took = std::chrono::duration<double>(runtime::RunLoop::main().now() - started).count();
        debugLog("voice preview " + id + " " + language + " took " + platform::text::interpolate("%.2f", {took}) + " s");
        // Another preview may have started meanwhile and replaced the id; clearing it then would
        // end the mark of the newer one.
        if (auto model = weak.lock(); model && model->previewing.peek() == id) model->previewing.set(std::nullopt);
    });
}

void AppModel::speakFromChanged() {
    announce();
    // With speaking off there is nothing to prepare; enableSpeaking does it when it is turned on.
    if (!settings_->speakEnabled.peek()) return;
    runtime::spawn([engine = speak_]() -> Task<void> { co_await engine->prepare(); });
}

}  // namespace ondrel
