/*
 * Ties together the parts of a desktop meeting application: it creates the settings, session
 * store, keys, relay and AI client, connects their callbacks and passes setting changes on to the
 * engines that depend on them. The constructor makes the members needed at start; install() then
 * creates the listening, speaking, interpreting and notes engines and hooks them up, which needs a
 * model already owned by a shared pointer. Hooks refer back to the model weakly, so they do not
 * keep it alive. Network reports and voice unit changes are posted to the main run loop before
 * they touch it.
 */
#include "app/coordinator/app_model.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>

#include "app/ai/ai_key.h"
#include "app/ai/ai_probes.h"
#include "app/ai/ai_settings.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/audio/audio_router.h"
#include "app/audio/echo_gate.h"
#include "app/audio/voice_mic.h"
#include "app/diagnostics/diagnostics.h"
#include "app/import/file_importer.h"
#include "app/listening/cloud_hearing_request.h"
#include "app/listening/recognition.h"
#include "app/notes/notes_engine.h"
#include "app/onboarding/sample_player.h"
#include "app/records/recording_finisher.h"
#include "app/records/session_store.h"
#include "app/records/transcript_export.h"
#include "app/relay/relay_client.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "app/settings/ondrel_settings.h"
#include "app/speakers/speaker_naming.h"
#include "app/speakers/speaker_tagger.h"
#include "app/speaking/talk_keys.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaktest/speak_tester.h"
#include "app/updates/login_item.h"
#include "app/updates/updates.h"
#include "platform/audio/audio_system.h"
#include "platform/net/path_monitor.h"
#include "platform/runtime/weak_hook.h"
#include "platform/storage/defaults.h"
#include "platform/storage/paths.h"
#include "platform/system/global_keys.h"
#include "platform/system/notifications.h"
#include "platform/system/workspace.h"
#include "platform/text/localization.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace runtime = platform::runtime;
using runtime::Task;
using runtime::weakHook;

namespace {

// The relay's notes completion for the AI client; a model that is gone has no one signed in.
Task<std::string> relayNotes(std::weak_ptr<AppModel> weak, std::string system, std::string user, int maxTokens,
                             bool json) {
    // The locked model goes out of scope with this if, so only the relay client is held while the
    // completion is awaited, and the model can be released meanwhile.
    std::shared_ptr<RelayClient> relay;
    if (auto m = weak.lock()) relay = m->relay();
    if (!relay) throw RelayError::notSignedIn();
    co_return co_await relay->notesCompletion(std::move(system), std::move(user), maxTokens, json);
}

}  // namespace

// Leaves loginItem unset, in which case the constructor makes a LoginItem of its own.
AppModel::Platform AppModel::Platform::desktop() {
    auto& loop = runtime::RunLoop::main();
    Platform p;
    p.keys = platform::system::GlobalKeys::x11(loop);
    p.path = platform::net::systemPathSource();
    p.notifications = platform::system::NotificationCenter::desktop(loop);
    p.microphone = platform::system::MicrophoneAccess::desktop();
    p.installerPaths.resources = platform::storage::resourcesFolder();
    return p;
}

// Three steps whose order matters. The model gets its owner, then self_ is filled so that the
// update hooks made in the constructor can find it, then install() runs, whose weak_from_this()
// would give an empty pointer without an owner.
std::shared_ptr<AppModel> AppModel::create(Platform platform) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(platform)));
    *model->self_ = model;
    model->install();
    return model;
}

