/*
 * Drives the debug commands without a socket: the fixture's tests hand lines to a DebugControl on
 * a coordinator, then check the state changed, the log lines written or the files made. Reports
 * written by the time the loop is idle come back from send(). Later ones are waited for with
 * awaitLine(), which needs a log offset taken before the command is sent. The parser and the word
 * table are checked first, on their own, without a coordinator.
 */
#include "app/debug/debug_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/audio/room_mic.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/listening/recognition.h"
#include "app/settings/ondrel_settings.h"
#include "app/ai/ai_failure.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/live/overlay_controller.h"
#include "app/speaking/speak_engine.h"
#include "app/speakers/voiceprints.h"
#include "app/speaking/voice_reference.h"
#include "platform/ml/test_model.h"
#include "platform/storage/files.h"
#include "platform/system/local_notifications.h"

namespace ondrel::coordinator_test {
namespace {

// Leading colons are dropped before the cut is sought, so ":stop" and "stop:" parse alike. In
// "::a::b" the rest is "a::b", cut at index 1, which leaves "a" and ":b": the second colon belongs
// to the argument.
TEST(DebugParse, SplitsAtTheFirstColonAfterTheWord) {
    const struct {
        const char* line;
        DebugControl::Parsed parsed;
    } cases[] = {
        {":stop", {"stop", ""}},
        {"stop:", {"stop", ""}},
        {"stop", {"stop", ""}},
        {"a:b:c", {"a", "b:c"}},
        {"", {"", ""}},
        {":::", {"", ""}},
        {"::a::b", {"a", ":b"}},
        {"interpSpeakFile:a:b.wav", {"interpSpeakFile", "a:b.wav"}},
    };
    for (const auto& c : cases) EXPECT_EQ(DebugControl::parse(c.line), c.parsed) << c.line;
}

// Dispatch stops at the first equal word, so the table's order and the absence of duplicates are
// part of its behaviour.
TEST(DebugWords, EveryWordOnceInDispatchOrder) {
    std::vector<std::string> names;
    for (const auto& w : DebugControl::words()) names.push_back(w.word);
    std::set<std::string> unique(names.begin(), names.end());
    // A duplicate would shrink the set below the list. It matters because the second of two equal
    // words could never run.
    EXPECT_EQ(unique.size(), names.size());
    // Table boundaries: the last word of one table comes right before the first of the next.
    auto at = [&](const char* w) { return std::find(names.begin(), names.end(), w) - names.begin(); };
    EXPECT_EQ(names.front(), "start");
    // Neighbouring positions also pin the order of the tables: a word appended after
    // "listenSource" or put before "mic" breaks this and means the boundary words here must be
    // updated.
    EXPECT_EQ(at("listenSource") + 1, at("mic"));
    EXPECT_EQ(at("open") + 1, at("panel"));
    EXPECT_LT(at("stop"), at("shareOff"));
    EXPECT_EQ(at("share") + 1, at("shareOff"));
}

// The width in a PNG's header; 0 when the file is not one.
int pngWidth(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte
    // type, then width and height of 4 bytes each: 24 bytes reach the end of the height.
    unsigned char header[24] = {};
    // A missing file or one under 24 bytes fails the read and gives 0, a width that no case
    // expects.
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[1] != 'P') return 0;
    // The width is big-endian at bytes 16 to 19. For 1000 pixels they are 0, 0, 3 and 232, and 3 *
    // 256 + 232 = 1000.
    return (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19];
}

// Holds a control on the fixture's coordinator and the helpers that read back what a command
// logged. Log offsets are byte positions in the whole log text, so each helper sees only what was
// written after its offset.
class DebugControlTest : public AppModelTest {
protected:
    DebugControlTest() {
        make();
        // Made after make(), because the control takes its weak reference from the coordinator
        // that exists at this moment.
        control = std::make_unique<DebugControl>(model);
    }
    ~DebugControlTest() override {
        // These two switches belong to the process, not to the coordinator, so a value set by one
        // test would otherwise reach the tests that run after it.
        RoomMic::simulateSilence = false;
        Recognition::developmentFlags() = {};
    }
    // The lines a command writes after its "debug command:" line, without their timestamps.
    std::vector<std::string> send(const std::string& line) {
        // Taken before the command, so the "debug command:" line itself is element 0 of the result
        // and the reports start at element 1.
        const auto before = log.text().size();
        control->command(line);
        // Work posted to the loop is finished here, so its reports are in the result. Work on
        // another thread may still be going on; its reports need awaitLine().
        runUntilIdle();
        return linesFrom(before);
    }
    std::vector<std::string> linesFrom(std::size_t from) const {
        std::vector<std::string> lines;
        std::istringstream in(log.text().substr(from));
        // Cuts the first 26 characters, the timestamp, from each line. A line no longer than that
        // becomes an empty string instead of being dropped, so the count of lines still equals the
        // count in the log.
        for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 26 ? l.substr(26) : "");
        return lines;
    }
    // A recording of a voice from the source tree.
    static std::string testVoice() {
        const char* source = std::getenv("ONDREL_SOURCE_DIR");
        // A non-fatal check, since a fatal one cannot be used in a function that returns a value.
        // The fallback to "." below keeps a null pointer from reaching the path constructor.
        EXPECT_TRUE(source) << "the tests run with ONDREL_SOURCE_DIR set to the source tree";
        return (std::filesystem::path(source ? source : ".") / "app/speakers/testdata/lj-0.flac").string();
    }
    // Waits for a report of an asynchronous command.
    std::optional<std::string> awaitLine(const std::string& prefix, std::size_t from) {
        std::optional<std::string> found;
        // Reads the log again on each try, from the same offset. If several lines match on one
        // try, the last of them is kept; if none comes before the wait gives up, the result is
        // empty. An offset taken after the command could miss a report that was already written.
        waitFor([&] {
            for (auto& l : linesFrom(from))
                if (l.rfind(prefix, 0) == 0) found = l;
            return found.has_value();
        });
        return found;
    }
    std::unique_ptr<DebugControl> control;
};

