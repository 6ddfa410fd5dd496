#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "app/audio/mic_users.h"
#include "app/audio/output_device.h"
#include "app/audio/system_mic.h"
#include "app/audio/virtual_mic_installer.h"
#include "app/coordinator/meeting_end_watch.h"
#include "app/coordinator/notes_window_port.h"
#include "app/coordinator/panes.h"
#include "app/interpreting/interpreter.h"
#include "app/interpreting/translation/on_device_translation.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/listen_engine.h"
#include "app/live/overlay_controller.h"
#include "app/settings/language.h"
#include "app/settings/shortcut.h"
#include "app/speakers/speaker_undo.h"
#include "app/speaking/speak_engine.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"
#include "platform/system/microphone_access.h"

namespace ondrel::platform::net {
class PathMonitor;
class PathSource;
}  // namespace ondrel::platform::net
namespace ondrel::platform::system {
class GlobalKeys;
class NotificationCenter;
}  // namespace ondrel::platform::system
namespace ondrel::updates {
class Updates;
}

namespace ondrel {

class AppSettings;
class Diagnostics;
class FileImporter;
class HotKey;
class LoginItem;
class NotesEngine;
class OndrelSettings;
class RelayClient;
class RightOptionKey;
class RivoZuvizo;
class SamplePlayer;
class SessionStore;
class SpeakerNamer;
class SpeakerTagger;
class SpeakTester;
class VoiceMic;
struct Session;

// The state of cloud recognition as the views show it.
struct CloudState {
    std::optional<std::string> service;
    bool offered = false;
    bool listening = false;
    std::optional<std::string> back;
    bool operator==(const CloudState&) const = default;
};

// An on-device speech-model download in progress.
struct ModelFetch {
    std::string name;
    platform::runtime::Date since{};
    bool background = false;
    bool operator==(const ModelFetch&) const = default;
};

// The one coordinator: owns every engine, store and client, installs their hooks and runs the meeting
// lifecycle. Created once and kept until the process exits. Main thread only.
class AppModel : public std::enable_shared_from_this<AppModel> {
public:
    using Date = platform::runtime::Date;
    template <class T>
    using Published = platform::runtime::Published<T>;

    enum class ShortcutRole { talk, toggle };

    // The operating-system services the model is built on; the desktop's by default, simulated in tests.
    struct Platform {
        std::shared_ptr<platform::system::GlobalKeys> keys;
        std::shared_ptr<platform::net::PathSource> path;
        std::shared_ptr<platform::system::NotificationCenter> notifications;
        std::shared_ptr<platform::system::MicrophoneAccess> microphone;
        VirtualMicInstaller::Paths installerPaths;
        // The login item; the running executable's autostart entry when none is given.
        std::shared_ptr<LoginItem> loginItem;
        static Platform desktop();
    };

    static std::shared_ptr<AppModel> create(Platform platform = Platform::desktop());
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // ---- members, in creation order --------------------------------------------------------------------
    AppSettings& settings() { return *settings_; }
    const std::shared_ptr<SessionStore>& store() { return store_; }
    OverlayController& overlay() { return *overlay_; }
    HotKey& talkCombo() { return *talkCombo_; }
    RightOptionKey& talkRight() { return *talkRight_; }
    HotKey& toggleKey() { return *toggleKey_; }
    ListenEngine& listen();
    VoiceMic& voiceMic() { return *voiceMic_; }
    SpeakEngine& speak();
    ListenEngine& roomListen();
    SystemMic& systemMic();
    VirtualMicInstaller& installer() { return *installer_; }
    const std::shared_ptr<RelayClient>& relay() { return relay_; }
    // Whether the AI client may write notes through the relay; never granted here, and withdrawn at every
    // change of the relay account.
    bool notesAllowed() const;
    OndrelSettings& ondrel() { return *ondrel_; }
    Interpreter& interpreter();
    SpeakTester& speakTester();
    const std::shared_ptr<RivoZuvizo>& dora() { return dora_; }
    const std::shared_ptr<TranslationService>& translator();
    Diagnostics& diagnostics() { return *diagnostics_; }
    updates::Updates& updates() { return *updates_; }
    LoginItem& loginItem() { return *loginItem_; }
    NotesEngine& notes();
    FileImporter& importer();
    SamplePlayer& sample() { return *sample_; }
    SpeakerTagger& speakers() { return *speakers_; }
    SpeakerNamer& speakerNamer();