// Steps 1 to 9: every member created at start, before any hook.
AppModel::AppModel(Platform platform) : platform_(std::move(platform)) {
    settings_ = std::make_unique<AppSettings>();
    store_ = std::make_shared<SessionStore>(std::nullopt, std::make_shared<RecordingFinisher>());
    overlay_ = std::make_unique<OverlayController>();
    talkCombo_ = std::make_unique<HotKey>(platform_.keys, 1, Shortcut(61, 0));
    talkRight_ = std::make_unique<RightOptionKey>(platform_.keys);
    toggleKey_ = std::make_unique<HotKey>(platform_.keys, 2, Shortcut(1, 6144));
    // One object shared by the speak engine, the interpreter and both listening engines, so that
    // they attach to the same echo-cancelling unit instead of building several.
    voiceMic_ = std::make_shared<VoiceMic>();

    auto& defaults = settings_->defaults();
    lastSpeakLatency.set(defaults.number("lastSpeakLatency"));
    status.set(platform::text::localized("准备就绪"));
    installer_ = std::make_unique<VirtualMicInstaller>(platform_.installerPaths);
    relay_ = RelayClient::make();
    ondrel_ = std::make_unique<OndrelSettings>(defaults, false);
    dora_ = RivoZuvizo::create();
    networkMonitor_ = std::make_unique<platform::net::PathMonitor>(platform_.path);
    diagnostics_ = std::make_unique<Diagnostics>();
    // These hooks capture self_, a shared slot that create() fills later, because no shared
    // pointer owns the model while its constructor runs. Until then lock() gives null: busy
    // answers false and confirmEndingMeeting answers true.
    updates::Updates::Hooks hooks;
    // Hook 1: no update notice while a meeting runs.
    hooks.busy = [self = self_] {
        auto model = self->lock();
        return model && (model->running.peek() || model->speak().phase() != SpeakEngine::Phase::idle);
    };
    hooks.notifications = platform_.notifications;
    hooks.developmentBuild = DevBuild::isDevelopment();
    // An update would end a meeting being recorded: asked first; the first answer ends it.
    hooks.confirmEndingMeeting = [self = self_] {
        auto model = self->lock();
        if (!model || !model->running.peek()) return true;
        auto record = model->store_->session(model->store_->liveID.peek());
        // A meeting without a single line has nothing written down to lose, so the question is
        // skipped.
        if (!record || record->lines.empty()) return true;
        platform::ui::Application::activate();
        platform::ui::Alert alert;
        alert.messageText = platform::text::localized("正在记录会议");
        alert.informativeText = platform::text::localized("安装更新会结束这场记录，已记下的内容会保存。");
        alert.buttons = {platform::text::localized("结束并更新"), platform::text::localized("取消")};
        debugLog("update: asking \"" + alert.messageText + "\"");
        if (platform::ui::runAlert(alert) != 0) return false;
        // The meeting is told to stop before the update is let through; answering true first would
        // leave it running when the installation begins.
        model->stop(std::nullopt);
        return true;
    };
    hooks.openPage = [](const platform::net::Url& page) { platform::ui::Backend::current().openURL(page.absoluteString()); };
    hooks.installTarget = [] {
        auto target = updates::runningCopy();
        target.quit = [] { platform::ui::Application::terminate(); };
        return target;
    };
    updates_ = std::make_unique<updates::Updates>(defaults, appVersion(), std::move(hooks));
    loginItem_ = platform_.loginItem ? platform_.loginItem : std::make_shared<LoginItem>();
    sample_ = std::make_unique<SamplePlayer>();
    speakers_ = std::make_unique<SpeakerTagger>();
    micStatus.set(platform_.microphone->status());
    // A stored name that matches no section is ignored and the default stays. The function is
    // written with its namespace because the member settingsSection hides it inside this class.
    if (auto stored = defaults.string("settingsSection"))
        if (auto section = ondrel::settingsSection(*stored)) settingsSection.set(*section);
    // With nothing stored yet, the sidebar counts as shown.
    sidebarShown.set(defaults.boolean("mainSidebarShown").value_or(true));
}

AppModel::~AppModel() = default;

AppModel::Date AppModel::now() const { return runtime::RunLoop::main().date(); }

// ---- lazy members ----------------------------------------------------------------------------------------

ListenEngine& AppModel::listen() {
    // The pattern of the accessors below: create on first use, then note the name in created_,
    // which so records the order in which creation finished. The check takes no lock, so first
    // calls must not race with one another.
    if (!listen_) {
        listen_ = ListenEngine::create(*settings_, ListenEngine::Role::main, platform_.path);
        created_.push_back("listen");
    }
    return *listen_;
}

SpeakEngine& AppModel::speak() {
    if (!speak_) {
        speak_ = SpeakEngine::create(*settings_, voiceMic_);
        created_.push_back("speak");
    }
    return *speak_;
}

ListenEngine& AppModel::roomListen() {
    if (!roomListen_) {
        roomListen_ = ListenEngine::create(*settings_, ListenEngine::Role::room, platform_.path);
        created_.push_back("roomListen");
    }
    return *roomListen_;
}

SystemMic& AppModel::systemMic() {
    if (!systemMic_) {
        systemMic_ = std::make_unique<SystemMic>(*settings_);
        created_.push_back("systemMic");
    }
    return *systemMic_;
}

Interpreter& AppModel::interpreter() {
    if (!interpreter_) {
        interpreter_ = Interpreter::make(relay_, voiceMic_);
        created_.push_back("interpreter");
    }
    return *interpreter_;
}

