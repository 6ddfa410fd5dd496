// Meeting, recognition, interpreting, sharing, account and listening words.
#include <cmath>
#include <numbers>

#include "app/audio/audio_devices.h"
#include "app/audio/loopback_recorder.h"
#include "app/audio/pcm_player.h"
#include "app/audio/room_mic.h"
#include "app/coordinator/app_model.h"
#include "app/debug/debug_control.h"
#include "app/debug/debug_format.h"
#include "app/listening/recognition.h"
#include "app/records/session_store.h"
#include "app/relay/relay_client.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/language.h"
#include "app/settings/ondrel_settings.h"
#include "app/sharing/share_client.h"
#include "app/sharing/share_password.h"
#include "app/sharing/share_sheet.h"
#include "app/sharing/share_store.h"
#include "platform/system/desktop_appearance.h"
#include "platform/ui/application.h"
#include "platform/ui/host.h"

namespace ondrel::debugcmd {

using platform::runtime::Task;
using W = DebugControl::Word;

namespace {

// Gives the first device of the scope, in list order, whose name contains `part`. An empty `part`
// is contained in every name and so picks the first device.
std::optional<OutputDevice> deviceNamed(uint32_t scope, const std::string& part) {
    for (auto& device : AudioDevices::devices(scope))
        if (containsIgnoringCase(device.name, part)) return device;
    return std::nullopt;
}

// The largest of the levels computed with 12 as the count, or "0.0" when there are none. The float
// is widened before printing, so a level of 0.3f reads 0.30000001192092896.
std::string peakOf(const std::vector<PCMBufferPtr>& buffers) {
    auto bars = LoopbackRecorder::levels(buffers, 12);
    float peak = 0;
    for (float bar : bars) peak = std::max(peak, bar);
    return decimal(double(peak));
}

void refreshLocales(AppModel& model) {
    // `keep` shares ownership of the model, so the reference captured beside it stays valid while
    // the closure exists.
    platform::runtime::spawn([&model, keep = model.shared_from_this()]() -> Task<void> {
        co_await model.listen().refreshInstalledLocales();
    });
}

// The argument is "models/system languages@delay". For "a,b/c@2" the delay becomes 2, the
// simulated models {a, b} and the simulated system languages [c]. "off" removes both simulations.
void models(DebugControl&, AppModel& model, const std::string& argument) {
    auto& engine = model.listen();
    auto pieces = items(argument, '@');
    // Set on every call, so a command without "@" also takes back an earlier delay; an unreadable
    // delay counts as 0.
    engine.simulatedFetchDelay = pieces.size() >= 2 ? number(pieces[1]).value_or(0) : 0;
    if (argument == "off") {
        engine.simulatedModels.reset();
        engine.simulatedSystemLanguages.reset();
    } else {
        std::vector<std::vector<std::string>> groups;
        std::string first = pieces.empty() ? "" : pieces[0];
        std::size_t at = 0;
        // Cuts `first` at each '/' and pushes a group even for an empty stretch, so groups[0]
        // exists for an empty argument too, and "a/" yields a second, empty group.
        while (true) {
            auto end = first.find('/', at);
            std::vector<std::string> group;
            // "none" is dropped, which lets a command ask for an empty group: "none" simulates
            // having no models, while "off" stops simulating.
            for (auto& id : items(std::string_view(first).substr(at, end == std::string::npos ? std::string::npos : end - at), ','))
                if (id != "none") group.push_back(id);
            groups.push_back(std::move(group));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        engine.simulatedModels = std::set<std::string>(groups[0].begin(), groups[0].end());
        // Without a '/' the system languages are not simulated; with one, the second group counts
        // even when it is empty.
        if (groups.size() >= 2) engine.simulatedSystemLanguages = groups[1];
        else engine.simulatedSystemLanguages.reset();
    }
    // Started last, when the simulated values are already in place.
    refreshLocales(model);
}

std::string cloudStateLine(AppModel& model) {
    auto& engine = model.listen();
    std::string downloading = "none";
    if (auto d = engine.downloading()) {
        // The cast truncates, so a download begun 2.9 seconds ago reads "2 s".
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(platform::runtime::RunLoop::main().date() - d->since);
        downloading = d->lang.locale + " " + std::to_string(seconds.count()) + " s";
    }
    return "cloud state service=" + engine.cloudService().value_or("none") + " offered=" + flag(model.cloud.peek().offered) +
           " listening=" + flag(engine.cloudListening) + " downloading=" + downloading;
}

// Only a failure carries text, written as failed("message"). The switch has no default, so
// compiler warnings can point out a kind added later; the return after it covers values outside
// the enum.
std::string phaseText(const Interpreter::Phase& phase) {
    using K = Interpreter::Phase::Kind;
    switch (phase.kind) {
    case K::idle: return "idle";
    case K::connecting: return "connecting";
    case K::live: return "live";
    case K::reconnecting: return "reconnecting";
    case K::failed: return caseText("failed", {{"", inQuotes(phase.message)}});
    }
    return "idle";
}

// Logs the interpreter's state over several lines. The process test waits for "interp: phase=" and
// looks for " ja->en " with its spaces, so a change of this wording has to be made there too.
void interpState(AppModel& model) {
    auto& interpreter = model.interpreter();
    auto& settings = model.ondrel();
    auto live = model.store()->session(model.store()->liveID.peek());
    // Without a live session the count is 0 and the loop over the lines is skipped; the rest of
    // the report is still written.
    const std::size_t count = live ? live->lines.size() : 0;
    debugLog("interp: phase=" + phaseText(interpreter.phase.peek()) + " engine=" +
             OndrelSettings::rawValue(settings.engine.peek()) + " " + settings.theirs.peek() + "->" + settings.mine.peek() +
             " voice=" + flag(settings.remoteVoice.peek()) + " speak=" + flag(model.settings().speakEnabled.peek()) +
             " signedIn=" + flag(model.relay()->signedIn()) + " problem=" + model.interpreterProblem.peek().value_or("-") +
             " lines=" + std::to_string(count));
    if (live) {
        // Starts at the sixth line from the end: with 8 lines, at index 2. The comparison comes
        // before the subtraction because an unsigned count below 6 would wrap round.
        for (std::size_t i = count > 6 ? count - 6 : 0; i < count; ++i) {
            const auto& line = live->lines[i];
            debugLog("interp line " + line.speaker.str() + " t=" + std::to_string((long long)std::trunc(line.t)) +
                     ": " + line.src + " => " + line.dst.value_or(""));
        }
    }
    auto them = interpreter.liveThem.peek();
    debugLog("interp live them: " + them.src + " => " + them.dst);
    debugLog("interp audio: " + interpreter.audioStats());
}

// The coordinator stays alive while the test runs.
Task<void> loopTone(std::shared_ptr<AppModel>, std::string argument) {
    // A named device is tried first. When no name is given, or no output matches it, the preferred
    // virtual device is used instead.
    auto outputs = AudioDevices::devices(kAudioObjectPropertyScopeOutput);
    std::optional<OutputDevice> device;
    if (!argument.empty()) device = deviceNamed(kAudioObjectPropertyScopeOutput, argument);
    if (!device) device = AudioDevices::preferredVirtual(outputs);
    if (!device) {
        debugLog("loopTone: no virtual mic");
        co_return;
    }
    auto player = std::make_unique<PCMPlayer>();
    if (auto error = player->start(device)) {
        debugLog("loopTone: player failed " + *error);
        co_return;
    }
    auto recorder = LoopbackRecorder::make();
    // Recording starts before the tone is queued, so the beginning of the tone is not missed. The
    // player is already running here and has to be stopped on this early exit.
    if (!recorder->start(device->id)) {
        player->stop();
        debugLog("loopTone: recorder failed");
        co_return;
    }
    // With the 24000 samples a second that the formula assumes, this is one second of a 1000 Hz
    // sine at amplitude 0.3, with 24 samples to a period.
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 24000.0));
    player->enqueue(tone);
    co_await platform::runtime::sleepFor(std::chrono::milliseconds(500));
    // Half a second into a tone of one second, frames should still be queued; "false" means that
    // the player ran through them too fast or dropped them.
    debugLog("loopTone: player still playing=" + flag(player->queuedFrames() > 0));
    // Brings the wait to 1.3 seconds, past the end of the tone, before the recording is collected.
    co_await platform::runtime::sleepFor(std::chrono::milliseconds(800));
    auto buffers = recorder->stop();
    player->stop();
    debugLog("loopTone: " + device->name + " buffers=" + std::to_string(buffers.size()) + " peak=" + peakOf(buffers));
}

// The parameters are taken by value because the coroutine outlives the command that starts it; the
// unnamed pointer keeps the model alive meanwhile.
Task<void> loopRead(std::shared_ptr<AppModel>, OutputDevice device, double seconds) {
    auto recorder = LoopbackRecorder::make();
    if (!recorder->start(device.id)) {
        debugLog("loopRead: recorder failed");
        co_return;
    }
    // Goes through a floating-point duration so that fractions count: 0.5 waits half a second.
    co_await platform::runtime::sleepFor(std::chrono::duration_cast<platform::runtime::Duration>(std::chrono::duration<double>(seconds)));
    auto buffers = recorder->stop();
    // The frame figure is the length of the first buffer, not a sum over all of them; the test for
    // empty keeps buffers[0] valid.
    debugLog("loopRead: " + device.name + " frames=" + std::to_string(buffers.empty() ? 0 : buffers[0]->frameLength()) +
             " peak=" + peakOf(buffers));
}

// The argument is a record id followed by options in any order. "r,notes,3,open" shares record r
// with notes scope for 3 days without a password; "r" alone shares it in full for 7 days with a
// password.
void share(AppModel& model, const std::string& argument) {
    auto parts = items(argument, ',');
    auto record = parts.empty() ? std::nullopt : model.store()->session(parts[0]);
    if (!record) {
        debugLog("share: no record " + argument);
        return;
    }
    auto has = [&](const char* word) { return std::find(parts.begin(), parts.end(), word) != parts.end(); };
    ShareClient::Options options;
    options.scope = has("notes") ? ShareScope::notes : ShareScope::full;
    std::optional<long long> days;
    // Stops at the first item that is a whole number. If there is none, the last assignment has
    // left `days` empty, and "never" (0) or the default of 7 applies below.
    for (auto& item : parts)
        if ((days = whole(item))) break;
    options.days = days ? *days : has("never") ? 0 : 7;
    options.names = false;
    if (!has("open")) options.password = SharePassword::make();
    // The session and the options are copied into the closure, since the record and the locals of
    // this call may be gone or changed when the coroutine runs.
    platform::runtime::spawn([keep = model.shared_from_this(), session = *record, options]() -> Task<void> {
        ShareClient client(keep->relay());
        auto outcome = co_await client.share(session, options);
        // The failure case must be handled first: std::get below throws if the outcome holds
        // anything but a ShareRecord.
        if (auto* failed = std::get_if<ShareClient::Failed>(&outcome)) {
            debugLog("share: failed " + failed->code);
            co_return;
        }
        // A copy of the record, so clearing its password leaves the outcome itself untouched.
        auto shared = std::get<ShareRecord>(outcome);
        // Never the password in the log.
        shared.password.reset();
        debugLog("share: clipboard\n" +
                 ShareSheet::clipboardText(shared, session.displayTitle(), platform::runtime::RunLoop::main().date()));
    });
}

// Revoking needs the stored share record, so it is read by id first; an id without one is reported
// as not shared and the relay is not asked.
void shareOff(AppModel& model, const std::string& id) {
    platform::runtime::spawn([keep = model.shared_from_this(), id]() -> Task<void> {
        auto record = co_await ShareStore::standard().read(id);
        if (!record) {
            debugLog("share: " + id + " not shared");
            co_return;
        }
        ShareClient client(keep->relay());
        bool off = co_await client.revoke(*record, id);
        debugLog("share: off " + flag(off));
    });
}

// "nil" without an account, otherwise all three fields, with missing ones as nil: Account(email:
// nil, name: Optional("A"), image: nil).
std::string accountText(const std::optional<RelayClient::Account>& account) {
    if (!account) return "nil";
    auto field = [](const std::optional<std::string>& v) { return v ? "Optional(" + inQuotes(*v) + ")" : std::string("nil"); };
    return caseText("Account", {{"email", field(account->email)}, {"name", field(account->name)}, {"image", field(account->image)}});
}

// Simulates vanished microphones. "none" marks every input that is present now, so one plugged in
// later is not covered; other arguments mark just the microphone in use for the room. Earlier
// marks are cleared first, so calls do not add up.
void roomMicGone(DebugControl&, AppModel& model, const std::string& argument) {
    model.fakeGoneMics.clear();
    if (argument == "none") {
        for (auto& device : AudioDevices::devices(kAudioObjectPropertyScopeInput)) model.fakeGoneMics.insert(device.uid);
    } else {
        // When both sides are heard, the room has its own engine; otherwise the main listening
        // engine holds the room microphone. An engine without one leaves the set empty.
        auto& engine = model.settings().hearsBoth() ? model.roomListen() : model.listen();
        if (auto uid = engine.roomMicUID()) model.fakeGoneMics.insert(*uid);
    }
    // Comes after the set is filled, so that the check sees the new marks.
    model.watchRoomMic();
}

}  // namespace

