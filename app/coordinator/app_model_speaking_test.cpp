#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/speaking/speak_engine.h"
#include "app/speaking/voice_reference.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaktest/speak_tester.h"

namespace ondrel::coordinator_test {
namespace {

// The constructor runs before the test body, so speaking is already on when make() builds the
// model. A test that needs it off must overwrite the setting before its own make().
class TalkKeyTest : public AppModelTest {
protected:
    TalkKeyTest() { defaults->setBool("speakEnabled", true); }
    // Sends key 61 without modifiers, the right Alt key, and then drains the queue so that the
    // model has handled the event before the test looks at the result.
    void press() {
        keys->press(61);
        runUntilIdle();
    }
    void release() {
        keys->release(61);
        runUntilIdle();
    }
};

TEST_F(TalkKeyTest, DuringAMeetingTheTalkKeyOnlyOpensThePushToTalkGateAndACancelClosesIt) {
    make();
    model->applyTalkKey();
    ASSERT_TRUE(keys->monitoring);
    startLive();
    press();
    EXPECT_TRUE(model->talkKeyDown.peek());
    EXPECT_EQ(model->speak().phase(), SpeakPhase::idle) << "push-to-talk is not started";
    release();
    EXPECT_FALSE(model->talkKeyDown.peek());
    press();
    keys->press(0);  // another key during the press cancels it
    runUntilIdle();
    EXPECT_FALSE(model->talkKeyDown.peek()) << "a cancelled press leaves the microphone gate shut";
    // Both keys are lifted here so that the next press starts with nothing held down.
    keys->release(0);
    release();

    // The meeting ends between press and release. A release is routed by the state at its own
    // moment, so this one no longer reaches the gate, and talkKeyDown keeps the value the press
    // gave it.
    press();
    model->stop();
    release();
    EXPECT_TRUE(model->talkKeyDown.peek()) << "the release after the meeting went to the speaking engine";
}

TEST_F(TalkKeyTest, SpeakingOffRegistersNoTalkKeyButTheToggleKeyAndTheToggleKeyFlipsTheBar) {
    defaults->setBool("speakEnabled", false);
    make();
    model->applyTalkKey();
    EXPECT_FALSE(keys->monitoring);
    // Hot keys are looked up by id: the toggle shortcut sits under 2, as key 1 with modifiers
    // 6144, while id 1 must stay empty because speaking is off.
    EXPECT_FALSE(keys->hotKeys.contains(1));
    EXPECT_FALSE(model->talkNeedsPermission.peek());
    ASSERT_TRUE(keys->hotKeys.contains(2));
    EXPECT_EQ(keys->hotKeys[2], (std::pair<int, int>{1, 6144}));
    // One full press and release flips the display mode once, so the first pair leads to bar and
    // the second pair back to notes.
    keys->press(1, 6144);
    keys->release(1, 6144);
    runUntilIdle();
    EXPECT_EQ(model->settings().displayMode.peek(), "bar");
    keys->press(1, 6144);
    keys->release(1, 6144);
    runUntilIdle();
    EXPECT_EQ(model->settings().displayMode.peek(), "notes");
    EXPECT_TRUE(log.contains("subtitle bar on"));
    EXPECT_TRUE(log.contains("subtitle bar off"));
}

TEST_F(TalkKeyTest, AMonitorThatCannotStartNeedsPermissionAndIsTriedAgainEverySecond) {
    keys->available = false;
    make();
    int notices = 0;
    // The sink counts writes that reach observers. The single notice is the change from false to
    // true in applyTalkKey; the retries during the next three seconds fail as well and must not
    // publish true again.
    auto watch = model->talkNeedsPermission.sink([&](bool) { ++notices; });
    model->applyTalkKey();
    EXPECT_TRUE(model->talkNeedsPermission.peek());
    EXPECT_TRUE(model->permissionPollRunning());
    advance(3s);
    EXPECT_EQ(notices, 1) << "written only when it changes";
    // The next retry now succeeds. It has to clear the flag, leave the monitor running and end the
    // poll, or the timer would go on trying to start a monitor that already runs.
    keys->available = true;
    advance(1s);
    EXPECT_FALSE(model->talkNeedsPermission.peek());
    EXPECT_TRUE(keys->monitoring);
    EXPECT_FALSE(model->permissionPollRunning());
}

TEST_F(TalkKeyTest, ShortcutsAreCheckedInOrderAndStoredOnlyWhenAccepted) {
    make();
    struct Case {
        Shortcut shortcut;
        AppModel::ShortcutRole role;
        // The text setShortcut returns when it refuses; nullopt means the shortcut was accepted
        // and stored.
        std::optional<std::string> message;
    };
    // Marks this combination as held by another application, so registering it fails even though
    // the shortcut itself is well formed.
    keys->takenByOthers.insert({2, 4096 + 256});
    const std::vector<Case> cases{
        {{61, 0}, AppModel::ShortcutRole::toggle, "右 Alt 只能用于“按住说话”"},
        {{2, 512 + 2048}, AppModel::ShortcutRole::talk, "请包含 Ctrl 或 Super，否则会影响正常打字"},
        {{1, 6144}, AppModel::ShortcutRole::talk, "与另一个快捷键冲突"},
        {{61, 0}, AppModel::ShortcutRole::toggle, "右 Alt 只能用于“按住说话”"},
        {{2, 4096 + 256}, AppModel::ShortcutRole::toggle, std::nullopt},
    };
    // A refusal must leave the stored setting alone: the toggle key is still {1, 6144} afterwards.
    // The message is compared by its ending only.
    auto taken = model->setShortcut({2, 4096 + 256}, AppModel::ShortcutRole::toggle);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->ends_with(" 已被其他应用占用，换一个吧")) << *taken;
    EXPECT_EQ(model->settings().toggleKey.peek(), Shortcut(1, 6144));
    // The expected texts tell which rule stopped each shortcut. {2, 512 + 2048} holds neither Ctrl
    // nor Super and is refused for that, while {1, 6144} passes that rule and fails because the
    // toggle key already uses it.
    for (std::size_t i = 0; i + 1 < cases.size(); ++i)
        EXPECT_EQ(model->setShortcut(cases[i].shortcut, cases[i].role), cases[i].message) << i;
    EXPECT_EQ(model->setShortcut({1, 6144}, AppModel::ShortcutRole::toggle), std::nullopt)
        << "its own shortcut again is taken without a trial";
    // An accepted shortcut has to arrive in two places, the setting and the hot key registered
    // under id 2; otherwise the key shown and the key that works would differ.
    EXPECT_EQ(model->setShortcut({3, 4096}, AppModel::ShortcutRole::toggle), std::nullopt);
    EXPECT_EQ(model->settings().toggleKey.peek(), Shortcut(3, 4096));
    EXPECT_EQ(keys->hotKeys[2], (std::pair<int, int>{3, 4096}));
    EXPECT_FALSE(keys->hotKeys.contains(9)) << "the trial key is given back";
}

// ---- the user's own sentences ---------------------------------------------------------------------------

TEST_F(AppModelTest, YourSpeechLinesAreNumberedForTheProcessAndNeverStartBeforeTheRecord) {
    make();
    auto& engine = model->speak();
    // With no live record the utterance is dropped and uses up no number, which is why the first
    // line of the meeting is still m1.
    engine.onUtterance("no meeting", "没有", "zh-CN", "en", 0);
    startLive();
    advance(3s);
    // The last argument is how long the utterance lasted in seconds. A line is dated at its
    // beginning, so one that ends 3 s into the meeting after lasting 1 s gets t = 2.
    engine.onUtterance("你好", "hello", "zh-CN", "en", 1);
    auto first = liveRecord()->lines.at(0);
    EXPECT_EQ(first.id, "m1");
    EXPECT_EQ(first.t, 2);
    EXPECT_EQ(first.speaker, "me");
    EXPECT_EQ(first.dst, "hello");
    model->stop();
    startLive();
    // The counter runs on across meetings, giving m2 here. Thirty seconds of speech in a meeting
    // that has just begun would date the line before the record, so t is held at 0.
    engine.onUtterance("再见", "bye", "zh-CN", "en", 30);
    EXPECT_EQ(liveRecord()->lines.at(0).id, "m2");
    EXPECT_EQ(liveRecord()->lines.at(0).t, 0) << "longer than the meeting so far";
}

TEST_F(AppModelTest, PushToTalkPhasesShowOnTheLiveTextsAndAQuietIdleChangesNothing) {
    make();
    auto& engine = model->speak();
    // Listening has no text yet, so a fixed phrase fills the source line. Once there are words,
    // they replace it behind the prefix that marks the user's own speech.
    engine.onLive(SpeakPhase::listening, "", "");
    EXPECT_EQ(model->speakPhase.peek(), SpeakPhase::listening);
    EXPECT_EQ(model->liveSource.peek(), "你正在说…");
    engine.onLive(SpeakPhase::translating, "我想", "I want");
    EXPECT_EQ(model->liveSource.peek(), "你：我想");
    EXPECT_EQ(model->liveTranslation.peek(), "I want");
    // Idle arrives with empty texts. Only the phase follows it; the last sentence stays on screen
    // instead of being blanked.
    engine.onLive(SpeakPhase::idle, "", "");
    EXPECT_EQ(model->speakPhase.peek(), SpeakPhase::idle);
    EXPECT_EQ(model->liveSource.peek(), "你：我想");
}

// ---- voices --------------------------------------------------------------------------------------------

TEST_F(AppModelTest, WithoutAKeyEveryStoredCloudVoiceFallsBackToTheSystemDefault) {
    // Replaces the system's voice list for the whole process, so the expected default does not
    // depend on the machine. The nullptr at the end of the test undoes it.
    VoiceCatalog::setVoiceSourceForTesting([] {
        using platform::audio::VoiceGender;
        return std::vector<platform::audio::SpeechVoice>{{"zh-voice", "Mandarin", "zh-CN", VoiceGender::female, {}, {}},
                                                         {"ja-voice", "Kyoko", "ja-JP", VoiceGender::female, {}, {}}};
    });
    make();
    for (const char* stored : {"zuzi:Mira", "cloud:alloy", "clone"}) {
        // Each of these stored choices needs a cloud service. Without a key, both the reported id
        // and the route must resolve to a system voice, so that speaking still works.
        model->setVoice(stored, "zh-CN");
        EXPECT_EQ(model->voiceID("zh-CN"), "system:zh-voice") << stored;
        EXPECT_TRUE(std::holds_alternative<SpeakEngine::SystemRoute>(model->voiceRoute(stored, "zh-CN")));
    }
    model->setVoice("system:custom", "zh-CN");
    EXPECT_EQ(model->voiceID("zh-TW"), "system:custom") << "zh-TW shares the key zh";
    // The route carries the id without its prefix, so system:abc becomes abc. The voice is not
    // looked up in the list first, since abc is not in it.
    auto route = model->voiceRoute(std::string("system:abc"), "zh-CN");
    ASSERT_TRUE(std::holds_alternative<SpeakEngine::SystemRoute>(route));
    EXPECT_EQ(std::get<SpeakEngine::SystemRoute>(route).voice, "abc");
    EXPECT_EQ(model->voiceID("xx"), std::nullopt) << "no voice at all";
    // Even a language without a voice gets a system route, only with no voice named, so callers
    // need no separate failure case.
    auto none = model->speak().route("xx");
    ASSERT_TRUE(std::holds_alternative<SpeakEngine::SystemRoute>(none));
    EXPECT_EQ(std::get<SpeakEngine::SystemRoute>(none).voice, std::nullopt);
    VoiceCatalog::setVoiceSourceForTesting(nullptr);
}

// The speech requests the AI stand-in received, in order.
std::vector<ondrel::testing::RecordedRequest> speechRequests(const ondrel::testing::AIServiceStandIn& ai) {
    std::vector<ondrel::testing::RecordedRequest> out;
    for (auto& r : ai.requests())
        if (r.path == "/v1/audio/speech") out.push_back(std::move(r));
    return out;
}

// The route the speaking engine is given for a sentence's language, followed to the speech request it makes
// of the AI stand-in: which voice, which language hint and which reference it carries.
TEST_F(AppModelTest, EachStoredVoiceRoutesItsSentencesToTheSpeechItNames) {
    struct Case {
        const char* name;
        bool custom;  // a custom service offering one cloud voice, else Dora with its Zuzi voices
        const char* storedFor;
        std::optional<std::string> stored;
        bool reference;  // a clone reference is saved
        const char* language;
        // The request made (the "voice", "language_id" and reference it carries), or a system route.
        std::optional<std::string> voice, languageHint;
        bool references = false;
        std::optional<std::string> systemVoice = std::nullopt;
    };
    // On Dora the rows for ja, fr and de expect a language_id, and those for en and both Chinese
    // variants expect none; the custom service gets none even for ja. A clone sends references and
    // no voice. Without a saved reference it falls back to the first Zuzi voice: clone for fr
    // becomes US_Emma with the hint fr.
    const Case cases[] = {
        {"a Zuzi voice for Japanese carries the language", false, "ja", "zuzi:UK_George", false, "ja", "UK_George", "ja"},
        {"a Zuzi voice for Chinese carries none", false, "zh-CN", "zuzi:灵小锋", false, "zh-CN", "灵小锋", std::nullopt},
        {"zh-TW speaks the choice stored under zh", false, "zh-CN", "zuzi:灵卓然", false, "zh-TW", "灵卓然", std::nullopt},
        {"nothing stored: the first Zuzi voice", false, "en", std::nullopt, false, "en", "US_Emma", std::nullopt},
        {"the clone with its reference and the hint", false, "fr", "clone", true, "fr", std::nullopt, "fr", true},
        {"the clone of an unhinted language", false, "en", "clone", true, "en", std::nullopt, std::nullopt, true},
        {"the clone without a reference: the default", false, "fr", "clone", false, "fr", "US_Emma", "fr"},
        {"a cloud voice Dora does not offer: the default", false, "de", "cloud:alloy", false, "de", "US_Emma", "de"},
        {"a system voice is spoken by the system", false, "en", "system:abc", false, "en", std::nullopt, std::nullopt,
         false, "abc"},
        {"the custom service's cloud voice, without a language", true, "ja", "cloud:alloy", false, "ja", "alloy",
         std::nullopt},
        {"a custom service does not clone: the default", true, "en", "clone", true, "en", "alloy", std::nullopt},
    };
    const fs::path wav = dirs.root() / "reference.wav";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // save reads the file.
    std::ofstream(wav, std::ios::binary) << "RIFF-reference";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A false result means the reference was saved. The reference outlives a row, so rows that
        // expect none must remove what an earlier row left behind.
        if (c.reference) ASSERT_FALSE(VoiceReference::save(wav, "我读的这段话"));
        else VoiceReference::remove();
        if (c.custom) {
            useAIStandIn();
            defaults->setStringMap("aiVoiceModels", {{"custom", "tts-1"}});
            defaults->setString("aiCustomVoice", "alloy");
        } else {
            defaults->setString("aiProvider", "dora");
        }
        make();
        if (!c.custom) doraAtStandIn();
        if (c.stored) model->setVoice(*c.stored, c.storedFor);
        // Requests from earlier rows stay in the list, so a new one is recognised by the count
        // rising above this value.
        const size_t before = speechRequests(ai).size();

        auto route = model->speak().route(c.language);
        if (c.systemVoice) {
            ASSERT_TRUE(std::holds_alternative<SpeakEngine::SystemRoute>(route));
            EXPECT_EQ(std::get<SpeakEngine::SystemRoute>(route).voice, c.systemVoice);
        } else {
            ASSERT_TRUE(std::holds_alternative<SpeakEngine::StreamRoute>(route));
            auto chunks = std::get<SpeakEngine::StreamRoute>(route).make("Bonjour à tous.");
            ASSERT_TRUE(waitFor([&] { return speechRequests(ai).size() > before; }));
            const auto request = speechRequests(ai).back();
            const auto body = nlohmann::json::parse(request.body);
            EXPECT_EQ(body.value("input", ""), "Bonjour à tous.");
            // A missing field is turned into nullopt, so a row that expects no voice fails if the
            // request carries one, even an empty string.
            EXPECT_EQ(body.contains("voice") ? std::optional(body["voice"].get<std::string>()) : std::nullopt, c.voice);
            EXPECT_EQ(body.contains("language_id") ? std::optional(body["language_id"].get<std::string>()) : std::nullopt,
                      c.languageHint);
            EXPECT_EQ(body.contains("references"), c.references);
            if (c.references) {
                EXPECT_EQ(body["references"][0]["text"], "我读的这段话");
                // The audio part is the Base64 form of the 14 bytes RIFF-reference written above,
                // which shows that the saved file is sent unchanged.
                EXPECT_EQ(body["references"][0]["audio"], "data:audio/wav;base64,UklGRi1yZWZlcmVuY2U=");
            }
            // The HTTP client is shared by the process. Waiting for its last open request keeps
            // this row's stream from running into the next row.
            ASSERT_TRUE(waitFor([&] { return platform::net::HttpClient::shared().openRequests() == 0; }));
        }
        // The model goes first and the settings are cleared afterwards, so the next row builds a
        // new model that finds no voice choice from this one.
        model.reset();
        defaults->setStringMap("aiVoiceModels", {});
        defaults->setString("aiCustomVoice", "");
        defaults->setStringMap("speakVoices", {});
    }
    VoiceReference::remove();
}