// The result must hold exactly one line for each input: the log entry, with nothing run and
// nothing reported after it.
TEST_F(DebugControlTest, EveryLineIsLoggedFirstAndUnknownWordsDoNothingMore) {
    // "Stop" shows that words are matched with their case, the empty line that even a line without
    // a word is logged, and the last one that non-ASCII text reaches the log unchanged.
    for (const char* line : {"nonsense", "nonsense:arg", "", "Stop", "\xEF\xBF\xBD"}) {
        auto lines = send(line);
        ASSERT_EQ(lines.size(), 1u) << line;
        EXPECT_EQ(lines[0], std::string("debug command: ") + line);
    }
    // A line of 65536 characters is logged whole, neither cut nor split.
    const std::string longest(65536, 'w');
    EXPECT_EQ(send(longest), std::vector<std::string>{"debug command: " + longest});
}

TEST_F(DebugControlTest, AGoneCoordinatorIgnoresLines) {
    // Measured before the coordinator is released, so the comparison at the end also requires that
    // its release logs nothing.
    auto before = log.text().size();
    auto weak = std::weak_ptr<AppModel>(model);
    model.reset();
    // With another owner left, the control's weak reference would still lock and the command would
    // run, so the case under test would not arise.
    if (!weak.expired()) GTEST_SKIP() << "something else keeps the coordinator";
    control->command("stop");
    // Not even the "debug command:" line appears, because the coordinator is looked up before
    // anything is logged.
    EXPECT_EQ(log.text().size(), before);
}

// One row per word whose effect is a state change or an immediate report.
struct Row {
    // Sent exactly as written, and also used to name the row when a check fails.
    std::string line;
    // Runs before the line is sent, to put the coordinator in a state that no command of the table
    // makes; empty when none is needed.
    std::function<void(AppModel&)> setup;
    // Checked after the loop is idle; empty when the row is about its reports only, or only about
    // the line being accepted.
    std::function<bool(AppModel&, DebugControl&)> holds;
    std::vector<std::string> reports;  // lines after "debug command:", each a prefix
};