    // The lazily created members that exist now (tests of the creation order).
    bool hasListen() const { return bool(listen_); }
    bool hasSystemMic() const { return bool(systemMic_); }
    bool hasSpeakerNamer() const { return bool(speakerNamer_); }
    // Lazy members in the order they were created.
    const std::vector<std::string>& creationOrder() const { return created_; }

    // ---- published state --------------------------------------------------------------------------------
    Published<std::optional<double>> lastSpeakLatency;
    Published<bool> speakTestShown{false};
    Published<bool> speakAsking{false};
    Published<std::vector<MicUser>> micUsers;
    Published<SystemMic::State> systemMicState{SystemMic::State::off()};
    Published<std::optional<MicUser>> micGuide;
    Published<bool> voicePickerOpen{false};
    Published<bool> aiModelsOpen{false};
    Published<bool> running{false};
    Published<std::optional<MeetingEndWatch::Pending>> ending;
    Published<bool> autoEnded{false};
    Published<bool> notesShown{false};
    Published<std::string> status;
    Published<std::string> summary;
    Published<std::set<std::string>> installed;
    Published<std::vector<Lang>> candidates;
    Published<std::vector<Lang>> languageAsk;
    Published<std::optional<ModelFetch>> modelFetch;
    Published<CloudState> cloud;
    Published<bool> identifyingLanguage{false};
    Published<bool> hybridMicDenied{false};
    Published<std::optional<std::string>> problem;
    Published<bool> roomMicSilent{false};
    Published<std::optional<std::string>> roomMicLost;
    Published<std::optional<ModelProblem>> modelProblem;
    Published<bool> modelBlocked{false};
    Published<bool> languageNotInstalled{false};
    Published<std::vector<OutputDevice>> outputs;
    Published<SpeakEngine::Phase> speakPhase{SpeakEngine::Phase::idle};
    Published<SettingsSection> settingsSection{SettingsSection::speak};
    Published<bool> systemAudioOK{false};
    Published<bool> systemAudioRefused{false};
    Published<bool> speechOK{true};
    Published<platform::system::MicrophoneAuthorization> micStatus{platform::system::MicrophoneAuthorization::notDetermined};
    Published<std::string> liveSource;
    Published<std::set<std::string>> settling;
    Published<std::string> liveTranslation;
    Published<int> onboardingStep{1};
    Published<bool> onboardingKeySkip{false};
    Published<std::optional<bool>> onboardingSpeakSetup;
    Published<std::optional<std::string>> mainShow;
    Published<bool> talkNeedsPermission{false};
    Published<TranslationHealth> translationHealth;
    Published<bool> toggleKeyTaken{false};
    Published<MainPane> mainPane{MainPane::meetings};
    Published<bool> sidebarShown{true};
    // `speakerUndo`: the one-step undo of the last speaker edit.
    SpeakerUndoOffer speakerUndoOffer;
    const Published<std::optional<SpeakerUndo>>& speakerUndo() const { return speakerUndoOffer.speakerUndo; }
    Published<std::optional<std::string>> interpreterProblem;
    Published<bool> talkKeyDown{false};
    Published<std::optional<std::string>> meetingSubtitles;
    Published<std::map<std::string, std::string>> notesLanguageFor;
    Published<std::optional<std::string>> previewing;
    Published<OnDeviceTranslation> freeTranslation{OnDeviceTranslation::ready};
    Published<OnDeviceTranslation> freeSpeakTranslation{OnDeviceTranslation::ready};
    Published<std::optional<OnDeviceTranslation::Pair>> translationDownload;