SpeakTester& AppModel::speakTester() {
    if (!speakTester_) {
        // Asking for speak() creates that engine first if it is not there yet. The tester shares
        // ownership of it, so the engine lives at least as long as the tester holds it.
        speakTester_ = SpeakTester::make(speak().shared_from_this(), dora_, *settings_);
        // The test asks the same microphone permission as everything else the model runs.
        speakTester_->microphone = platform_.microphone;
        created_.push_back("speakTester");
    }
    return *speakTester_;
}

const std::shared_ptr<TranslationService>& AppModel::translator() {
    if (!translator_) {
        translator_ = std::make_shared<TranslationService>(dora_);
        created_.push_back("translator");
    }
    return translator_;
}

FileImporter& AppModel::importer() {
    if (!importer_) {
        // translator() is evaluated while the importer is being created, so a translator made here
        // enters created_ before the importer does.
        importer_ = FileImporter::create(store_, *settings_, translator());
        created_.push_back("importer");
    }
    return *importer_;
}

NotesEngine& AppModel::notes() {
    if (!notes_) {
        notes_ = NotesEngine::create(dora_, store_);
        created_.push_back("notes");
    }
    return *notes_;
}

SpeakerNamer& AppModel::speakerNamer() {
    if (!speakerNamer_) {
        // install() does not create this one. Its onVoice hook does, when a voice is found during
        // a live meeting, unless something asked for the namer earlier.
        speakerNamer_ = SpeakerNamer::create(dora_, store_);
        // Read at each reply: the flag may be switched while the application runs.
        speakerNamer_->logReplies = [weak = weak_from_this()] {
            auto m = weak.lock();
            return m && m->settings_->defaults().boolValue("debug");
        };
        created_.push_back("speakerNamer");
    }
    return *speakerNamer_;
}

// ---- hooks -------------------------------------------------------------------------------------------------

