// AI service, speaking, subtitle bar, import and export.
#include <algorithm>
#include <cmath>

#include "app/ai/ai_check.h"
#include "app/ai/ai_probes.h"
#include "app/ai/ai_provider.h"
#include "app/ai/ai_settings.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/audio/voice_mic.h"
#include "app/coordinator/app_model.h"
#include "app/debug/debug_control.h"
#include "app/debug/debug_format.h"
#include "app/debug/debug_render.h"
#include "app/import/file_importer.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/notes/notes_engine.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/language.h"
#include "app/sidebar/mic_guide_view.h"
#include "app/speaking/speak_engine.h"
#include "app/speaktest/sheet/speak_test_sheet.h"
#include "app/speaktest/speak_tester.h"
#include "platform/net/url.h"
#include "platform/system/notifications.h"

namespace ondrel::debugcmd {

using platform::runtime::Task;
using W = DebugControl::Word;

namespace {

// Turns debug words into calls on the app model and its services, and reports what those services
// hold through debugLog. serviceWords builds a table that pairs a word with a handler; the handler
// receives the control, the model and the raw argument, and parses that argument itself. Longer
// handlers are free functions in the unnamed namespace, next to small helpers that turn enum
// values into log text. Words that change an AI setting store the value first and then call
// applyAIService. Work that has to be awaited, such as a key check or an export, runs in a spawned
// task holding a shared pointer to the model, so the handler need not wait for it.
const char* notesStateName(NotesEngine::State state) {
    using S = NotesEngine::State;
    // Without a default label the compiler can warn when a new state has no case. The return after
    // the switch serves only a value outside the enum's names.
    switch (state) {
    case S::idle: return "idle";
    case S::updating: return "updating";
    case S::noKey: return "noKey";
    case S::invalidKey: return "invalidKey";
    case S::rateLimited: return "rateLimited";
    case S::unreachable: return "unreachable";
    case S::failed: return "failed";
    }
    return "idle";
}

// Sums the points over the topics and counts those that have a time. Two topics with 3 and 2
// points, where only the first has times and one of its three entries is empty, log
// timedPoints=2/5.
void notesState(AppModel& model) {
    auto& notes = model.notes();
    const auto& current = notes.notes.peek();
    std::size_t points = 0, timed = 0;
    for (const auto& topic : current.topics) {
        points += topic.points.size();
        // Both the list and each entry in it can be missing. A topic without the list still adds
        // to points but nothing to timed, and has_value adds 1 or 0 for an entry.
        if (topic.pointTimes)
            for (const auto& t : *topic.pointTimes) timed += t.has_value();
    }
    debugLog("notes state=" + std::string(notesStateName(notes.state.peek())) + " topics=" + std::to_string(current.topics.size()) +
             " covered=" + std::to_string(current.covered) + " glossary=" + std::to_string(notes.glossary().size()) +
             " timedPoints=" + std::to_string(timed) + "/" + std::to_string(points) +
             " fresh=" + std::to_string(notes.fresh.peek().size()));
}

// Only ok and unreachable carry a detail, the seconds or the message, so these two go through
// caseText. The other kinds are logged as a bare name.
std::string keyStateText(const RivoZuvizo::KeyState& state) {
    using K = RivoZuvizo::KeyState::Kind;
    switch (state.kind) {
    case K::ok: return caseText("ok", {{"seconds", decimal(state.seconds)}});
    case K::unreachable: return caseText("unreachable", {{"", inQuotes(state.message)}});
    case K::none: return "none";
    case K::unchecked: return "unchecked";
    case K::checking: return "checking";
    case K::invalid: return "invalid";
    }
    return "none";
}

// Logs two sources side by side: provider, model and voice are worked out from the settings by
// aiConfig, while the rest is what the service object reports about itself. A missing voice model
// prints as a dash.
void aiState(AppModel& model) {
    auto& dora = *model.dora();
    auto config = aiConfig(model.settings());
    debugLog("ai state=" + keyStateText(dora.keyState.peek()) + " provider=" + std::string(AIProvider::rawValue(config.provider.id)) +
             " hasKey=" + flag(dora.hasKey()) + " model=" + config.textModel + " voice=" + config.voiceModel.value_or("-") +
             " speaks=" + flag(dora.speaks()) + " clones=" + flag(dora.clones()) +
             " catalog=" + std::to_string(dora.catalog.peek().size()) + " check=[" + dora.aiCheck.peek().summary() + "]");
}

// Starts a check and does not wait for its result. The task captures a shared pointer instead of
// the reference, so the model must already be owned by a shared_ptr when this is called. Callers
// set their simulation fields before calling it.
void checkNow(AppModel& model) {
    platform::runtime::spawn([keep = model.shared_from_this()]() -> Task<void> { co_await keep->dora()->check(); });
}

// Writes all three simulation fields on each call and then starts a check, so a new argument
// replaces the earlier simulation instead of adding to it. An argument that matches no name clears
// all three.
void aiCheckSim(AppModel& model, const std::string& argument) {
    auto& dora = *model.dora();
    if (argument == "localNetwork") {
        // This case needs two fields at once, the unreachable reason and the local network flag,
        // so it is handled apart from the lookup by name below.
        dora.simulateCheck = AICheck::Reason::unreachable;
        dora.simulateLocalNetwork = true;
    } else {
        // Cleared first because the loop writes only on a match; otherwise an unknown argument
        // would leave the previous reason in place.
        dora.simulateCheck.reset();
        // Walks the reasons by number from 0 up to serverError. This relies on the values being
        // contiguous and on serverError being the last one; a reason added after it could not be
        // chosen by name.
        for (int r = 0; r <= int(AICheck::Reason::serverError); ++r)
            if (AICheck::rawValue(AICheck::Reason(r)) == argument) dora.simulateCheck = AICheck::Reason(r);
        dora.simulateLocalNetwork = false;
    }
    // Runs after both branches, so a low balance from an earlier call is dropped as soon as
    // another argument comes in.
    dora.simulateBalance = argument == "lowBalance" ? std::optional(0.4) : std::nullopt;
    checkNow(model);
}

// Changes one AI setting and applies the service again.
template <class T>
W aiSetting(const char* word, Setting<T> AppSettings::*member, std::function<T(const std::string&)> value) {
    // The closure copies the member pointer and the converter because it lives on in the table
    // after this function returns. The member pointer names a field, not a settings object, so the
    // field is looked up in whichever model the word is run with.
    return {word, [member, value](DebugControl&, AppModel& m, const std::string& a) {
                (m.settings().*member).set(value(a));
                // Has to follow set, so that the service is applied with the new value.
                m.applyAIService();
            }};
}

std::string asText(const std::string& a) { return a; }
// Compares with the exact text, so an empty argument or any other spelling gives false. Words that
// test for "off" instead treat an empty argument as on.
bool onlyOn(const std::string& a) { return a == "on"; }

// Keeps one model name per provider: only the entry of the provider now in the settings is added
// or replaced, and the other providers keep theirs. It does not apply the service, so callers do
// that afterwards.
void setModelEntry(AppModel& model, Setting<AppSettings::StringMap> AppSettings::*member, const std::string& id) {
    // This is a copy, so the edit below reaches the setting only through the final set, as one
    // change of the whole map.
    auto map = (model.settings().*member).peek();
    map[model.settings().aiProvider.peek()] = id;
    (model.settings().*member).set(map);
}

// Picks an input, prepares it, and attaches to it from the callback, so the outcome is logged only
// once prepare reports back. If no input is found it returns without a log line.
void voiceMicRun(AppModel& model, const std::string& argument) {
    // The name must be the one passed to attach below, since it identifies who is using the
    // microphone.
    if (argument == "off") return model.voiceMic().detach("debug");
    auto input = AudioDevices::roomMic({});
    if (!input) return;
    model.voiceMic().prepare(input->id, [keep = model.shared_from_this(), id = input->id](bool ok) {
        // The && skips attach when prepare failed, and ok then stands for both steps, so "running"
        // means that the input was prepared and attached. The empty callback drops whatever it is
        // handed.
        ok = ok && keep->voiceMic().attach("debug", id, [](const auto&) {});
        debugLog(ok ? "voiceMicRun: running" : "voiceMicRun: failed");
    });
}

const char* testPhaseName(SpeakTester::Phase phase) {
    using P = SpeakTester::Phase;
    switch (phase) {
    case P::idle: return "idle";
    case P::preparing: return "preparing";
    case P::ready: return "ready";
    case P::talking: return "talking";
    case P::working: return "working";
    case P::scoring: return "scoring";
    case P::done: return "done";
    }
    return "idle";
}

// Puts the whole state on one log line: a missing reached value prints as nil and a missing result
// as a dash.
void speakTestState(AppModel& model) {
    auto& tester = model.speakTester();
    auto reached = tester.reached.peek();
    std::string report = "-";
    // The report starts as a dash for the case without a result, so it is emptied before the real
    // text is appended.
    if (auto result = tester.result.peek()) {
        report.clear();
        // Replaces each line break with a spaced bar, so a report of "a", a line break and "b" is
        // logged as "a | b" and stays on one line.
        for (char c : result->report()) report += c == '\n' ? std::string(" | ") : std::string(1, c);
    }
    debugLog("speak test phase=" + std::string(testPhaseName(tester.phase.peek())) +
             " reached=" + (reached ? SpeakTestResult::name(*reached) : "nil") + " result=" + report);
}

// Lays the view out in a temporary 100 by 100 host just to learn its ideal size, then renders it
// at a width taken from that size. Only the width is used; the height is left open.
void renderOnWhite(platform::ui::View view, const std::string& path) {
    using namespace platform::ui;
    // The view is passed without a move because it is needed again for the picture below.
    platform::ui::Host probe(view, {100, 100});
    auto size = probe.idealSize();
    renderToPng(view.background(Rectangle(), Fill(Color::whiteColor())), renderSize(size.width, 400), std::nullopt, path);
}

const char* importPhaseName(FileImporter::Phase phase) {
    using P = FileImporter::Phase;
    switch (phase) {
    case P::preparing: return "preparing";
    case P::transcribing: return "transcribing";
    case P::translating: return "translating";
    case P::downloading: return "downloading";
    case P::detecting: return "detecting";
    }
    return "preparing";
}

// Logs the current job together with the ids still queued. The phase is printed even when there is
// no current job, so it only has meaning when current is not a dash.
void importState(AppModel& model) {
    auto& importer = model.importer();
    std::vector<std::string> queued;
    for (const auto& job : importer.queue.peek()) queued.push_back(job.id);
    auto current = importer.current.peek();
    // The fraction is cut off before the cast, not rounded: 12.9 heard out of 60.4 is logged as
    // 12/60.
    debugLog("import state: current=" + (current ? current->id : std::string("-")) + " phase=" + importPhaseName(importer.phase.peek()) +
             " heard=" + std::to_string((long long)std::trunc(importer.heard.peek())) + "/" +
             std::to_string((long long)std::trunc(importer.duration.peek())) +
             " untranslated=" + std::to_string(importer.untranslated.peek()) + " queue=" + array(queued));
}

// Chooses one record and writes it in three formats from a single task, one after the other. With
// no sessions in the store it returns without logging.
void exportRecords(AppModel& model, const std::string& folder) {
    const auto& sessions = model.store()->sessions.peek();
    if (sessions.empty()) return;
    const auto live = model.store()->liveID.peek();
    // Takes the first session that is not the live one. Without a live id the first session
    // matches at once; with A live and B after it, B is chosen.
    auto chosen = std::find_if(sessions.begin(), sessions.end(), [&](const Session& s) { return !live || s.id != *live; });
    // If the live session is the only one, the search finds nothing and that session is exported
    // after all. Calling front is valid because an empty list has returned above.
    const Session& record = chosen != sessions.end() ? *chosen : sessions.front();
    // The capture copies the record although the local name is a reference into the store's list,
    // so the list may change while the exports are running.
    platform::runtime::spawn([keep = model.shared_from_this(), record, folder]() -> Task<void> {
        // The first text is the format asked of writeExport and the second is the file extension.
        // They differ only for word, which ends up in export.docx.
        for (auto [kind, extension] : {std::pair{"md", "md"}, {"srt", "srt"}, {"word", "docx"}}) {
            // A result that tests true means failure, hence the negation. A failed format is
            // logged and the loop goes on to the next one.
            bool ok = !co_await keep->writeExport(record, kind, std::filesystem::path(folder) / (std::string("export.") + extension));
            debugLog(std::string("export ") + extension + " ok=" + flag(ok));
        }
    });
}

}  // namespace

// Builds the table anew on each call. Handlers are given the model when they run and do not
// capture one, so the table does not depend on a particular model.
std::vector<W> serviceWords() {
    return {
        {"notesState", [](DebugControl&, AppModel& m, const std::string&) { notesState(m); }},
        {"doraSimulate",
         [](DebugControl&, AppModel& m, const std::string& a) {
             using K = AIFailure::Kind;
             auto& dora = *m.dora();
             // An argument other than these three clears the simulated failure, which makes any
             // other text the way to switch it off.
             dora.simulate = a == "429" ? std::optional(AIFailure::of(K::rateLimited))
                             : a == "hijack" ? std::optional(AIFailure::of(K::hijacked))
                             : a == "timeout" ? std::optional(AIFailure::of(K::timeout))
                                              : std::nullopt;
             // Reads the value back from the service instead of echoing the argument, so a
             // mistyped word shows up as nil.
             debugLog("dora simulate=" + (dora.simulate ? dora.simulate->name() : std::string("nil")));
         }},
        {"connectFail",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Without a readable number one failure is asked for. The clamp comes before the cast
             // to int, so the value always fits: -5 becomes 0 and 5000000 becomes 1000000.
             m.interpreter().debugFailConnects = int(std::clamp(whole(a).value_or(1), 0LL, 1000000LL));
             debugLog("connect fail next=" + std::to_string(m.interpreter().debugFailConnects));
         }},
        {"translateFail",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Here a missing number means 0, not 1 as in connectFail, so the bare word clears the
             // count.
             m.translator()->setFailNext(int(std::clamp(whole(a).value_or(0), 0LL, 1000000LL)));
             debugLog("translate fail next=" + std::to_string(m.translator()->failNext()));
         }},
        {"googleDown", [](DebugControl&, AppModel&, const std::string& a) { debugLog("google down simulate=" + flag(a != "off")); }},
        {"aiRemove", [](DebugControl&, AppModel& m, const std::string&) { m.dora()->removeKey(); }},
        {"aiHide",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Set before the check starts, so that the check already runs with the key hidden or
             // shown again.
             m.dora()->hideKey = a != "off";
             checkNow(m);
         }},
        {"aiState", [](DebugControl&, AppModel& m, const std::string&) { aiState(m); }},
        {"aiCheckSim", [](DebugControl&, AppModel& m, const std::string& a) { aiCheckSim(m, a); }},
        {"localNetworkProbe",
         [](DebugControl&, AppModel&, const std::string& a) {
             // Text that does not parse as an address ends the word silently. The parsed value is
             // copied into the task because this local is gone once the handler returns, and the
             // probe's answer is discarded on purpose.
             auto url = platform::net::Url::parse(a);
             if (!url) return;
             platform::runtime::spawn([url = *url]() -> Task<void> { (void)co_await LocalNetworkProbe::denied(url); });
         }},
        {"aiProvider",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The argument is turned into a provider and back into its raw value, so the setting
             // receives the id of the provider that named returned and not the typed text.
             m.settings().aiProvider.set(std::string(AIProvider::rawValue(AIProvider::named(a).id)));
             m.applyAIService();
         }},
        {"switchToDora",
         [](DebugControl&, AppModel& m, const std::string&) {
             // Logged first so that the line shows whether the switch was offered beforehand. The
             // switch is then called whatever the answer was.
             debugLog("switchToDora offered=" + flag(m.canSwitchToDora()));
             m.switchToDora();
         }},
        {"aiTextModel",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Dora keeps its text model in a setting of its own, while the other providers share
             // a map with one entry each. The branch follows the provider that aiConfig works out
             // from the settings.
             if (aiConfig(m.settings()).provider.id == AIProvider::Kind::dora) m.settings().aiModel.set(a);
             else setModelEntry(m, &AppSettings::aiModels, a);
             m.applyAIService();
         }},
        {"aiVoiceModel",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The voice model goes into the map for each provider, dora included, unlike the text
             // model above.
             setModelEntry(m, &AppSettings::aiVoiceModels, a);
             m.applyAIService();
         }},
        aiSetting<std::string>("aiCustomBase", &AppSettings::aiCustomBase, asText),
        aiSetting<std::string>("aiCustomVoiceBase", &AppSettings::aiCustomVoiceBase, asText),
        aiSetting<std::string>("aiCustomVoice", &AppSettings::aiCustomVoice, asText),
        aiSetting<std::string>("aiCustomHearModel", &AppSettings::aiCustomHearModel, asText),
        aiSetting<std::string>("aiCustomHearBase", &AppSettings::aiCustomHearBase, asText),
        aiSetting<bool>("aiCustomRecognize", &AppSettings::aiCustomRecognize, onlyOn),
        aiSetting<bool>("aiCustomOnly", &AppSettings::aiCustomOnly, onlyOn),

        {"subtitles", [](DebugControl&, AppModel& m, const std::string& a) { m.setSubtitles(a, false); }},
        {"meetingSubtitles", [](DebugControl&, AppModel& m, const std::string& a) { m.setSubtitles(a, true); }},
        {"notesLang", [](DebugControl&, AppModel& m, const std::string& a) { m.setNotesLanguage(a, false); }},
        {"meetingNotesLang", [](DebugControl&, AppModel& m, const std::string& a) { m.setNotesLanguage(a, true); }},
        {"notesRegenerate",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Regenerates only when the argument splits into exactly two pieces at the equals
             // sign; anything else is ignored without a log line.
             auto pieces = items(a, '=');
             if (pieces.size() == 2) m.regenerateNotes(pieces[0], pieces[1]);
         }},

        {"speakConfirmed", [](DebugControl&, AppModel& m, const std::string& a) { m.settings().speakConfirmed.set(a != "off"); }},
        {"speakOn", [](DebugControl&, AppModel& m, const std::string&) { m.enableSpeaking(true); }},
        {"speakOff", [](DebugControl&, AppModel& m, const std::string&) { m.enableSpeaking(false); }},
        {"speakOut",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // An empty argument passes no path, which removes the one set by an earlier call.
             m.speak().setDebugOutputURL(a.empty() ? std::nullopt : std::optional(std::filesystem::path(a)));
         }},
        {"speakFile", [](DebugControl&, AppModel& m, const std::string& a) { m.speak().speakFile(a); }},
        {"talkDown", [](DebugControl&, AppModel& m, const std::string&) { m.speak().pressBegan(); }},
        {"talkUp", [](DebugControl&, AppModel& m, const std::string&) { m.speak().pressEnded(); }},
        {"speakVP", [](DebugControl&, AppModel& m, const std::string& a) { m.speak().setEchoCancel(a != "off"); }},
        {"voiceMicRun", [](DebugControl&, AppModel& m, const std::string& a) { voiceMicRun(m, a); }},
        {"speakTest",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The section is chosen before the window is opened, so the window can come up on the
             // speaking page. The open callback may be unset, and the test starts even then.
             m.setSettingsSection(SettingsSection::speak);
             if (m.openSettingsWindow) m.openSettingsWindow();
             m.speakTester().start(a == "voice" ? SpeakTester::Mode::voice : SpeakTester::Mode::sample);
         }},
        {"speakOutput",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Stays empty when there is no argument or no device name matches, and that empty id
             // is stored too, replacing an earlier choice. Otherwise the first output device whose
             // name contains the text wins, in upper or lower case.
             std::string uid;
             if (!a.empty())
                 for (auto& d : AudioDevices::devices(kAudioObjectPropertyScopeOutput))
                     if (containsIgnoringCase(d.name, a)) {
                         uid = d.uid;
                         break;
                     }
             // The setting is stored before the microphone and the output are refreshed, since
             // they follow from it. The device is read last, so the log names the output in use
             // after the reset and not the one asked for.
             m.settings().speakOutput.set(uid);
             m.applySystemMic();
             m.speak().resetOutput();
             auto device = m.speak().outputDevice();
             debugLog("speak output=" + (device ? device->name : std::string("-")));
         }},
        {"voicePicker", [](DebugControl&, AppModel& m, const std::string& a) { m.voicePickerOpen.set(a != "off"); }},
        {"aiModels", [](DebugControl&, AppModel& m, const std::string& a) { m.aiModelsOpen.set(a != "off"); }},
        {"speakTestBegin", [](DebugControl&, AppModel& m, const std::string&) { m.speakTester().beginTalking(); }},
        {"speakTestEnd", [](DebugControl&, AppModel& m, const std::string&) { m.speakTester().endTalking(); }},
        {"speakTestClose", [](DebugControl&, AppModel& m, const std::string&) { m.speakTester().cancel(); }},
        {"speakTestState", [](DebugControl&, AppModel& m, const std::string&) { speakTestState(m); }},
        {"micGuideRender",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The bundle id stands before the equals sign and the picture's path after it. An id
             // that is not among the current microphone users produces no picture.
             auto pieces = twoPieces(a, '=');
             if (pieces.size() != 2) return;
             for (const auto& user : m.micUsers.peek())
                 if (user.bundleID == pieces[0])
                     return renderOnWhite(platform::ui::View(MicGuideView{m, user.bundleID, user.name, [] {}}), pieces[1]);
         }},
        {"speakTestRender",
         [](DebugControl&, AppModel& m, const std::string& a) {
             if (!a.empty()) renderOnWhite(platform::ui::View(speakTestSheet(m, [] {})), a);
         }},

        {"place",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Unreadable items are dropped before the count is checked: "10,x,20,300,40" still
             // gives four values and places the bar, while "10,x,20,300" gives three and does
             // nothing.
             std::vector<double> values;
             for (auto& item : items(a, ','))
                 if (auto v = number(item)) values.push_back(*v);
             if (values.size() == 4) m.overlay().place(values[0], values[1], values[2], values[3]);
         }},
        {"overlayState", [](DebugControl&, AppModel& m, const std::string&) { debugLog("overlay " + m.overlay().stateDescription()); }},
        {"overlayToggle", [](DebugControl&, AppModel& m, const std::string&) { m.overlay().toggleManual(); }},
        {"pillClick", [](DebugControl&, AppModel& m, const std::string&) { m.showLiveDisplay(); }},
        {"setupClick",
         [](DebugControl&, AppModel& m, const std::string&) {
             if (m.openSetup) m.openSetup();
         }},
        {"pillFrame",
         [](DebugControl&, AppModel& m, const std::string&) {
             // Without a callback to ask, -1 is logged in place of an offset.
             const double offset = m.pillOffset ? m.pillOffset() : -1;
             debugLog("pill: " + fixed1(offset) + " pt off centre, sidebar " + (m.sidebarShown.peek() ? "shown" : "hidden"));
         }},
        {"overlayAuto", [](DebugControl&, AppModel& m, const std::string& a) { m.setOverlayAuto(a != "off"); }},
        {"hideAfter", [](DebugControl&, AppModel& m, const std::string& a) { m.settings().overlayHideAfter.set(number(a).value_or(4)); }},
        {"frame",
         [](DebugControl&, AppModel& m, const std::string&) {
             auto r = m.overlay().barFrame();
             debugLog("overlay frame=(" + decimal(r.x) + ", " + decimal(r.y) + ", " + decimal(r.width) + ", " + decimal(r.height) +
                      ") font=" + decimal(m.overlay().currentFontSize()));
         }},

        {"import",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Commas separate the paths, so a path given here must not contain one.
             std::vector<std::filesystem::path> files;
             for (auto& item : items(a, ',')) files.emplace_back(item);
             m.importFiles(files);
         }},
        {"importCancel", [](DebugControl&, AppModel& m, const std::string&) { m.importer().cancelAll(); }},
        {"importRetry",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // The job id comes first and a locale may follow after an equals sign. Without a
             // locale, or with one that is not among the source languages, the job is retried with
             // no language given.
             auto pieces = twoPieces(a, '=');
             if (pieces.empty()) return;
             std::optional<Lang> lang;
             if (pieces.size() == 2)
                 for (const auto& row : sourceLanguages())
                     if (row.locale == pieces[1]) lang = row;
             m.importer().retry(pieces[0], lang);
         }},
        {"importNotify",
         [](DebugControl&, AppModel& m, const std::string&) {
             auto center = m.platformServices().notifications;
             // A missing notification service logs the same line as a refusal, so the two read
             // alike in the log.
             if (!center) return debugLog("import: notifications 0 alert=0");
             // The desktop grants whenever a notification server answers.
             center->requestAuthorization([](bool granted) {
                 debugLog(granted ? "import: notifications 2 alert=2" : "import: notifications 0 alert=0");
             });
         }},
        {"importState", [](DebugControl&, AppModel& m, const std::string&) { importState(m); }},
        {"export", [](DebugControl&, AppModel& m, const std::string& a) { exportRecords(m, a); }},
    };
}

}  // namespace ondrel::debugcmd