    // The coordinator's own change notice (a view re-renders on it).
    platform::runtime::Signal<> changed;

    // ---- plain shared state ------------------------------------------------------------------------------
    struct LivePair {
        std::string src;
        std::string dst;
        Date at = Date::min();
    };
    LivePair liveMain;
    LivePair liveRoom;
    std::optional<MeetingEndWatch> endWatch;
    std::optional<MeetingEndWatch::Calls> fakeCalls;
    struct EndTimes {
        double silence = 0;
        double countdown = 0;
        double grace = 0;
    };
    std::optional<EndTimes> endTimesOverride;
    bool cloudDeclined = false;
    bool fakeMicDenied = false;
    std::optional<Date> micDeniedSince;
    bool micDeniedNotified = false;
    // Input devices treated as gone (device UIDs), as the debug channel's "roomMicGone" sets them.
    std::set<std::string> fakeGoneMics;
    // Lines awaiting the listening engine's second pass, by line id; nothing fills it while no engine
    // runs a meeting.
    struct Refining {
        struct Piece {
            int segmentID = 0;
            std::string text;
            std::optional<std::string> settled;
        };
        std::string record;
        std::vector<Piece> pieces;
    };
    std::map<std::string, Refining> refining;
    bool relaunching = false;
    bool shortcutsSuspended = false;
    int lineCounter = 0;
    bool interpretedSpeech = false;
    int interpretLineCounter = 0;
    std::map<std::string, std::string> captionLineIDs;
    bool speechHeard = false;
    int freeTranslationCheck = 0;

    // Window openers the application delegate sets once it has launched.
    std::function<void()> openOnboarding, openMainWindow, openSettingsWindow, showPanel, openPanel, openSetup;
    std::function<double()> pillOffset;

    // ---- meeting lifecycle -------------------------------------------------------------------------------
    void start(bool byUser);
    void requestStop();
    void stop(std::optional<Date> endedAt = std::nullopt);
    platform::runtime::Task<void> launch();
    // Restarts the application: `relaunching` is set and the application asked to quit; the shell starts
    // the new copy once this one is gone, and a quit the user cancels clears `relaunching`.
    void relaunch();
    void ensureListening() { start(false); }

    // ---- automatic end -----------------------------------------------------------------------------------
    MeetingEndWatch::Config endConfig() const;
    void watchEnd();
    void heardWords();
    void setEnding(std::optional<MeetingEndWatch::Pending> pending);
    std::string endingTitle(const MeetingEndWatch::Pending& pending) const;
    // "%lld 秒后结束会议" with the seconds from `now` to the deadline (rounded, at least 0).
    std::string endingDetail(const MeetingEndWatch::Pending& pending, Date now) const;
    void keepRecording();

    // ---- state refresh, permissions and microphones ------------------------------------------------------
    void refresh();
    void checkProblem();
    void refreshPermissions();
    void refreshMicUsers();
    void refreshSystemMic();
    bool wantsSystemMic();
    void applySystemMic();
    void setMic(bool on);
    void requestMicrophone();
    void requestSystemAudio();
    void virtualMicInstalled();
    void switchSystemMic();
    void setAutoSystemMic(bool on);
    void showMicGuide(const MicUser& user);
    // Cloud-offer operations of the debug channel.
    void startCloud();
    void stopCloud();
    void declineCloud();
    void watchRoomMic() {}
    std::optional<OutputDevice> virtualMic() const;

    void enableSpeaking(bool on);
    void muteRoomWhileSpeaking(bool busy);

    // ---- talk keys and shortcuts -------------------------------------------------------------------------
    void applyTalkKey();
    void applyToggleKey();
    // Nothing when the shortcut was stored, else the message to show beside the field.
    std::optional<std::string> setShortcut(const Shortcut& shortcut, ShortcutRole role);
    bool permissionPollRunning() const { return permissionPoll_.isActive(); }