void AppModel::install() {
    auto weak = weak_from_this();

    // The lazy members, in the order their first hooks create them.
    listen();
    roomListen();
    speak();
    interpreter();
    speakTester();
    translator();
    importer();
    notes();

    // 2, 3
    speak().micTaken = [] { return false; };
    speak().playedShare = weakHook(weak, [](AppModel& m, Date from, Date to) {
        // The echo gate counts in seconds since the clock's epoch. heardWords further down is
        // given its time in the same unit, so a change to one conversion has to be made in the
        // other.
        auto seconds = [](Date d) { return std::chrono::duration<double>(d.time_since_epoch()).count(); };
        return m.roomListen().echoGate->playedShare(seconds(from), seconds(to));
    });
    // 4
    roomListen().onStateChange = weakHook(weak, [](AppModel& m) { m.refresh(); });
    listen().onStateChange = weakHook(weak, [](AppModel& m) { m.refresh(); });
    // 5, 6
    listen().onStatus = weakHook(weak, [](AppModel& m, const std::string& text) {
        m.status.set(text);
        m.overlay_->setStatus(text);
    });
    // Only logged: the status text and the overlay show one line, which belongs to the main
    // engine.
    roomListen().onStatus = [](const std::string& text) { debugLog("room engine: " + text); };
    // The rest of the listening engines' hooks. No engine runs a meeting here; one that did would lose
    // nothing of what it heard.
    for (auto* engine : {&listen(), &roomListen()}) {
        // Copied by value because the hooks outlive this loop. The side decides the path of a
        // finished sentence: heardOnline for the main engine, heardInRoom for the room engine.
        const auto side = engine->role;
        engine->onSubtitle = weakHook(weak, [side](AppModel& m, const std::string& source,
                                                   const std::string& translation) {
            m.heardDraft(side, source, translation);
        });
        engine->onFinal = weakHook(weak, [side](AppModel& m, const Segment& segment, double duration) {
            if (side == ListenEngine::Role::main)
                m.heardOnline(segment, duration);
            else
                m.heardInRoom(segment, duration);
        });
        engine->onTranslated = weakHook(weak, [](AppModel& m, int id, const std::string& text) {
            m.translated(id, text);
        });
        engine->onRefined = weakHook(weak, [](AppModel& m, int id, const std::string& text) { m.refined(id, text); });
        engine->onTiming = weakHook(weak, [](AppModel& m, const SentenceTiming& t) { m.diagnostics_->record(t); });
        engine->translationOff = weakHook(weak, [](AppModel& m) {
            return m.settings_->subtitles.peek() == "original";
        });
        engine->roomDevice = weakHook(weak, [](AppModel& m) { return AudioDevices::roomMic(m.fakeGoneMics); });
    }
    // Words on the meeting side are no echo in the room.
    listen().onWords = weakHook(weak, [](AppModel& m) {
        m.roomListen().echoGate->heardWords(std::chrono::duration<double>(m.now().time_since_epoch()).count());
    });
    // 7
    speakers().onVoice = weakHook(weak, [](AppModel& m, const std::string& lineID, int64_t voice) {
        // The voice is stored before the guess, since the namer works on the same store. Outside a
        // live meeting the voice is still stored, but no name is guessed.
        m.store_->setVoice(lineID, voice);
        if (auto live = m.store_->liveID.peek()) m.speakerNamer().guess(*live, false);
    });
    // 8
    speakerSetting_ = settings_->speakerVoices.sink(
        weakHook(weak,
                 [](AppModel& m, bool on) {
                     // Three places follow this setting together: the export flag, which is shared
                     // by the whole program, and the voice capture of both routers. Changing one
                     // alone would let exports and captured voices disagree.
                     TranscriptExport::voices = on;
                     m.listen().router().setVoiceCapture(on);
                     m.roomListen().router().setVoiceCapture(on);
                 }),
        true);
    // 9, 10
    diagnostics_->enabled = weakHook(weak, [](AppModel& m) { return m.settings_->diagnostics.peek(); });
    diagnostics_->folder = weakHook(weak, [](AppModel& m) { return m.liveFolder(); });
    // Reads the permission as it stands and does not prompt for it. It captures the microphone
    // access object rather than the model, so it can answer without one.
    interpreter().micAuthorized = [microphone = platform_.microphone]() -> Task<bool> {
        co_return microphone->status() == platform::system::MicrophoneAuthorization::authorized;
    };
    // 11
    speak().onTiming = weakHook(weak, [](AppModel& m, const SentenceTiming& t) { m.diagnostics_->record(t); });
    interpreter().onTiming = weakHook(weak, [](AppModel& m, const SentenceTiming& t) { m.diagnostics_->record(t); });
    // 12
    speak().onLatency = weakHook(weak, [](AppModel& m, double seconds) { m.setLastSpeakLatency(seconds); });
    speakTester().onLatency = weakHook(weak, [](AppModel& m, double seconds) { m.setLastSpeakLatency(seconds); });
    // 13
    speakTester().translate = [weak](std::string text, std::string from,
                                     std::string to) -> Task<std::optional<std::string>> {
        auto m = weak.lock();
        // This lambda is no coroutine itself; it locks the model just long enough to obtain a
        // task. With the model gone it hands back a task that yields no translation, so the tester
        // still has something to await.
        if (!m) return []() -> Task<std::optional<std::string>> { co_return std::nullopt; }();
        return m->listen().translate(std::move(text), std::move(from), std::move(to), TranslationService::Kind::speak,
                                     std::make_shared<TranslateTrace>());
    };
    // 14, 15, 16
    dora_->onCall = weakHook(weak, [](AppModel& m, const AICall& call) { m.diagnostics_->record(call); });
    // Both ask about the configured AI service's address.
    auto proxyHint = [weak]() -> Task<AICheck::ProxyHint> {
        // The address is looked up at the time of the question, so after a change of service the
        // hint concerns the new one. The translator is given this same function below.
        auto m = weak.lock();
        return ProxyProbe::hint(m ? m->dora_->config().base : std::nullopt);
    };
    dora_->proxyHint = proxyHint;
    dora_->localNetworkProbe = [](Url url) -> Task<bool> { return LocalNetworkProbe::denied(std::move(url)); };
    watchNetwork();
    // 17, 18, 19
    translator()->onDraft = weakHook(weak, [](AppModel& m, double seconds, bool ok) {
        m.diagnostics_->recordDraft(seconds, ok);
    });
    translator()->onHealth = weakHook(weak, [](AppModel& m, const TranslationHealth& health) {
        m.translationHealth.set(health);
    });
    translator()->proxyHint = proxyHint;
    // 20, 21
    dora_->relayAvailable = weakHook(weak, [](AppModel& m) { return m.notesAllowed(); });
    dora_->relayChat = [weak](std::string system, std::string user, int maxTokens, bool json) {
        return relayNotes(weak, std::move(system), std::move(user), maxTokens, json);
    };
    accountWatch_ = relay_->account.sink(weakHook(weak, [](AppModel& m, const std::optional<RelayClient::Account>&) {
        // A change of account withdraws the permission to write notes through the relay, so that
        // one account's permission does not pass to the next. The lock is the one notesAllowed()
        // reads under.
        std::lock_guard lock(m.notesAllowedLock_);
        m.notesAllowed_ = false;
    }));
    dora_->config = [weak]() {
        // Settings are read again on each call, so the client has no copy here that could go
        // stale. A configuration must be returned even when the model is gone, hence the default.
        if (auto m = weak.lock()) return aiConfig(*m->settings_);
        return AIConfig::defaultConfig();
    };
    // 22
    listen().translator = translator();
    roomListen().translator = translator();
    roomListen().voiceMic = voiceMic_;
    listen().voiceMic = voiceMic_;
    // 23
    voiceMic_->onUnitChanged = weakHook(weak, [](AppModel& m) {
        // The change is handed to the main loop, because the microphone may report it from another
        // thread. The model can be released before the posted work runs, so that work gets a weak
        // hook of its own. Both engines then renew the audio they had set up around the former
        // unit.
        runtime::RunLoop::main().post(weakHook(m.weak_from_this(), [](AppModel& model) {
            model.speak().newOutputEngine();
            model.interpreter().reconnectAudio();
        }));
    });
    // 24
    translator()->glossary = weakHook(weak, [](AppModel& m) { return m.notes().glossary(); });
    // 25
    Recognition::cloudHear = [weak](std::vector<uint8_t> audio, double seconds, std::optional<std::string> locale) {
        // Recognition::cloudHear belongs to no particular model: installing another model replaces
        // this hook. The weak pointer lets the function answer with nothing once its model is
        // gone.
        return cloudHear(weak, std::move(audio), seconds, std::move(locale));
    };
    // 26
    importer().onFinished = weakHook(weak, [](AppModel& m, const std::string& id) { m.importFinished(id); });
    // 27
    notes().language = [weak](const std::string& id) {
        auto m = weak.lock();
        return notesLanguageName(m ? m->notesLanguageCode(id) : std::string("zh-CN"));
    };
    // Has to come after the engines, the translator and dora_->config are in place, because it
    // reconfigures the client and then notifies them.
    applyAIService();
    // 28, 29
    installer_->speakThrough = [weak](std::string text, std::string language, OutputDevice device) -> Task<void> {
        // holding ties the engine to its speaking task, so the sentence can be finished even if
        // the model is released in the middle. speak_ is used directly because install() has
        // created the engine before this hook can run.
        if (auto m = weak.lock())
            return holding(m->speak_, m->speak_->speak(std::move(text), std::move(language), device));
        return []() -> Task<void> { co_return; }();
    };
    installer_->onLoaded = weakHook(weak, [](AppModel& m) { m.virtualMicInstalled(); });
    installer_->micPermission = [mic = platform_.microphone] { return static_cast<int>(mic->status()); };
    installer_->requestMicPermission = [mic = platform_.microphone]() -> Task<void> {
        // Turns the callback into something awaitable: the first half is resolved when the user
        // has answered, the second is what the coroutine waits on. The yes or no is dropped here;
        // micPermission gives the resulting state.
        auto answer = runtime::makePromise<void>();
        mic->request([promise = answer.first](bool) { promise.resolve(); });
        co_await std::move(answer.second);
    };
    installSpeaking();
    applyToggleKey();

    // 12, 13
    outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
    watchInterpreter();
    // 14: the end timer.
    endTimer_ = runtime::Timer::every(std::chrono::seconds(2), weakHook(weak, [](AppModel& m) {
        // The timer is set up at the very end of install(), so both checks find the hooks above
        // connected.
        m.watchEnd();
        m.watchRoomMic();
    }));
}