// Builds the table that pairs words with their handlers. In a sent line such as "langs:ja,en" the
// word is "langs" and the handler gets "ja,en". Handlers reply through the debug log, and many
// treat an unknown argument as their default case, so a misspelling can still act.
std::vector<W> meetingWords() {
    return {
        {"start", [](DebugControl&, AppModel& m, const std::string& a) { m.start(a == "user"); }},
        {"models", models},
        {"recordTrack",
         [](DebugControl&, AppModel&, const std::string& a) {
             Recognition::developmentFlags().recordTrackCommand(a);
             // Reads the flag back after the command, so the line shows the resulting state and
             // not the argument.
             debugLog(std::string("record track: ") + (Recognition::developmentFlags().recordTrackOff ? "off" : "on"));
         }},
        {"recordState",
         [](DebugControl&, AppModel& m, const std::string&) {
             debugLog(std::string("record track: ") + (Recognition::developmentFlags().recordTrackOff ? "off" : "on") +
                      " settling=" + std::to_string(m.settling.peek().size()) +
                      " tracked=" + std::to_string(m.refining.size()));
         }},
        {"recognizer",
         [](DebugControl&, AppModel& m, const std::string& a) {
             Recognition::developmentFlags().recognizerCommand(a);
             refreshLocales(m);
             debugLog("recognizer: cloud");
         }},
        // No reserved speech assets on this system.
        {"releaseModel", [](DebugControl&, AppModel&, const std::string&) {}},
        {"modelFail",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Text other than "off" becomes the simulated failure itself; "off" or an empty
             // argument clears it.
             m.listen().simulatedModelFailure = a == "off" || a.empty() ? std::nullopt : std::optional<std::string>(a);
         }},
        {"network",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Three states: "on" and "off" force a value, anything else passes none and so ends
             // the forcing.
             m.listen().setSimulatedOnline(a == "on" ? std::optional(true) : a == "off" ? std::optional(false) : std::nullopt);
         }},
        {"modelRetry", [](DebugControl&, AppModel& m, const std::string&) { m.listen().retryModel(); }},
        {"cloud",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // An unknown or empty argument falls through to startCloud, so a misspelled "state"
             // starts the cloud instead of reporting on it.
             if (a == "off") m.stopCloud();
             else if (a == "decline") m.declineCloud();
             else if (a == "state") debugLog(cloudStateLine(m));
             else m.startCloud();
         }},
        {"pickLanguage",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The locale must match exactly; an unknown one changes nothing and logs nothing.
             for (const auto& lang : sourceLanguages())
                 if (lang.locale == a) return m.listen().pickLanguage(lang);
         }},
        {"stop", [](DebugControl&, AppModel& m, const std::string&) { m.stop(std::nullopt); }},
        {"appearance",
         [](DebugControl&, AppModel&, const std::string& a) {
             using platform::ui::Appearance;
             // An argument other than "dark" or "light" takes the desktop's preference as it is
             // now. The result is applied once, to the windows that exist at this moment.
             const bool dark = a == "dark" || (a != "light" && platform::system::desktopPrefersDark());
             for (auto* window : platform::ui::Application::orderedWindows())
                 window->host().setAppearance(dark ? Appearance::dark : Appearance::light);
         }},
        {"engine",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Anything but "onDevice" selects interpreting. The signal is emitted after the
             // setting, so its listeners find the new engine.
             m.ondrel().engine.set(a == "onDevice" ? OndrelSettings::Engine::onDevice : OndrelSettings::Engine::interpret);
             m.changed.emit();
         }},
        {"langs",
         [](DebugControl&, AppModel& m, const std::string& a) {
             auto pair = items(a, ',');
             // Both languages or none: "ja,en" sets theirs to ja and mine to en, while "ja" alone
             // changes nothing.
             if (pair.size() != 2) return;
             m.ondrel().theirs.set(pair[0]);
             m.ondrel().mine.set(pair[1]);
         }},
        {"remoteVoice", [](DebugControl&, AppModel& m, const std::string& a) { m.ondrel().remoteVoice.set(a != "off"); }},
        {"interpState", [](DebugControl&, AppModel& m, const std::string&) { interpState(m); }},
        {"loopTone", [](DebugControl&, AppModel& m, const std::string& a) { platform::runtime::spawn(loopTone(m.shared_from_this(), a)); }},
        {"interpSpeakFile",
         [](DebugControl&, AppModel& m, const std::string& a) { m.interpreter().debugSpeakFile(std::filesystem::path(a)); }},
        {"sidebar", [](DebugControl&, AppModel& m, const std::string& a) { m.setSidebarShown(a != "off"); }},
        {"loopRead",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The form is "device,seconds": "USB,5" records five seconds. Missing or unreadable
             // seconds give 3. An unknown device ends the command without a log line, with no
             // fallback as in loopTone.
             auto parts = items(a, ',');
             if (parts.empty()) return;
             auto device = deviceNamed(kAudioObjectPropertyScopeOutput, parts[0]);
             if (!device) return;
             double seconds = parts.size() >= 2 ? number(parts[1]).value_or(3) : 3;
             platform::runtime::spawn(loopRead(m.shared_from_this(), *device, seconds));
         }},
        {"share", [](DebugControl&, AppModel& m, const std::string& a) { share(m, a); }},
        {"shareOff", [](DebugControl&, AppModel& m, const std::string& a) { shareOff(m, a); }},
        {"account",
         [](DebugControl&, AppModel& m, const std::string&) {
             platform::runtime::spawn([keep = m.shared_from_this()]() -> Task<void> {
                 // Awaited before the account is read, so the line shows the state after the
                 // refresh.
                 co_await keep->relay()->refreshAccount();
                 debugLog("account: " + accountText(keep->relay()->account.peek()));
             });
         }},
        {"source", [](DebugControl&, AppModel& m, const std::string& a) { m.setSourceSelection(a); }},
        {"listenSource", [](DebugControl&, AppModel& m, const std::string& a) { m.setMic(a == "on" || a == "room" || a == "both"); }},
        {"mic", [](DebugControl&, AppModel& m, const std::string& a) { m.setMic(a == "on" || a == "room" || a == "both"); }},
        {"roomEchoSim",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // "real" removes the forcing, "off" forces false, and any other argument forces true.
             m.roomListen().echoGate->setForced(a == "real" ? std::nullopt : std::optional(a != "off"));
         }},
        {"roomMicSilent", [](DebugControl&, AppModel&, const std::string& a) { RoomMic::simulateSilence = a != "off"; }},
        {"roomMicGone", roomMicGone},
        {"open",
         [](DebugControl&, AppModel& m, const std::string&) {
             // The hook may not be set; the word then does nothing.
             if (m.openMainWindow) m.openMainWindow();
         }},
    };
}

}  // namespace ondrel::debugcmd