    // ---- voices --------------------------------------------------------------------------------------------
    std::optional<std::string> voiceID(const std::string& language);
    void setVoice(const std::string& id, const std::string& language);
    SpeakEngine::VoiceRoute voiceRoute(const std::optional<std::string>& id, const std::string& language);
    void applyVoice();
    void previewVoice(const std::string& id, const std::string& language, std::optional<std::string> text);
    void speakFromChanged();

    // ---- choices -----------------------------------------------------------------------------------------
    std::string subtitles() const;
    // (source part, translation part) as the subtitles mode in force shows them.
    std::pair<std::string, std::string> displayed(const std::string& source, const std::string& translation) const;
    void revealLiveMeeting(bool open);
    void setSubtitleBar(bool on);
    void setOverlayAuto(bool on);
    void showLiveDisplay();
    void setSubtitles(const std::string& mode, bool meetingOnly);
    void setNotesLanguage(const std::string& choice, bool meetingOnly);
    void regenerateNotes(const std::string& id, const std::string& choice);
    void setSourceSelection(const std::string& selection);
    std::string notesChoice(const std::string& id) const;
    std::optional<std::string> meetingLanguage(const std::optional<std::string>& id);
    std::string notesLanguageCode(const std::string& id);
    // The English name of the language a record's notes are written in.
    static std::string notesLanguageName(const std::string& code);

    // ---- speaker edits -------------------------------------------------------------------------------------
    void renameSpeaker(const std::string& session, int64_t voice, const std::optional<std::string>& name);
    void mergeSpeaker(const std::string& session, int64_t voice, int64_t into);
    void assignLines(const std::string& session, const std::set<std::string>& lines, int64_t voice);
    void undoSpeakerEdit();

    // ---- import and export ---------------------------------------------------------------------------------
    void chooseImportFiles();
    void importFiles(const std::vector<std::filesystem::path>& urls);
    void importFinished(const std::string& id);
    // The handle of the write once a file was chosen (tests wait on it).
    platform::runtime::TaskHandle exportRecord(const Session& session, const std::string& kind);
    // Encodes and writes on a worker thread. Nothing when the file was written, else the error's
    // description (also logged).
    platform::runtime::Task<std::optional<std::string>> writeExport(Session session, std::string kind,
                                                                    std::filesystem::path to);
    // The file name a record is offered under: its title without slashes, at most 255 bytes with the
    // extension.
    static std::string exportName(const std::string& title, const std::string& kind);

    // ---- relay account and on-device translation -----------------------------------------------------------
    void signIn();
    void refreshAccount();
    std::optional<OnDeviceTranslation::Pair> freePair(bool speaking) const;
    void refreshFreeTranslation();
    std::optional<OnDeviceTranslation> freeTranslationGap() const;
    void downloadFreeTranslation();
    // The translation to show for a live line: the "not available" placeholder shows as none.
    static std::string captionTranslation(const std::string& text);

    // ---- notes window (app_model_notes.cpp) ----------------------------------------------------------------
    // Makes the notes panel's controller; installed by the application before the first use.
    std::function<std::unique_ptr<NotesWindowPort>(AppModel&)> makeNotesWindow;
    // The one controller, made on first use and kept until exit; none while no maker is installed.
    NotesWindowPort* notesWindow();
    void setNotesCapturable(bool on);
    // The panel closed: the main window opens on the notes of the live record, or of the shown notes' record.
    void notesWindowClosed();
    // The input page of the sound settings (the notes panel's silent-microphone ask).
    void openSoundInputSettings();

    // ---- settings navigation -----------------------------------------------------------------------------
    void setSettingsSection(SettingsSection section);
    void setSidebarShown(bool shown);
    void setLastSpeakLatency(std::optional<double> seconds);
    void openSettings(std::optional<SettingsSection> section);
    // Starts (or brings forward) the application with that bundle identifier through its desktop entry;
    // nothing when none is installed.
    void openApp(const std::string& bundleID);
    void setDiagnostics(bool on);
    void openSettingsPane(const std::string& anchor);
    // The operating-system services the model was made with.
    const Platform& platformServices() const { return platform_; }