bool AppModel::notesAllowed() const {
    std::lock_guard lock(notesAllowedLock_);
    return notesAllowed_;
}

std::optional<std::filesystem::path> AppModel::liveFolder() const {
    auto id = store_->liveID.peek();
    if (!id) return std::nullopt;
    // Joining an empty component ends the path with a separator, as in root/abc/ for the meeting
    // abc, which marks it as a folder.
    return store_->root() / *id / "";
}

// ---- cloud hearing ---------------------------------------------------------------------------------------

int AppModel::hearingTokens(double seconds) { return CloudHearing::tokens(seconds); }

// Has a piece of audio heard by the configured AI service. The locale becomes a language hint, the
// service is asked with the model released, and the reply is parsed with the hint, target and
// duration. Without a usable service, on an error or once the model is gone, the result is empty.
Task<std::optional<CloudHeard>> AppModel::cloudHear(std::weak_ptr<AppModel> weak, std::vector<uint8_t> audio,
                                                    double seconds, std::optional<std::string> locale) {
    // The coordinator is not held while the service answers: it may be released meanwhile.
    auto m = weak.lock();
    if (!m) co_return std::nullopt;
    std::optional<std::string> hint;
    if (locale) {
        // Turns a locale into its language code, such as en-US into en. A locale missing from the
        // list leaves the hint empty and is then treated like a piece that states no language.
        for (const auto& row : sourceLanguages())
            if (row.locale == *locale) {
                hint = row.code;
                break;
            }
    }
    // A piece without a hint is an import's that states no language: it is asked towards the target its
    // lines take, that of the language the import is worked in.
    const std::string target =
        m->settings_->resolvedTarget(hint ? hint : std::optional(m->importer().lastLanguage().code));
    // Everything needed after the model is let go is copied out here: the shared client and its
    // configuration by value.
    auto dora = m->dora_;
    const auto config = dora->config();
    // A stored key is not enough: one already known to be invalid is not tried again.
    const bool usable = dora->key().has_value() && !dora->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid);
    std::optional<AIError> error;
    std::optional<CloudHeard> heard;
    // A service with a transcription endpoint is preferred; one whose chat accepts audio is the
    // second choice. Their replies have different shapes, so they go through transcript and parse
    // respectively.
    if (usable && config.transcribes()) {
        m.reset();
        auto reply = co_await dora->transcribe(std::string(audio.begin(), audio.end()), std::nullopt, 12);
        if (reply)
            heard = CloudHearing::transcript(reply->text, reply->language, hint, target, seconds);
        else
            error = reply.error();
    } else if (usable && config.provider.hearsAudio) {
        // The glossary comes from the model's translator, so the request must be complete before
        // the model is released on the next lines.
        auto request = CloudHearing::request(std::string(audio.begin(), audio.end()), seconds, target, hint,
                                             m->translator()->glossary(), RivoZuvizo::Priority::notes, "heard-them");
        m.reset();
        auto reply = co_await dora->chat(std::move(request));
        if (reply)
            heard = CloudHearing::parse(*reply, target, hint, seconds);
        else
            error = reply.error();
    } else {
        error = AIError(AIFailure::of(AIFailure::Kind::noKey));
    }
    // m is still set when no service was asked, and empty after either await. If the model went
    // away meanwhile, even a good reply is discarded.
    if (!m) m = weak.lock();
    if (!m) co_return std::nullopt;
    if (error) {
        debugLog("import: hear failed: " + error->description);
        // Looks at the member instead of calling importer(), which would create an importer merely
        // to count a failure.
        if (m->importer_) ++m->importer_->hearFailures;
        co_return std::nullopt;
    }
    co_return heard;
}