// Previews started one after the other each speak through their own voice; the later one's id stays shown
// when the earlier one ends.
TEST_F(AppModelTest, OverlappingPreviewsShowTheLatestUntilItEnds) {
    make();
    doraAtStandIn();
    // A system voice's sample, then, while it plays, a Zuzi voice's, whose stream takes the output from the
    // first: the first ends while the second still plays. The clock stands still until the first has ended.
    model->previewVoice("system:en", "en", std::string("First."));
    EXPECT_EQ(model->previewing.peek(), "system:en");
    // Audio must really have begun before the second preview starts; otherwise there would be no
    // overlap to test.
    ASSERT_TRUE(waitFor([&] { return model->speak().firstAudioAt().has_value(); })) << log.text();
    model->previewVoice("zuzi:US_Emma", "en", std::string("Second."));
    EXPECT_EQ(model->previewing.peek(), "zuzi:US_Emma");
    ASSERT_TRUE(waitFor([&] { return log.contains("voice preview system:en en took "); })) << log.text();
    EXPECT_FALSE(log.contains("voice preview zuzi:US_Emma en took "));
    EXPECT_EQ(model->previewing.peek(), "zuzi:US_Emma") << "the first preview's end leaves the second one shown";
    // Now the clock is driven forward so that the second sample can play out. Its own end is what
    // empties the shown id, and it is logged once.
    ASSERT_TRUE(driveUntil([&] { return !model->previewing.peek(); })) << log.text();
    EXPECT_EQ(logCount("voice preview zuzi:US_Emma en took "), 1);
    const auto spoken = speechRequests(ai);
    ASSERT_EQ(spoken.size(), 1u) << "only the Zuzi voice asks the service";
    EXPECT_NE(spoken[0].body.find("\"voice\":\"US_Emma\""), std::string::npos);
}