    // ---- AI service and network --------------------------------------------------------------------------
    void applyAIService();
    void watchNetwork();
    void switchService(AIProvider::Kind kind, const std::string& key);
    void useRecommendedTextModel();
    bool canSwitchToDora() const;
    void switchToDora();
    // The application became active (a window of ours gained the focus).
    void becameActive();
    // Path reports that reached the main loop so far (tests wait on it).
    int networkUpdates() const { return networkUpdates_; }

    // ---- cloud hearing (the application-wide hook) -------------------------------------------------------
    // Nothing once the coordinator `model` is gone, also when it goes while the service answers.
    static platform::runtime::Task<std::optional<CloudHeard>> cloudHear(std::weak_ptr<AppModel> model,
                                                                        std::vector<uint8_t> audio, double seconds,
                                                                        std::optional<std::string> locale);
    // The answer budget of a hearing of `seconds` through the audio model.
    static int hearingTokens(double seconds);

    // ---- the listening engine's finished lines (no engine runs a meeting, so nothing calls these) ----
    // The main engine's finished line, `duration` seconds after it began.
    void heardOnline(const Segment& segment, double duration);
    // The room engine's finished line: the other side's, heard through the room microphone; never tagged.
    void heardInRoom(const Segment& segment, double duration);
    // Appends the line to the live record, through the speaker tagger's verdict when voices are on.
    void recordHeard(const Segment& segment, double duration);
    // Appends the line as the other side's at `t` seconds into the live record; `tag` asks for its voice.
    void appendHeard(const Segment& segment, double t, std::optional<std::string> translation, bool tag);
    // A finished line's translation and its refined text, by segment id.
    void translated(int segmentID, const std::string& text);
    void refined(int segmentID, const std::string& text);
    // An engine's running text of its side: kept as that side's live pair and shown.
    void heardDraft(ListenEngine::Role side, const std::string& source, const std::string& translation);

private:
    explicit AppModel(Platform platform);
    // `task`, a member coroutine of `owner`, awaited with `owner` held for as long as it runs.
    template <class T, class Owner>
    static platform::runtime::Task<T> holding([[maybe_unused]] std::shared_ptr<Owner> owner,
                                              platform::runtime::Task<T> task) {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            co_return co_await std::move(task);
    }
    void install();
    void watchInterpreter();
    void installSpeaking();
    void talkDown();
    void talkUp();
    void showSpeech(SpeakEngine::Phase phase, const std::string& text, const std::string& translation);
    void speechLine(const std::string& text, const std::string& translation, const std::string& from,
                    const std::string& to, double seconds);
    bool usableKey() const;
    template <class Change>
    bool speakerEdit(const std::string& session, Change change);
    void startInterpreting(bool byUser);
    void showDisplay(bool force);
    // How many leading bytes of liveMain's texts are those they had at the last showLive (0: none known).
    struct LiveKept {
        std::size_t src = 0;
        std::size_t dst = 0;
    };
    void showLive(const std::string& spoke, LiveKept kept);
    void followThem(const Interpreter::LiveText& pair);
    void followMe(const Interpreter::LiveText& pair);
    // The revisions the live line's copies had when the coordinator last wrote them: while a copy still
    // has its one, it holds what was written, and a growing turn copies only its new bytes into it.
    struct LiveCopies {
        static constexpr std::uint64_t none = ~std::uint64_t(0);
        std::uint64_t them = none;  // liveThem's, when liveMain was brought to it
        std::uint64_t source = none, translation = none;
        // The other side's turn and the user's write the same lines, each keeping its own revisions.
        std::uint64_t me = none, meSource = none, meTranslation = none;
        std::uint64_t barSource = none, barTranslation = none;
        // Which of liveMain's texts the bar's lines were last set from: 0 none, 1 src, 2 dst.
        int barSourceFrom = 0, barTranslationFrom = 0;
    };
    LiveCopies liveCopies_;
    void showEndingOnBar();
    void autoEnd(const MeetingEndWatch::Reason& reason, const MeetingEndWatch& watch);
    void interpreterLine(const Interpreter::Line& line);
    // Appends a heard line to `record` (live or not) and answers its id.
    void voiceFound(const std::string& record, const Segment& segment, double t, std::optional<int64_t> voice);
    std::string heardLine(const std::string& record, const Segment& segment, double t,
                          std::optional<std::string> translation, std::optional<int64_t> voice,
                          std::optional<std::string> via = std::nullopt);
    // Where each heard segment's line is, and what arrived for it before the line did.
    struct HeardLine {
        std::string record;
        std::optional<std::string> line = std::nullopt;
        std::optional<std::string> translation = std::nullopt;
        std::optional<std::string> text = std::nullopt;
        bool refinedAlready = false;
        // Writes the line without its voice while the voice is still being found.
        std::function<void()> writeWithoutVoice = nullptr;
    };
    std::map<int, HeardLine> heardLines_;
    void phaseChanged(const Interpreter::Phase& phase);
    std::optional<std::filesystem::path> liveFolder() const;
    Date now() const;
    void announce() { changed.emit(); }