// One coordinator runs through the whole table, so rows lean on the ones before them.
// "interpState" expects ja->en because "langs:ja,en" set it and "langs:fr,de,es", with three
// languages, changed nothing. A "settings:nonsense" row likewise expects the section chosen just
// before it. Moving or adding a row can therefore change what later rows see.
TEST_F(DebugControlTest, WordsChangeStateAndReport) {
    using Engine = OndrelSettings::Engine;
    bool opened = false;
    // The callback holds the local flag by reference; both it and the rows that read the flag are
    // used only within this test.
    model->openMainWindow = [&] { opened = true; };
    // Many commands come in pairs, one row setting a switch and a later one clearing it, so that
    // both directions are checked and the following rows start from the cleared state. Rows with a
    // malformed argument check what the command falls back to, or that the earlier value stays.
    const std::vector<Row> rows = {
        {"start", {}, [](AppModel& m, DebugControl&) { return !m.running.peek(); }, {}},
        {"models:off", {}, [](AppModel& m, DebugControl&) { return !m.listen().simulatedModels && !m.listen().simulatedSystemLanguages && m.listen().simulatedFetchDelay == 0; }, {}},
        {"models:none", {}, [](AppModel& m, DebugControl&) { return m.listen().simulatedModels == std::set<std::string>{} && !m.listen().simulatedSystemLanguages; }, {}},
        {"models:", {}, [](AppModel& m, DebugControl&) { return m.listen().simulatedModels == std::set<std::string>{}; }, {}},
        {"models:en-US,fr-FR/de-DE@2", {},
         [](AppModel& m, DebugControl&) {
             // The argument has three parts: before the slash the models, after it the system
             // languages, after the @ the delay. Here that gives en-US and fr-FR, then de-DE, then
             // 2.
             return m.listen().simulatedModels == std::set<std::string>{"en-US", "fr-FR"} &&
                    m.listen().simulatedSystemLanguages == std::vector<std::string>{"de-DE"} && m.listen().simulatedFetchDelay == 2;
         }, {}},
        {"models:en-US@nan", {}, [](AppModel& m, DebugControl&) { return m.listen().simulatedFetchDelay == 0; }, {}},
        {"recordTrack:off", {}, [](AppModel&, DebugControl&) { return Recognition::developmentFlags().recordTrackOff; }, {"record track: off"}},
        {"recordTrack", {}, [](AppModel&, DebugControl&) { return !Recognition::developmentFlags().recordTrackOff; }, {"record track: on"}},
        {"recordState", {}, {}, {"record track: on settling=0 tracked=0"}},
        {"recordState", [](AppModel& m) { m.refining = {{"h1", {"r1", {{1, "a", std::nullopt}}}}, {"h2", {"r1", {}}}}; }, {},
         {"record track: on settling=0 tracked=2"}},
        {"recognizer:cloud", {}, [](AppModel&, DebugControl&) { return Recognition::developmentFlags().forceCloud && !Recognition::developmentFlags().forceLegacy; }, {"recognizer: cloud"}},
        {"recognizer:legacy", {}, [](AppModel&, DebugControl&) { return Recognition::developmentFlags().forceLegacy && !Recognition::developmentFlags().forceCloud; }, {"recognizer: cloud"}},
        {"releaseModel:en-US", {}, {}, {}},
        {"modelFail:fr-FR", {}, [](AppModel& m, DebugControl&) { return m.listen().simulatedModelFailure == "fr-FR"; }, {}},
        {"modelFail:off", {}, [](AppModel& m, DebugControl&) { return !m.listen().simulatedModelFailure; }, {}},
        {"network:off", {}, [](AppModel& m, DebugControl&) { return m.listen().simulatedOnline() == false; }, {}},
        {"network:on", {}, [](AppModel& m, DebugControl&) { return m.listen().simulatedOnline() == true; }, {}},
        {"network:maybe", {}, [](AppModel& m, DebugControl&) { return !m.listen().simulatedOnline(); }, {}},
        {"modelRetry", {}, {}, {}},
        {"cloud:state", {}, {}, {"cloud state service=none offered=false listening=false downloading=none"}},
        {"pickLanguage:xx-YY", {}, {}, {}},
        // No on-device engine on this system: the setting keeps the interpreting engine.
        {"engine:onDevice", {}, [](AppModel& m, DebugControl&) { return m.ondrel().engine.peek() == Engine::interpret; }, {}},
        {"engine:whatever", {}, [](AppModel& m, DebugControl&) { return m.ondrel().engine.peek() == Engine::interpret; }, {}},
        {"langs:ja,en", {}, [](AppModel& m, DebugControl&) { return m.ondrel().theirs.peek() == "ja" && m.ondrel().mine.peek() == "en"; }, {}},
        {"langs:fr,de,es", {}, [](AppModel& m, DebugControl&) { return m.ondrel().theirs.peek() == "ja"; }, {}},
        {"remoteVoice:off", {}, [](AppModel& m, DebugControl&) { return !m.ondrel().remoteVoice.peek(); }, {}},
        {"remoteVoice", {}, [](AppModel& m, DebugControl&) { return m.ondrel().remoteVoice.peek(); }, {}},
        {"interpState", {}, {},
         {"interp: phase=idle engine=interpret ja->en voice=true speak=false signedIn=true problem=- lines=0",
          "interp live them:  => ", "interp audio: "}},
        {"sidebar:off", {}, [](AppModel& m, DebugControl&) { return !m.sidebarShown.peek(); }, {}},
        {"sidebar", {}, [](AppModel& m, DebugControl&) { return m.sidebarShown.peek(); }, {}},
        {"loopRead:no such device,1", {}, {}, {}},
        {"share:unknown,open,3", {}, {}, {"share: no record unknown,open,3"}},
        {"share", {}, {}, {"share: no record "}},
        {"shareOff:unknown", {}, {}, {"share: unknown not shared"}},
        {"roomEchoSim:off", {}, [](AppModel& m, DebugControl&) { return m.roomListen().echoGate->forced() == false; }, {}},
        {"roomEchoSim:x", {}, [](AppModel& m, DebugControl&) { return m.roomListen().echoGate->forced() == true; }, {}},
        {"roomEchoSim:real", {}, [](AppModel& m, DebugControl&) { return !m.roomListen().echoGate->forced(); }, {}},
        {"roomMicSilent", {}, [](AppModel&, DebugControl&) { return RoomMic::simulateSilence.load(); }, {}},
        {"roomMicSilent:off", {}, [](AppModel&, DebugControl&) { return !RoomMic::simulateSilence.load(); }, {}},
        {"roomMicGone:none", {}, [](AppModel& m, DebugControl&) { return m.fakeGoneMics == std::set<std::string>{"usb-mic"}; }, {}},
        {"roomMicGone", {}, [](AppModel& m, DebugControl&) { return m.fakeGoneMics.empty(); }, {}},
        {"open", {}, [&](AppModel&, DebugControl&) { return opened; }, {}},

        {"onboarding:9,skip", {}, [](AppModel& m, DebugControl&) { return m.onboardingStep.peek() == 5 && m.onboardingKeySkip.peek(); }, {}},
        {"onboarding:0", {}, [](AppModel& m, DebugControl&) { return m.onboardingStep.peek() == 1 && !m.onboardingKeySkip.peek(); }, {}},
        {"onboarding", {}, [](AppModel& m, DebugControl&) { return m.onboardingStep.peek() == 1 && !m.onboardingSpeakSetup.peek(); }, {}},
        {"onboarding:3,ask", {}, [](AppModel& m, DebugControl&) { return m.onboardingStep.peek() == 3 && m.onboardingSpeakSetup.peek() == false; }, {}},
        {"onboarding:3,setup,ask", {}, [](AppModel& m, DebugControl&) { return m.onboardingSpeakSetup.peek() == true; }, {}},
        {"step:9", {}, [](AppModel& m, DebugControl&) { return m.onboardingStep.peek() == 9; }, {}},
        {"step:x", {}, [](AppModel& m, DebugControl&) { return m.onboardingStep.peek() == 1; }, {}},
        {"speakers:yes", {}, [](AppModel& m, DebugControl&) { return !m.settings().speakerVoices.peek(); }, {}},
        {"speakers:on", {}, [](AppModel& m, DebugControl&) { return m.settings().speakerVoices.peek(); }, {}},
        {"speakersRender:unknown=/nonexistent/x.png", {}, {}, {}},
        {"voiceprintFile:a.wav", {}, {}, {}},
        {"settings:ai", {}, [](AppModel& m, DebugControl&) { return m.settingsSection.peek() == SettingsSection::ai && m.mainPane.peek() == MainPane::settings; }, {}},
        {"settings:nonsense", {}, [](AppModel& m, DebugControl&) { return m.settingsSection.peek() == SettingsSection::ai; }, {}},
        {"diagnostics:off", {}, [](AppModel& m, DebugControl&) { return !m.settings().diagnostics.peek(); }, {"diagnostics off"}},
        {"diagnostics", {}, [](AppModel& m, DebugControl&) { return m.settings().diagnostics.peek(); }, {"diagnostics on"}},
        {"diagReport", {}, {}, {"diag report:"}},
        {"sysMic", {}, {}, {"system mic state=off default=USB Mic saved=- recording="}},
        {"sysMicSet:nothing like it", {}, {}, {}},
        {"sysMicAuto:off", {}, [](AppModel& m, DebugControl&) { return !m.settings().autoSystemMic.peek(); }, {}},
        {"speakMic:usb", {}, [](AppModel& m, DebugControl&) { return m.settings().speakMic.peek() == "usb-mic"; }, {}},
        {"speakMic:", {}, [](AppModel& m, DebugControl&) { return m.settings().speakMic.peek().empty(); }, {}},
        {"micUsers", {}, {}, {"mic users virtual=0 readers="}},
        {"micGuide:", {}, [](AppModel& m, DebugControl&) { return !m.micGuide.peek(); }, {}},
        {"talkKey:abc", {}, [](AppModel& m, DebugControl&) { return m.settings().talkKey.peek() == Shortcut(61, 0); }, {"talkKey abc: bad shortcut"}},
        {"toggleKey:right", {}, {}, {"toggleKey right: "}},
        {"talkKey:right", {}, [](AppModel& m, DebugControl&) { return m.settings().talkKey.peek() == Shortcut(61, 0); }, {"talkKey right: ok"}},
        {"shortcuts", {}, {}, {"shortcuts talk="}},
        {"aiKeyFile:/nonexistent/key", {}, {}, {}},
        {"voice:en", {}, {}, {"voice en \u2192 "}},
        {"voicePreview:en", {}, {}, {}},
        {"micDeniedSim", {}, [](AppModel& m, DebugControl&) { return m.fakeMicDenied; }, {"problem: mic denied sim true denied="}},
        {"micDeniedSim:off", {}, [](AppModel& m, DebugControl&) { return !m.fakeMicDenied; }, {"problem: mic denied sim false denied=false"}},

        {"endSim:Zoom,Teams,Zoom", {},
         [](AppModel& m, DebugControl&) { return m.fakeCalls == MeetingEndWatch::Calls{{"sim.Zoom", "Zoom"}, {"sim.Teams", "Teams"}}; },
         {"meeting end: simulated calls [\"Teams\", \"Zoom\"]"}},
        {"endSim:", {}, [](AppModel& m, DebugControl&) { return m.fakeCalls == MeetingEndWatch::Calls{}; }, {"meeting end: simulated calls []"}},
        {"endSim:off", {}, [](AppModel& m, DebugControl&) { return !m.fakeCalls; }, {"meeting end: simulated calls off"}},
        {"endTimes:1,2", {}, [](AppModel& m, DebugControl&) { return !m.endTimesOverride; }, {}},
        {"endTimes:10,x,5,3", {},
         [](AppModel& m, DebugControl&) {
             // The "x" is passed over and the three numbers left are used in order: 10 for
             // silence, 5 for countdown, 3 for grace. The row before has only two numbers and
             // leaves no override.
             return m.endTimesOverride && m.endTimesOverride->silence == 10 && m.endTimesOverride->countdown == 5 &&
                    m.endTimesOverride->grace == 3;
         }, {}},
        {"endState", {}, {}, {"meeting end: running=false autoEnded=false pending=none inCall=[] silent=-1 s config=Config(followApps: true, silence: "}},
        {"updateState", {}, {}, {"update current=0.1.0 found=- check="}},
        {"loginItem", {}, {}, {"login item enabled=false needsApproval=false"}},
        {"display:bar", {}, [](AppModel& m, DebugControl&) { return m.settings().displayMode.peek() == "bar"; }, {}},
        {"display:x", {}, [](AppModel& m, DebugControl&) { return m.settings().displayMode.peek() == "notes"; }, {}},
        {"notesFrame", {}, {}, {"notes window frame=nil visible=false policy="}},
        {"mainShow:abc,notes", {}, [](AppModel& m, DebugControl&) { return m.mainShow.peek() == "abc,notes"; }, {}},
        {"closeWindow:main", {}, {}, {}},
        {"mainWindow:1,2,3,4", {}, {}, {}},
        {"settingsRender:nope=" + (dirs.tmp() / "nope.png").string(), {}, [&](AppModel&, DebugControl&) { return !std::filesystem::exists(dirs.tmp() / "nope.png"); }, {}},

        {"notesState", {}, {}, {"notes state=idle topics=0 covered=0 glossary=0 timedPoints=0/0 fresh=0"}},
        {"doraSimulate:429", {}, [](AppModel& m, DebugControl&) { return m.dora()->simulate == AIFailure::of(AIFailure::Kind::rateLimited); }, {"dora simulate=rateLimited"}},
        {"doraSimulate", {}, [](AppModel& m, DebugControl&) { return !m.dora()->simulate; }, {"dora simulate=nil"}},
        {"connectFail", {}, [](AppModel& m, DebugControl&) { return m.interpreter().debugFailConnects == 1; }, {"connect fail next=1"}},
        {"connectFail:0", {}, [](AppModel& m, DebugControl&) { return m.interpreter().debugFailConnects == 0; }, {"connect fail next=0"}},
        {"translateFail:abc", {}, [](AppModel& m, DebugControl&) { return m.translator()->failNext() == 0; }, {"translate fail next=0"}},
        {"googleDown", {}, {}, {"google down simulate=true"}},
        {"googleDown:off", {}, {}, {"google down simulate=false"}},
        {"aiState", {}, {}, {"ai state="}},
        {"aiProvider:nonsense", {}, [](AppModel& m, DebugControl&) { return m.settings().aiProvider.peek() == "dora"; }, {}},
        {"aiProvider:custom", {}, [](AppModel& m, DebugControl&) { return m.settings().aiProvider.peek() == "custom"; }, {}},
        {"aiTextModel:m1", {}, [](AppModel& m, DebugControl&) { return m.settings().aiModels.peek().at("custom") == "m1"; }, {}},
        {"aiVoiceModel:v1", {}, [](AppModel& m, DebugControl&) { return m.settings().aiVoiceModels.peek().at("custom") == "v1"; }, {}},
        {"aiCustomBase:http://127.0.0.1:9/v1", {}, [](AppModel& m, DebugControl&) { return m.settings().aiCustomBase.peek() == "http://127.0.0.1:9/v1"; }, {}},
        {"aiCustomOnly:yes", {}, [](AppModel& m, DebugControl&) { return !m.settings().aiCustomOnly.peek(); }, {}},
        {"aiCustomOnly:on", {}, [](AppModel& m, DebugControl&) { return m.settings().aiCustomOnly.peek(); }, {}},
        {"switchToDora", {}, {}, {"switchToDora offered="}},
        {"notesRegenerate:abc", {}, {}, {}},
        {"notesRegenerate:a=b=c", {}, {}, {}},
        {"speakConfirmed:off", {}, [](AppModel& m, DebugControl&) { return !m.settings().speakConfirmed.peek(); }, {}},
        {"speakOut:/nonexistent/out.wav", {}, [](AppModel& m, DebugControl&) { return m.speak().debugOutputURL() == std::filesystem::path("/nonexistent/out.wav"); }, {}},
        {"speakOut", {}, [](AppModel& m, DebugControl&) { return !m.speak().debugOutputURL(); }, {}},
        {"speakVP:off", {}, [](AppModel& m, DebugControl&) { return !m.speak().echoCancel(); }, {}},
        // Echo cancelling builds the voice microphone on a queue of its own: its report is awaited, so that
        // it cannot land among a later row's lines.
        {"speakVP", {}, [this](AppModel& m, DebugControl&) {
             // The newline in the search text keeps "speakVP:off" from matching, and searching
             // from the end finds this row's own command. A "voice mic: " line from before that
             // position then does not count.
             const auto since = log.text().rfind("debug command: speakVP\n");
             return m.speak().echoCancel() && waitFor([&] { return log.text().find("voice mic: ", since) != std::string::npos; });
         }, {}},
        {"speakOutput:zzz", {}, [](AppModel& m, DebugControl&) { return m.settings().speakOutput.peek().empty(); }, {"speak output="}},
        {"voicePicker", {}, [](AppModel& m, DebugControl&) { return m.voicePickerOpen.peek(); }, {}},
        {"voicePicker:off", {}, [](AppModel& m, DebugControl&) { return !m.voicePickerOpen.peek(); }, {}},
        {"aiModels", {}, [](AppModel& m, DebugControl&) { return m.aiModelsOpen.peek(); }, {}},
        {"speakTestState", {}, {}, {"speak test phase=idle reached=nil result=-"}},
        {"place:10,20,300", {}, [](AppModel& m, DebugControl&) { return m.overlay().currentFontSize() != 31; }, {}},
        {"place:10,20,x,300", {}, [](AppModel& m, DebugControl&) { return m.overlay().currentFontSize() != 31; }, {}},
        {"place:10,20,400,31", {}, [](AppModel& m, DebugControl&) { return m.overlay().currentFontSize() == 31; }, {}},
        {"frame", {}, {}, {"overlay frame=("}},
        {"overlayState", {}, {}, {"overlay "}},
        {"pillFrame", {}, {}, {"pill: -1.0 pt off centre, sidebar shown"}},
        {"hideAfter:2.5", {}, [](AppModel& m, DebugControl&) { return m.settings().overlayHideAfter.peek() == 2.5; }, {}},
        {"hideAfter:abc", {}, [](AppModel& m, DebugControl&) { return m.settings().overlayHideAfter.peek() == 4; }, {}},
        {"importState", {}, {}, {"import state: current=- phase=preparing heard=0/0 untranslated=0 queue=[]"}},
        {"importRetry:", {}, {}, {}},
        {"importNotify", {}, {}, {"import: notifications 2 alert=2"}},
        {"export:" + dirs.tmp().string(), {}, [&](AppModel&, DebugControl&) { return !std::filesystem::exists(dirs.tmp() / "export.md"); }, {}},
    };
    for (const auto& row : rows) {
        // Calling an empty std::function throws, so the optional members of a row are tested
        // before use.
        if (row.setup) row.setup(*model);
        auto lines = send(row.line);
        // A fatal check, because the next line reads element 0.
        ASSERT_FALSE(lines.empty()) << row.line;
        EXPECT_EQ(lines[0], "debug command: " + row.line);
        // Starts behind the command's own line, so a wanted prefix can match only a report.
        std::size_t at = 1;
        // Each wanted prefix is sought from where the last match ended, so the reports must come
        // in the listed order, while other lines may stand between them. Two equal prefixes would
        // need two lines.
        for (const auto& want : row.reports) {
            while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
            // When the search runs off the end this fails with the row and the whole log; the
            // index stays past the end, so the row's remaining reports fail as well.
            EXPECT_LT(at, lines.size()) << row.line << " wants " << want << "\n" << log.text();
            ++at;
        }
        if (row.holds) {
            EXPECT_TRUE(row.holds(*model, *control)) << row.line;
        }
    }
}