// ---- notes language ----------------------------------------------------------------------------------------

std::string AppModel::notesLanguageName(const std::string& code) { return TranslationTexts::englishName(code); }

// A choice made for this meeting wins over the general setting.
std::string AppModel::notesChoice(const std::string& id) const {
    const auto& map = notesLanguageFor.peek();
    if (auto it = map.find(id); it != map.end()) return it->second;
    return settings_->notesLanguage.peek();
}

std::optional<std::string> AppModel::meetingLanguage(const std::optional<std::string>& id) {
    // Counts the lines of the others by source language; the user's own, marked me, are left out.
    // With five zh lines from me, one en and two ja, the answer is ja. If nobody else has spoken,
    // the live engine's current language is tried next.
    if (auto record = store_->session(id)) {
        std::map<std::string, int> counts;
        for (const auto& line : record->lines)
            if (line.speaker != "me") ++counts[line.srcLang];
        // Ties go to the code that sorts first.
        auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        if (best != counts.end()) return best->first;
    }
    // Two empty optionals compare equal, so a call without an id while no meeting is live also
    // reaches the engine's current language.
    if (id == store_->liveID.peek()) {
        if (listen().activeLang) return listen().activeLang->code;
    }
    return std::nullopt;
}

std::string AppModel::notesLanguageCode(const std::string& id) {
    // The meeting's language is used only for the choice source. Other choices give the user's own
    // language, and so does source when no language can be told.
    if (notesChoice(id) == "source")
        if (auto code = meetingLanguage(id)) return *code;
    return settings_->myLanguage();
}

std::string AppModel::subtitles() const {
    if (auto mode = meetingSubtitles.peek()) return *mode;
    return settings_->subtitles.peek();
}

// Decides which text goes into which half of the pair. In translation mode, Hello without a
// translation yet gives Hello and an empty second half, so the line is not blank while waiting;
// once 你好 arrives it gives an empty first half and 你好. Original mode puts the source second, and
// other modes pass both through.
std::pair<std::string, std::string> AppModel::displayed(const std::string& source,
                                                        const std::string& translation) const {
    const auto mode = subtitles();
    if (mode == "original") return {"", source};
    if (mode == "translation") {
        if (!translation.empty()) return {"", translation};
        return {source, ""};
    }
    return {source, translation};
}