    Platform platform_;
    std::vector<std::string> created_;

    std::unique_ptr<AppSettings> settings_;
    std::shared_ptr<SessionStore> store_;
    std::unique_ptr<OverlayController> overlay_;
    std::unique_ptr<HotKey> talkCombo_;
    std::unique_ptr<RightOptionKey> talkRight_;
    std::unique_ptr<HotKey> toggleKey_;
    std::shared_ptr<ListenEngine> listen_;
    std::shared_ptr<VoiceMic> voiceMic_;
    std::shared_ptr<SpeakEngine> speak_;
    std::shared_ptr<ListenEngine> roomListen_;
    std::unique_ptr<SystemMic> systemMic_;
    std::unique_ptr<VirtualMicInstaller> installer_;
    std::shared_ptr<RelayClient> relay_;
    std::unique_ptr<OndrelSettings> ondrel_;
    std::shared_ptr<Interpreter> interpreter_;
    std::shared_ptr<SpeakTester> speakTester_;
    std::shared_ptr<RivoZuvizo> dora_;
    std::unique_ptr<platform::net::PathMonitor> networkMonitor_;
    std::shared_ptr<TranslationService> translator_;
    std::unique_ptr<Diagnostics> diagnostics_;
    std::unique_ptr<updates::Updates> updates_;
    std::shared_ptr<LoginItem> loginItem_;
    std::shared_ptr<NotesEngine> notes_;
    std::shared_ptr<FileImporter> importer_;
    std::unique_ptr<SamplePlayer> sample_;
    std::unique_ptr<SpeakerTagger> speakers_;
    std::shared_ptr<SpeakerNamer> speakerNamer_;

    platform::runtime::Subscription speakerSetting_;
    platform::runtime::Subscription accountWatch_;
    mutable std::mutex notesAllowedLock_;
    bool notesAllowed_ = false;
    std::vector<platform::runtime::Subscription> interpreterWatch_;
    platform::runtime::Timer networkDebounce_;
    int networkUpdates_ = 0;
    platform::runtime::Timer endTimer_;
    platform::runtime::Timer permissionPoll_;
    platform::runtime::TaskHandle accountRefresh_;
    platform::runtime::Timer unmuteRoom_;
    platform::runtime::Subscription becameActive_;
    // The model as its construction-time hooks see it; filled by create().
    std::shared_ptr<std::weak_ptr<AppModel>> self_ = std::make_shared<std::weak_ptr<AppModel>>();
    // Last, so it goes first: its panel's views read the members above.
    std::unique_ptr<NotesWindowPort> notesWindow_;
};

}  // namespace ondrel