TEST_F(DebugControlTest, AMeetingStartedAndStoppedByLine) {
    useAIStandIn();
    send("start:user");
    // Connecting takes real I/O, which an idle loop does not wait for, so the phase is awaited
    // before the state is read.
    ASSERT_TRUE(waitForPhase(Interpreter::Phase::Kind::live)) << log.text();
    EXPECT_TRUE(model->running.peek());
    auto lines = send("interpState");
    // Element 1, the first report after the command's line, is read next, so at least two lines
    // must exist.
    ASSERT_GE(lines.size(), 2u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the report may vary.
    EXPECT_EQ(lines[1].rfind("interp: phase=live ", 0), 0u) << lines[1];
    send("stop");
    // No wait is needed: the meeting no longer counts as running once the loop is idle after
    // "stop".
    EXPECT_FALSE(model->running.peek());
}

// Only the arrival of a report is checked, not its text. The answer comes from the relay over a
// connection, so it is awaited instead of taken from send().
TEST_F(DebugControlTest, AccountReportsTheRelaysRecord) {
    const auto from = log.text().size();
    send("account");
    auto line = awaitLine("account: ", from);
    ASSERT_TRUE(line) << log.text();
}

// The command still ends with a report when it has no virtual microphone to play to, so whoever
// sent it is not left waiting.
TEST_F(DebugControlTest, LoopToneWithoutAVirtualMicrophone) {
    const auto from = log.text().size();
    send("loopTone:no such device");
    EXPECT_EQ(awaitLine("loopTone: ", from), "loopTone: no virtual mic");
}

// A failed computation is reported and still writes the output file, so a reader finds valid JSON
// with 0 seconds and an empty "v" instead of no file.
TEST_F(DebugControlTest, VoiceprintOfAnUnreadableFileWritesAnEmptyPrint) {
    const auto out = dirs.tmp() / "print.json";
    const auto from = log.text().size();
    // The argument is the input path, then "=", then the output path.
    send("voiceprintFile:/nonexistent/a.wav=" + out.string());
    EXPECT_EQ(awaitLine("voiceprintFile: ", from), "voiceprintFile: failed /nonexistent/a.wav");
    std::ifstream in(out);
    auto json = nlohmann::json::parse(in);
    EXPECT_EQ(json["seconds"], 0);
    EXPECT_TRUE(json["v"].empty());
}

// The report follows the computation and not the file. The three calls go through no weights,
// weights with an output that cannot be written, and weights with one that can: failed, ok, ok.
TEST_F(DebugControlTest, VoiceprintReportTellsWhetherOneWasComputedWhateverTheWrite) {
    const auto resources = dirs.root() / "voiceprint-resources";
    // Points the resource lookup at a folder of this test for as long as this object lives. The
    // folder holds no weights yet, which the first call depends on.
    ondrel::testing::ScopedEnv resourcesEnv{"ONDREL_RESOURCES", resources.c_str()};
    const auto weights = Voiceprints::weightsFile(resources / "SpeakerEmbedding.mlpackage");
    const auto voice = testVoice();
    // Its parent folder does not exist, so opening the output for writing fails whatever rights
    // the user has.
    const auto unwritable = (dirs.tmp() / "no-such-folder" / "print.json").string();
    auto report = [&](const std::string& output) {
        const auto from = log.text().size();
        send("voiceprintFile:" + voice + "=" + output);
        return awaitLine("voiceprintFile: ", from);
    };
    // Must run before the weights are written below; afterwards this failure could no longer be
    // produced.
    EXPECT_EQ(report(unwritable), "voiceprintFile: failed " + voice) << "no model to compute it with";

    // These calls return an error, so false means success. The parent folder has to exist before
    // the weights can be written into it.
    ASSERT_FALSE(platform::storage::createFolder(weights.parent_path()));
    ASSERT_FALSE(platform::storage::writeAtomically(weights, platform::ml::test_model::weights(1)));
    EXPECT_EQ(report(unwritable), "voiceprintFile: ok " + voice) << "computed; only the file could not be written";
    const auto out = dirs.tmp() / "print.json";
    EXPECT_EQ(report(out.string()), "voiceprintFile: ok " + voice);
    std::ifstream in(out);
    auto json = nlohmann::json::parse(in);
    // The counterpart of the empty print written for an unreadable input: with a computed print
    // both fields carry data.
    EXPECT_GT(json["seconds"].get<double>(), 0);
    EXPECT_FALSE(json["v"].empty());
}

// A missing file and a file that is there but holds no audio end in the same report.
TEST_F(DebugControlTest, VoiceCloneOfAnUnreadableFile) {
    const auto bad = dirs.tmp() / "not-audio.wav";
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the command opens it.
    std::ofstream(bad) << "not audio at all";
    for (const std::string& path : {std::string("/nonexistent/v.wav"), bad.string()}) {
        const auto from = log.text().size();
        send("voiceCloneFile:" + path);
        EXPECT_EQ(awaitLine("voiceCloneFile: ", from), "voiceCloneFile: unreadable") << path;
    }
}

// Two reports are expected from one command: first the error of the save, then the line with the
// transcript and the pace.
TEST_F(DebugControlTest, AVoiceCloneThatCannotBeStoredStillReportsItsPace) {
    // A plain file where the reference's folder goes: nothing can be stored there.
    ASSERT_FALSE(platform::storage::createFolder(VoiceReference::folder().parent_path()));
    // Only the parent was created as a folder. With a plain file at this path, no folder can be
    // made there and no file can be placed below it.
    std::ofstream(VoiceReference::folder()) << "x";
    const auto from = log.text().size();
    send("voiceCloneFile:" + testVoice());
    // Waits for the second report by its longer prefix. Waiting for "voiceCloneFile: " alone could
    // end at the save's error, before the pace is logged.
    ASSERT_TRUE(awaitLine("voiceCloneFile: saved", from)) << log.text();
    std::vector<std::string> reports;
    for (const auto& line : linesFrom(from))
        if (line.rfind("voiceCloneFile: ", 0) == 0) reports.push_back(line);
    // Exactly two, which also makes the two element reads below valid.
    ASSERT_EQ(reports.size(), 2u) << log.text();
    // The error's text depends on the system, so only its difference from the unreadable-file
    // report is checked: the voice itself was read.
    EXPECT_NE(reports[0], "voiceCloneFile: unreadable") << "the save's error";
    // With no transcript the count is 0 and the pace has no value, shown as "-".
    EXPECT_EQ(reports[1], "voiceCloneFile: saved, transcript 0 chars, pace -/s slow=false");
}

// The number after @ is a width in points and the image has two pixels per point, so @500 gives
// 1000. Without a usable width the default of 360 points gives 720.
TEST_F(DebugControlTest, SpeakersRenderWidthIsBounded) {
    // The command names a record by its id, so one with a line is made and ended first.
    auto id = model->store()->begin().id;
    model->store()->append(TranscriptLine{"l1", 1, "them", "Hello there", std::nullopt, "en", "zh-CN", std::nullopt, std::nullopt});
    model->store()->end(std::nullopt, true);
    const struct {
        const char* suffix;
        // The widths refused here, "abc", 99999, 0 and 8192.5, give the default and are not
        // clamped to the nearest limit: a clamped 99999 would come out far wider than 720.
        int pixels;
    } cases[] = {{"@500", 1000}, {"@abc", 720}, {"", 720}, {"@99999", 720}, {"@0", 720}, {"@8192.5", 720}};
    for (const auto& c : cases) {
        const auto png = dirs.tmp() / "speakers.png";
        // Without this, a command that wrote nothing would leave the last case's image in place,
        // and four of the following cases expect the same 720 pixels.
        std::filesystem::remove(png);
        send("speakersRender:" + id + "=" + png.string() + c.suffix);
        EXPECT_EQ(pngWidth(png), c.pixels) << c.suffix;
    }
}

// Expected widths are in pixels, twice the points: 300 points give 600. An oversized 99999 gives
// 2440, the same as no size at all, so it is replaced by the default of 1220 points.
TEST_F(DebugControlTest, ViewRendersAtScaleTwoWithBoundedSizes) {
    const auto png = dirs.tmp() / "r.png";
    const struct {
        std::string line;
        int width;
    } cases[] = {
        {"settingsRender:ai=" + png.string(), 1060},
        {"notesRender:" + png.string(), 920},
        {"mainImageRender:" + png.string() + ",300,200", 600},
        {"mainImageRender:" + png.string() + ",99999,200", 2440},
        {"mainImageRender:" + png.string(), 2440},
    };
    for (const auto& c : cases) {
        // Removed for each case, since the last two mainImageRender cases expect the same width
        // and a leftover image would satisfy the second.
        std::filesystem::remove(png);
        send(c.line);
        EXPECT_EQ(pngWidth(png), c.width) << c.line;
    }
    send("panelRender:" + png.string());
    EXPECT_GT(pngWidth(png), 0);
}

// The first line has no number and must post nothing; the second posts 12.5. One comparison of the
// whole list checks both.
TEST_F(DebugControlTest, PlayPostsTheTimeToTheMainWindow) {
    std::vector<double> heard;
    // The time travels as std::any, and any_cast needs the exact type: a float or an int posted
    // under this name would throw instead of being converted.
    auto token = platform::system::LocalNotifications::observe(
        "ondrel.debugPlay", [&](const std::any& t) { heard.push_back(std::any_cast<double>(t)); });
    send("play:x");
    send("play:12.5");
    EXPECT_EQ(heard, std::vector<double>{12.5});
}

// Two records exist when the command runs: a finished one with a line, and a newer one that is
// live. The export must pass over the live one.
TEST_F(DebugControlTest, ExportWritesTheNewestFinishedRecord) {
    auto finished = model->store()->begin().id;
    model->store()->append(TranscriptLine{"l1", 1, "them", "Hello there", std::nullopt, "en", "zh-CN", std::nullopt, std::nullopt});
    model->store()->end(std::nullopt, true);
    // Started after the first record has ended, so the live record is the newest and picking
    // simply the newest would export the wrong one.
    startLive();
    ASSERT_NE(model->store()->liveID.peek(), finished);
    // Encoded on a worker thread, the files are reported in order once written.
    auto before = log.text().size();
    send("export:" + dirs.tmp().string());
    // The docx report is the last of the three, so once it is there the md and srt reports are in
    // the log too.
    ASSERT_TRUE(awaitLine("export docx ok=", before));
    auto lines = linesFrom(before);
    // The first line is the command itself. The rest must be these three and nothing else, in this
    // order.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"export md ok=true", "export srt ok=true", "export docx ok=true"}));
    std::ifstream md(dirs.tmp() / "export.md");
    std::string text((std::istreambuf_iterator<char>(md)), {});
    // The text was put only into the finished record, so finding it shows which record was
    // exported.
    EXPECT_NE(text.find("Hello there"), std::string::npos) << text;
    // Moved past the first export's reports; otherwise the wait below would be met at once by the
    // earlier "ok=true" line.
    before = log.text().size();
    send("export:/nonexistent/folder");
    // A folder that does not exist makes the write fail, and the failure is still reported, so a
    // wait for this line ends in both cases.
    EXPECT_EQ(awaitLine("export docx ok=", before), "export docx ok=false");
}

}  // namespace
}  // namespace ondrel::coordinator_test