// A change of the language the user speaks refreshes the views; only while speaking is on is the engine
// prepared again, for the new language.
TEST_F(AppModelTest, ChangingTheSpokenLanguagePreparesTheEngineOnlyWhileSpeakingIsOn) {
    make();
    // Work left over from start-up is finished before the counter is connected, so it cannot add
    // to the announcements.
    runUntilIdle();
    int announced = 0;
    auto connection = model->changed.connect([&] { ++announced; });
    model->settings().speakFrom.set("ja-JP");
    model->speakFromChanged();
    EXPECT_EQ(announced, 1);

    // Switching speaking on adds no announcement of its own: the total after the second change is
    // 2, one for each call of speakFromChanged.
    model->settings().speakEnabled.set(true);
    model->settings().speakFrom.set("ko-KR");
    model->speakFromChanged();
    EXPECT_EQ(announced, 2);
    ASSERT_TRUE(waitFor([&] { return log.contains("speak transcriber ready locale=ko-KR"); })) << log.text();
    // A preparation for the first change would have come before this one.
    EXPECT_FALSE(log.contains("speak transcriber ready locale=ja-JP"));
}

TEST_F(AppModelTest, TheSpeakTestAsksTheModelsMicrophoneAndARefusalBreaksItsFirstStage) {
    // An undecided permission makes the tester ask, and the fake then answers no. One request and
    // a result broken at the mic stage show that the refusal ended the run without asking again.
    microphone->state = platform::system::MicrophoneAuthorization::notDetermined;
    microphone->grants = false;
    make();
    auto& tester = model->speakTester();
    tester.start(SpeakTester::Mode::voice);
    ASSERT_TRUE(waitFor([&] { return tester.phase.peek() == SpeakTester::Phase::done; }));
    EXPECT_EQ(microphone->requests, 1);
    ASSERT_TRUE(tester.result.peek());
    EXPECT_EQ(tester.result.peek()->broken, SpeakTestResult::Stage::mic);
}

// The run's task keeps the tester and its speaking engine alive past the model: their teardown must not reach
// the model's microphone after it is gone (the sanitizer build sees the use after free).
TEST_F(AppModelTest, ACancelledSpeakTestStillPendingOutlivesTheModelSafely) {
    microphone->state = platform::system::MicrophoneAuthorization::notDetermined;
    microphone->grants = false;
    make();
    auto& tester = model->speakTester();
    // The reference above may dangle once the model is gone, so only this weak pointer is used
    // afterwards. It expires when the pending task lets go of the tester.
    std::weak_ptr<SpeakTester> run = tester.weak_from_this();
    tester.start(SpeakTester::Mode::voice);
    // The queue is not drained between start and cancel, so the task is still pending when the
    // model is destroyed.
    tester.cancel();
    model.reset();
    EXPECT_TRUE(waitFor([&] { return run.expired(); }));
}

}  // namespace
}  // namespace ondrel::coordinator_test