void AppModel::setSubtitles(const std::string& mode, bool meetingOnly) {
    if (meetingOnly) {
        meetingSubtitles.set(mode);
    } else {
        settings_->subtitles.set(mode);
        // A lasting choice also clears the meeting's own mode; otherwise subtitles() would go on
        // returning the old one.
        meetingSubtitles.set(std::nullopt);
    }
    debugLog("subtitles=" + subtitles() + " meetingOnly=" + (meetingOnly ? "true" : "false"));
    announce();
}

void AppModel::setNotesLanguage(const std::string& choice, bool meetingOnly) {
    const auto live = store_->liveID.peek();
    // A choice for the meeting is filed under the live id. Without a live meeting there is no id
    // to file it under, so it becomes the general setting.
    if (meetingOnly && live) {
        notesLanguageFor.modify([&](auto& map) { map[*live] = choice; });
    } else {
        settings_->notesLanguage.set(choice);
    }
    debugLog("notesLanguage=" + (live ? notesLanguageCode(*live) : settings_->notesLanguage.peek()) +
             " meetingOnly=" + (meetingOnly ? "true" : "false"));
    announce();
}

void AppModel::regenerateNotes(const std::string& id, const std::string& choice) {
    // Recorded before generating, because the notes engine asks for the language through its hook,
    // which ends in notesChoice and finds this entry. The choice stays with that meeting.
    notesLanguageFor.modify([&](auto& map) { map[id] = choice; });
    notes().generate(id);
}

void AppModel::setSourceSelection(const std::string& selection) {
    std::optional<SourceMode> mode;
    if (selection == "auto") mode = SourceMode::automatic();
    // The test for an empty mode keeps auto, or the first matching row, from being replaced. A
    // selection that matches nothing falls back to English, en-US. The setting is stored before
    // the engine is told of the change.
    for (const auto& row : sourceLanguages())
        if (!mode && row.locale == selection) mode = SourceMode::fixed(row);
    if (!mode) mode = SourceMode::fixed(Lang{"English", "en-US", "en"});
    settings_->sourceMode.set(*mode);
    listen().sourceModeChanged();
    refresh();
    announce();
}

// ---- settings navigation -----------------------------------------------------------------------------------

void AppModel::setSettingsSection(SettingsSection section) {
    // Taken before the new section is set, since afterwards the comparison could not tell a change
    // from a repeat. Choosing the same section again leaves an open voice picker alone.
    const auto previous = settingsSection.peek();
    settingsSection.set(section);
    settings_->defaults().setString("settingsSection", rawValue(section));
    if (section != previous) voicePickerOpen.set(false);
}

void AppModel::setSidebarShown(bool shown) {
    sidebarShown.set(shown);
    settings_->defaults().setBool("mainSidebarShown", shown);
}

void AppModel::setLastSpeakLatency(std::optional<double> seconds) {
    lastSpeakLatency.set(seconds);
    // Without a value the stored entry is removed rather than overwritten, so the next start does
    // not bring back an old measurement.
    if (seconds)
        settings_->defaults().setDouble("lastSpeakLatency", *seconds);
    else
        settings_->defaults().remove("lastSpeakLatency");
}

void AppModel::openSettings(std::optional<SettingsSection> section) {
    if (section) setSettingsSection(*section);
    // The remembered section may be diagnostics although diagnostics has since been switched off;
    // the overlay section is opened in its place.
    if (settingsSection.peek() == SettingsSection::diagnostics && !settings_->diagnostics.peek())
        setSettingsSection(SettingsSection::overlay);
    mainPane.set(MainPane::settings);
    setSidebarShown(true);
    if (openMainWindow) openMainWindow();
}

void AppModel::setDiagnostics(bool on) {
    settings_->diagnostics.set(on);
    settings_->save();
    // Moves off the section that has just been switched off, so the settings do not stay on it.
    if (!on && settingsSection.peek() == SettingsSection::diagnostics) setSettingsSection(SettingsSection::overlay);
    announce();
}

// ---- AI service and network --------------------------------------------------------------------------------

