// Panels, onboarding, speakers, devices, shortcuts and voices.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/audio/mic_users.h"
#include "app/audio/system_mic.h"
#include "app/coordinator/app_model.h"
#include "app/debug/debug_control.h"
#include "app/debug/debug_format.h"
#include "app/debug/debug_render.h"
#include "app/diagnostics/diagnostics.h"
#include "app/notes/notes_engine.h"
#include "app/onboarding/sample_player.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/ondrel_settings.h"
#include "app/settings/shortcut.h"
#include "app/settingswindow/section/settings_section.h"
#include "app/speakers/speaker_naming.h"
#include "app/speakers/speaker_tags.h"
#include "app/speakers/views/speaker_views.h"
#include "app/speakers/voiceprints.h"
#include "app/speaking/talk_keys.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaking/voice_reference.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/serial_queue.h"
#include "platform/storage/files.h"

namespace ondrel::debugcmd {

using platform::runtime::Task;
using W = DebugControl::Word;

namespace {

std::string nameOr(const std::optional<OutputDevice>& device) { return device ? device->name : "-"; }

// Reads "3,skip,setup" as step 3 with both switches set. The first item is taken as the step, so
// options need a step before them; an unreadable one counts as 1.
void onboarding(AppModel& model, const std::string& argument) {
    auto parts = items(argument, ',');
    long long step = parts.empty() ? 1 : whole(parts[0]).value_or(1);
    // Clamped as long long before the narrowing to int, so a huge number becomes 5 instead of
    // wrapping to some other step.
    model.onboardingStep.set(int(std::clamp(step, 1LL, 5LL)));
    auto has = [&](const char* w) { return std::find(parts.begin(), parts.end(), w) != parts.end(); };
    model.onboardingKeySkip.set(has("skip"));
    // Three states: "setup" gives true, "ask" gives false, neither leaves it unset. "setup" wins
    // when both are given.
    model.onboardingSpeakSetup.set(has("setup") ? std::optional(true) : has("ask") ? std::optional(false) : std::nullopt);
    // Opened last, so the window finds the step and the switches already set.
    if (model.openOnboarding) model.openOnboarding();
}

// The form is "record=path@width": "r=/tmp/a.png@500" draws record r at 500 points. The path ends
// at the first '@'. A malformed argument or an unknown record ends the command silently.
void speakersRender(AppModel& model, const std::string& argument) {
    auto pieces = twoPieces(argument, '=');
    if (pieces.size() != 2) return;
    auto record = model.store()->session(pieces[0]);
    if (!record) return;
    auto target = items(pieces[1], '@');
    if (target.empty()) return;
    // A missing, unreadable or out-of-range width becomes 360; "@9000" does too, because
    // renderSize does not clamp.
    double width = renderSize(target.size() >= 2 ? number(target[1]) : std::nullopt, 360);
    using namespace platform::ui;
    // The view is framed to the same width that renderToPng lays it out at. No height is passed,
    // so the image is as tall as the content asks for.
    View view = View(SpeakerPreview{model, *record})
                    .environment<SpeakerNamesKey>(SpeakerLabels::names(*record))
                    .frame(width, std::nullopt)
                    .background(Rectangle(), Fill(Color::whiteColor()));
    renderToPng(std::move(view), width, std::nullopt, target[0]);
}

// One queue for the whole process, created at first use, so repeated voiceprint commands line up
// on it instead of getting a queue each.
platform::runtime::SerialQueue& voiceprintQueue() {
    static platform::runtime::SerialQueue queue("debug voiceprints");
    return queue;
}

// The form is "input=output". The split is at the first '=', so the input path cannot contain one,
// while the output path can.
void voiceprintFile(const std::string& argument) {
    auto pieces = twoPieces(argument, '=');
    if (pieces.size() != 2) return;
    // The paths are captured by value because the job may run after this function has returned.
    voiceprintQueue().async([input = pieces[0], output = pieces[1]] {
        auto samples = Voiceprints::samples(input);
        std::optional<std::vector<float>> embedding;
        if (samples) {
            // A model that cannot be loaded gives no voiceprint; the report says so.
            std::shared_ptr<Voiceprints> model;
            // Without the catch, a load failure would leave the job before the report is written.
            // The pointer stays null instead, and the embedding stays empty.
            try {
                model = Voiceprints::load();
            } catch (const std::exception&) {
            }
            if (model) embedding = model->embed(*samples);
        }
        // Counts 16000 samples as a second, so 48000 samples report 3.0. Unreadable input still
        // gives a report, with 0.0 seconds and an empty "v".
        nlohmann::json json = {{"seconds", samples ? double(samples->size()) / 16000.0 : 0.0},
                               {"v", embedding ? *embedding : std::vector<float>{}}};
        // The report tells whether a voiceprint was computed; a failed write does not change it.
        (void)platform::storage::writeAtomically(output, json.dump(), platform::storage::Durability::Unsynced);
        debugLog(std::string("voiceprintFile: ") + (embedding ? "ok " : "failed ") + input);
    });
}

// The name has two roles: for switched and notRestored it is the original device, for moved the
// one moved to. The label in the text keeps them apart, as in moved(to: "USB").
std::string stateText(const SystemMic::State& state) {
    using K = SystemMic::State::Kind;
    switch (state.kind) {
    case K::switched: return caseText("switched", {{"original", inQuotes(state.name)}});
    case K::notRestored: return caseText("notRestored", {{"original", inQuotes(state.name)}});
    case K::moved: return caseText("moved", {{"to", inQuotes(state.name)}});
    case K::off: return "off";
    }
    return "off";
}

void sysMicLine(AppModel& model) {
    // Refreshed first, so the line shows the state of this moment and not that of the last check.
    model.refreshSystemMic();
    auto inputs = AudioDevices::devices(kAudioObjectPropertyScopeInput);
    std::optional<OutputDevice> saved;
    // The saved device is looked up by uid among the inputs present now, so one that is unplugged
    // prints "-", just as when none was saved.
    for (auto& d : inputs)
        if (d.uid == model.settings().savedSystemInput.peek()) saved = d;
    debugLog("system mic state=" + stateText(model.systemMicState.peek()) + " default=" + nameOr(AudioDevices::defaultInput()) +
             " saved=" + nameOr(saved) + " recording=" + nameOr(model.systemMic().recordingDevice()) +
             " engine=" + model.speak().micDeviceName() + " auto=" + flag(model.settings().autoSystemMic.peek()) +
             " wanted=" + flag(model.wantsSystemMic()));
}

// Only otherMic carries a device, written as otherMic("USB"); the other kinds are bare words.
std::string userState(const MicUser::State& state) {
    using K = MicUser::State::Kind;
    switch (state.kind) {
    case K::otherMic: return caseText("otherMic", {{"", inQuotes(state.device)}});
    case K::virtualMic: return "virtualMic";
    case K::idle: return "idle";
    }
    return "idle";
}

// Logs who reads microphones. A reader with inputs 41 and 52 appears as "id[41, 52]", a user as
// name=state. array() then quotes these entries, so quotes inside a state come out escaped.
void micUsersLine(AppModel& model) {
    model.refreshMicUsers();
    std::vector<std::string> readers, users;
    for (auto& reader : MicUsers::readers()) {
        std::vector<std::string> ids;
        for (auto id : reader.inputs) ids.push_back(std::to_string(id));
        readers.push_back(reader.bundleID + list(ids));
    }
    for (auto& user : model.micUsers.peek()) users.push_back(user.name + "=" + userState(user.state));
    // The number 0 stands for having no virtual microphone.
    auto mic = model.virtualMic();
    debugLog("mic users virtual=" + std::to_string(mic ? mic->id : 0) + " readers=" + array(readers) + " users=" + array(users));
}

// Shared by talkKey and toggleKey, which differ in `role` and in the word that opens the log line.
void shortcutKey(AppModel& model, const std::string& word, const std::string& argument, AppModel::ShortcutRole role) {
    // "right" is a shorthand for one fixed shortcut; other text must be in the form that
    // fromStored reads.
    auto shortcut = argument == "right" ? std::optional(Shortcut(61, 0)) : Shortcut::fromStored(argument);
    std::string result = "bad shortcut";
    // setShortcut returns a text when it has something to report and nothing on success, hence
    // "ok". An argument that does not parse leaves the model alone and logs "bad shortcut".
    if (shortcut) result = model.setShortcut(*shortcut, role).value_or("ok");
    debugLog(word + " " + argument + ": " + result);
}

// "ja=v" sets voice v for ja and then reports; "ja" alone just reports.
void voiceLine(AppModel& model, const std::string& argument) {
    auto pieces = twoPieces(argument, '=');
    if (pieces.empty()) return;
    const auto& language = pieces[0];
    // Set before the line is built, so the voice shown after the arrow is the one that is in
    // effect afterwards.
    if (pieces.size() == 2) model.setVoice(pieces[1], language);
    std::vector<std::string> ids;
    // Remote voices come first in the list of options, then the system's.
    for (auto& option : VoiceCatalog::remote(language)) ids.push_back(option.id);
    for (auto& option : VoiceCatalog::system(language)) ids.push_back(option.id);
    debugLog("voice " + language + " \u2192 " + model.voiceID(language).value_or("none") + " options=" + array(ids) +
             " clone=" + flag(VoiceReference::exists()));
}

// Whether the file decodes to the end within the length a reference may have.
bool readableVoice(const std::string& path) {
    // Ten minutes, applied first to the stated or measured length and then again to the frames
    // really decoded.
    constexpr double kMaxSeconds = 600;
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) return false;
    // The file's own figure is used when it is positive and not an estimate; otherwise the length
    // is measured.
    double seconds = reader->duration() > 0 && !reader->durationEstimated() ? reader->duration() : reader->measureDuration();
    const double rate = reader->processingFormat().sampleRate();
    // The product keeps the frame count within 32 bits. At 48000 Hz the 600 seconds are 28800000
    // frames, far below that bound, so it matters just for extreme sample rates.
    if (seconds <= 0 || seconds > kMaxSeconds || seconds * rate > double(UINT32_MAX)) return false;
    // Read piece by piece: the length is bounded above, so no buffer grows past it.
    double frames = 0;
    while (auto buffer = reader->read(65536)) {
        frames += buffer->frameLength();
        // The stated length can be shorter than the content, so decoding stops as soon as the real
        // count passes the limit.
        if (frames > kMaxSeconds * rate) return false;
    }
    // The loop ends on a null buffer both at the end of the file and on an error; failed() tells
    // the two apart. A file without frames is refused as well.
    return !reader->failed() && frames > 0;
}

void voiceCloneFile(AppModel& model, const std::string& path) {
    platform::runtime::spawn([keep = model.shared_from_this(), path]() -> Task<void> {
        // Checked before anything is saved, so an unreadable or overlong file leaves the existing
        // reference as it was.
        if (!readableVoice(path)) {
            debugLog("voiceCloneFile: unreadable");
            co_return;
        }
        if (auto error = VoiceReference::save(path, "")) debugLog("voiceCloneFile: " + error->message());
        auto pace = VoiceReference::pace(path, "");
        // Without a pace the line shows "-" and slow=false; the && keeps the empty optional from
        // being dereferenced.
        debugLog("voiceCloneFile: saved, transcript 0 chars, pace " + (pace ? fixed1(*pace) : std::string("-")) +
                 "/s slow=" + flag(pace && VoiceReference::isSlow("", *pace)));
    });
}

}  // namespace

// Builds the table of words for panels, devices, shortcuts and voices, in the same form as
// meetingWords(). Handlers that report on the system refresh the model first, and those that
// change something log after the change, so the lines show results and not requests.
std::vector<W> panelWords() {
    return {
        {"panel",
         [](DebugControl&, AppModel& m, const std::string&) {
             if (m.showPanel) m.showPanel();
         }},
        {"onboarding", [](DebugControl&, AppModel& m, const std::string& a) { onboarding(m, a); }},
        {"step", [](DebugControl&, AppModel& m, const std::string& a) { m.onboardingStep.set(int(whole(a).value_or(1))); }},
        {"samplePlay",
         [](DebugControl&, AppModel& m, const std::string&) {
             // Listening is ensured before the sample plays, so that there is something to hear
             // it.
             m.ensureListening();
             m.sample().play();
         }},
        {"speakers", [](DebugControl&, AppModel& m, const std::string& a) { m.settings().speakerVoices.set(a == "on"); }},
        {"speakerGuess", [](DebugControl&, AppModel& m, const std::string& a) { m.speakerNamer().guess(a, true); }},
        {"speakersRender", [](DebugControl&, AppModel& m, const std::string& a) { speakersRender(m, a); }},
        {"voiceprintFile", [](DebugControl&, AppModel&, const std::string& a) { voiceprintFile(a); }},
        {"micVerify", [](DebugControl&, AppModel& m, const std::string&) { m.installer().install(true, nullptr); }},
        {"settings",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // An unknown name falls back to the current section, so the word still opens the
             // settings.
             auto section = settingsSection(a).value_or(m.settingsSection.peek());
             m.setSettingsSection(section);
             m.openSettings(section);
             // Opening steers the pages the user cannot pick elsewhere; this channel is how they are reached.
             if (m.settingsSection.peek() != section) m.setSettingsSection(section);
         }},
        {"diagnostics",
         [](DebugControl&, AppModel& m, const std::string& a) {
             m.setDiagnostics(a != "off");
             // Read back from the settings, so the line shows what was stored.
             debugLog(std::string("diagnostics ") + (m.settings().diagnostics.peek() ? "on" : "off"));
         }},
        {"diagReport",
         [](DebugControl&, AppModel& m, const std::string&) {
             // The report takes the mode as a word: "free" for the on-device engine, "live" for
             // the other.
             const bool free = m.ondrel().engine.peek() == OndrelSettings::Engine::onDevice;
             debugLog("diag report:\n" + m.diagnostics().report("", free ? "free" : "live"));
         }},
        {"micTest", [](DebugControl&, AppModel& m, const std::string&) { m.installer().runTest(); }},
        {"micNext", [](DebugControl&, AppModel& m, const std::string&) { m.installer().next(); }},
        {"sysMic", [](DebugControl&, AppModel& m, const std::string&) { sysMicLine(m); }},
        {"sysMicSet",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Takes the first input whose name contains the argument.
             for (auto& device : AudioDevices::devices(kAudioObjectPropertyScopeInput))
                 if (containsIgnoringCase(device.name, a)) {
                     (void)AudioDevices::setDefaultInput(device);
                     // Without this, a later match would replace the first: "usb" would end on the
                     // last USB input.
                     break;
                 }
             // Runs even when no device matched, so the state is up to date either way.
             m.refreshSystemMic();
         }},
        {"sysMicRestore",
         [](DebugControl&, AppModel& m, const std::string&) {
             // Released before the refresh, so the refreshed state already reflects the release.
             m.systemMic().release();
             m.refreshSystemMic();
         }},
        {"sysMicSwitch", [](DebugControl&, AppModel& m, const std::string&) { m.switchSystemMic(); }},
        {"sysMicAuto", [](DebugControl&, AppModel& m, const std::string& a) { m.setAutoSystemMic(a != "off"); }},
        {"speakMic",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Stays empty when the argument is empty or matches no real input, and the setting is
             // then stored empty, which drops an earlier choice.
             std::string uid;
             if (!a.empty())
                 for (auto& device : m.systemMic().realInputs())
                     if (containsIgnoringCase(device.name, a)) {
                         uid = device.uid;
                         break;
                     }
             m.settings().speakMic.set(uid);
         }},
        {"micUsers", [](DebugControl&, AppModel& m, const std::string&) { micUsersLine(m); }},
        {"micGuide",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Refreshed before the search, so a program that has just begun to use a microphone
             // can be found.
             m.refreshMicUsers();
             // Bundle id or name must match exactly. A match returns at once; without one the
             // guide is cleared below, so any unknown argument closes it.
             for (auto& user : m.micUsers.peek())
                 if (user.bundleID == a || user.name == a) return m.showMicGuide(user);
             m.micGuide.set(std::nullopt);
         }},
        {"talkKey", [](DebugControl&, AppModel& m, const std::string& a) { shortcutKey(m, "talkKey", a, AppModel::ShortcutRole::talk); }},
        {"toggleKey", [](DebugControl&, AppModel& m, const std::string& a) { shortcutKey(m, "toggleKey", a, AppModel::ShortcutRole::toggle); }},
        {"shortcuts",
         [](DebugControl&, AppModel& m, const std::string&) {
             // Either way of catching the talk key counts as armed.
             const bool armed = m.talkRight().isRunning() || m.talkCombo().isRegistered();
             // The desktop's key events need no access grant here.
             debugLog("shortcuts talk=" + m.settings().talkKey.peek().display() + " armed=" + flag(armed) +
                      " needsPermission=" + flag(m.talkNeedsPermission.peek()) + " inputMonitoring=true toggle=" +
                      m.settings().toggleKey.peek().display() + " taken=" + flag(m.toggleKeyTaken.peek()));
         }},
        {"aiKeyFile",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The argument is a path and not the key itself, because received commands are echoed
             // in the debug log.
             auto text = platform::storage::readFile(a);
             if (!text || !m.dora()) return;
             platform::runtime::spawn([keep = m.shared_from_this(), key = *text]() -> Task<void> { co_await keep->dora()->setKey(key); });
         }},
        {"aiCheck",
         [](DebugControl&, AppModel& m, const std::string&) {
             // The coroutine calls through dora() without testing it, so the test has to come
             // before the spawn.
             if (!m.dora()) return;
             platform::runtime::spawn([keep = m.shared_from_this()]() -> Task<void> { co_await keep->dora()->check(); });
         }},
        {"voice", [](DebugControl&, AppModel& m, const std::string& a) { voiceLine(m, a); }},
        {"voiceCloneFile", [](DebugControl&, AppModel& m, const std::string& a) { voiceCloneFile(m, a); }},
        {"voicePreview",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The argument is "language=voice", while previewVoice takes the voice first, hence
             // the swapped pieces.
             auto pieces = twoPieces(a, '=');
             if (pieces.size() == 2) m.previewVoice(pieces[1], pieces[0], std::nullopt);
         }},
        {"notesNow", [](DebugControl&, AppModel& m, const std::string&) { m.notes().updateNow(); }},
        {"micDeniedSim",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The simulation is set before checkProblem runs, and the line is logged after it, so
             // the values shown are those that follow from the change.
             m.fakeMicDenied = a != "off";
             m.checkProblem();
             debugLog("problem: mic denied sim " + flag(m.fakeMicDenied) + " denied=" + flag(m.hybridMicDenied.peek()) +
                      " problem=" + m.problem.peek().value_or("-") + " notesShown=" + flag(m.notesShown.peek()));
         }},
    };
}

}  // namespace ondrel::debugcmd