void AppModel::applyAIService() {
    // Runs at install and after each change of service below, and works from the settings, so
    // callers must set them first. Voices, recognition and translation are adjusted, then the
    // client is reconfigured, and only after that are the listening engines told, so they meet a
    // client already on the new service.
    const auto config = aiConfig(*settings_);
    VoiceCatalog::setService(VoiceCatalog::serviceFor(config));
    speak().streamName = [weak = weak_from_this()] {
        auto m = weak.lock();
        if (!m) return std::string("zuzi");
        // Looked up on each call, so the name follows a later change of provider without this hook
        // being replaced.
        const auto id = AIProvider::named(m->settings_->aiProvider.peek()).id;
        return id == AIProvider::Kind::dora ? std::string("zuzi") : std::string(AIProvider::rawValue(id));
    };
    Recognition::serverPreferred = config.transcribes();
    // Both conditions are needed: the custom-only setting has no effect while another provider is
    // selected.
    translator()->setGoogleOff(config.provider.id == AIProvider::Kind::custom && settings_->aiCustomOnly.peek());
    dora_->reconfigure();
    listen().aiServiceChanged();
    roomListen().aiServiceChanged();
    applyVoice();
}

void AppModel::watchNetwork() {
    auto weak = weak_from_this();
    becameActive_ = platform::ui::Application::didBecomeActive().connect(
        weakHook(weak, [](AppModel& m) { m.becameActive(); }));
    networkMonitor_->start("ondrel.ai-network", [weak](bool satisfied) {
        runtime::RunLoop::main().post([weak, satisfied] {
            auto m = weak.lock();
            if (!m) return;
            // Counts satisfied and unsatisfied reports alike. An unsatisfied one goes no further,
            // so it neither starts nor restarts the wait. Satisfied reports at 0 s and 2 s lead to
            // one networkChanged, at 5 s, because assigning the timer drops the earlier one.
            ++m->networkUpdates_;
            if (!satisfied) return;
            // Another satisfied report within 3 s replaces the pending one.
            m->networkDebounce_ = runtime::Timer::after(std::chrono::seconds(3), weakHook(weak, [](AppModel& model) {
                model.dora_->networkChanged();
            }));
        });
    });
}

// The local network permission may have been changed while the application was in the background,
// so it is checked again on return.
void AppModel::becameActive() { dora_->recheckLocalNetwork(); }

void AppModel::switchService(AIProvider::Kind kind, const std::string& key) {
    settings_->aiProvider.set(std::string(AIProvider::rawValue(kind)));
    settings_->save();
    applyAIService();
    // The key is set after applyAIService(), when the client has already been pointed at the new
    // provider. Setting it is asynchronous; the task keeps its own reference to the client and its
    // own copy of the key, so it depends neither on the model nor on the caller's string.
    runtime::spawn([dora = dora_, key]() -> Task<void> { co_await dora->setKey(key); });
}

void AppModel::useRecommendedTextModel() {
    const auto& name = settings_->aiProvider.peek();
    const auto& provider = AIProvider::named(name);
    // A provider without listed text models has nothing to recommend, and the check also guards
    // front(), which must not be called on an empty list.
    if (provider.textModels.empty()) return;
    const auto& recommended = provider.textModels.front().id;
    // dora keeps its model in a setting of its own. The other providers have one entry each under
    // their name, so changing one leaves the choices for the rest untouched.
    if (provider.id == AIProvider::Kind::dora) {
        settings_->aiModel.set(recommended);
    } else {
        auto models = settings_->aiModels.peek();
        models[name] = recommended;
        settings_->aiModels.set(std::move(models));
    }
    settings_->save();
    applyAIService();
}

bool AppModel::canSwitchToDora() const {
    // Offered only while another provider is selected and a key for dora is already stored, which
    // is why switchToDora() has no key to set.
    return AIProvider::named(settings_->aiProvider.peek()).id != AIProvider::Kind::dora && AIKey::read("dora");
}

void AppModel::switchToDora() {
    if (!canSwitchToDora()) return;
    settings_->aiProvider.set("dora");
    settings_->save();
    applyAIService();
}

void AppModel::openSettingsPane(const std::string& anchor) {
    // An anchor with characters a URL cannot carry as they are forms no address.
    for (unsigned char c : anchor)
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return;
    const std::string address = "x-apple.systempreferences:com.apple.preference.security?" + anchor;
    // The desktop has no privacy panes: the microphone's is its sound settings; the others open nothing.
    if (anchor == "Privacy_Microphone") platform::system::Workspace::openSoundSettings(true);
    else debugLog("settings pane: nothing opens " + address);
}

void AppModel::relaunch() {
    // Set before terminating, because code that runs during the quit has to find the flag already
    // in place.
    relaunching = true;
    platform::ui::Application::terminate();
}

}  // namespace ondrel
