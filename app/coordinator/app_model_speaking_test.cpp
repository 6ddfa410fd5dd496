#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/speaking/speak_engine.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaktest/speak_tester.h"

namespace ondrel::coordinator_test {
namespace {

class TalkKeyTest : public AppModelTest {
protected:
    TalkKeyTest() { defaults->setBool("speakEnabled", true); }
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
    keys->release(0);
    release();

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
    EXPECT_FALSE(keys->hotKeys.contains(1));
    EXPECT_FALSE(model->talkNeedsPermission.peek());
    ASSERT_TRUE(keys->hotKeys.contains(2));
    EXPECT_EQ(keys->hotKeys[2], (std::pair<int, int>{1, 6144}));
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
    auto watch = model->talkNeedsPermission.sink([&](bool) { ++notices; });
    model->applyTalkKey();
    EXPECT_TRUE(model->talkNeedsPermission.peek());
    EXPECT_TRUE(model->permissionPollRunning());
    advance(3s);
    EXPECT_EQ(notices, 1) << "written only when it changes";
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
        std::optional<std::string> message;
    };
    keys->takenByOthers.insert({2, 4096 + 256});
    const std::vector<Case> cases{
        {{61, 0}, AppModel::ShortcutRole::toggle, "右 Alt 只能用于“按住说话”"},
        {{2, 512 + 2048}, AppModel::ShortcutRole::talk, "请包含 Ctrl 或 Super，否则会影响正常打字"},
        {{1, 6144}, AppModel::ShortcutRole::talk, "与另一个快捷键冲突"},
        {{61, 0}, AppModel::ShortcutRole::toggle, "右 Alt 只能用于“按住说话”"},
        {{2, 4096 + 256}, AppModel::ShortcutRole::toggle, std::nullopt},
    };
    auto taken = model->setShortcut({2, 4096 + 256}, AppModel::ShortcutRole::toggle);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->ends_with(" 已被其他应用占用，换一个吧")) << *taken;
    EXPECT_EQ(model->settings().toggleKey.peek(), Shortcut(1, 6144));
    for (std::size_t i = 0; i + 1 < cases.size(); ++i)
        EXPECT_EQ(model->setShortcut(cases[i].shortcut, cases[i].role), cases[i].message) << i;
    EXPECT_EQ(model->setShortcut({1, 6144}, AppModel::ShortcutRole::toggle), std::nullopt)
        << "its own shortcut again is taken without a trial";
    EXPECT_EQ(model->setShortcut({3, 4096}, AppModel::ShortcutRole::toggle), std::nullopt);
    EXPECT_EQ(model->settings().toggleKey.peek(), Shortcut(3, 4096));
    EXPECT_EQ(keys->hotKeys[2], (std::pair<int, int>{3, 4096}));
    EXPECT_FALSE(keys->hotKeys.contains(9)) << "the trial key is given back";
}

// ---- the user's own sentences ---------------------------------------------------------------------------

TEST_F(AppModelTest, YourSpeechLinesAreNumberedForTheProcessAndNeverStartBeforeTheRecord) {
    make();
    auto& engine = model->speak();
    engine.onUtterance("no meeting", "没有", "zh-CN", "en", 0);
    startLive();
    advance(3s);
    engine.onUtterance("你好", "hello", "zh-CN", "en", 1);
    auto first = liveRecord()->lines.at(0);
    EXPECT_EQ(first.id, "m1");
    EXPECT_EQ(first.t, 2);
    EXPECT_EQ(first.speaker, "me");
    EXPECT_EQ(first.dst, "hello");
    model->stop();
    startLive();
    engine.onUtterance("再见", "bye", "zh-CN", "en", 30);
    EXPECT_EQ(liveRecord()->lines.at(0).id, "m2");
    EXPECT_EQ(liveRecord()->lines.at(0).t, 0) << "longer than the meeting so far";
}

TEST_F(AppModelTest, PushToTalkPhasesShowOnTheLiveTextsAndAQuietIdleChangesNothing) {
    make();
    auto& engine = model->speak();
    engine.onLive(SpeakPhase::listening, "", "");
    EXPECT_EQ(model->speakPhase.peek(), SpeakPhase::listening);
    EXPECT_EQ(model->liveSource.peek(), "你正在说…");
    engine.onLive(SpeakPhase::translating, "我想", "I want");
    EXPECT_EQ(model->liveSource.peek(), "你：我想");
    EXPECT_EQ(model->liveTranslation.peek(), "I want");
    engine.onLive(SpeakPhase::idle, "", "");
    EXPECT_EQ(model->speakPhase.peek(), SpeakPhase::idle);
    EXPECT_EQ(model->liveSource.peek(), "你：我想");
}

// ---- voices --------------------------------------------------------------------------------------------

TEST_F(AppModelTest, WithoutAKeyEveryStoredCloudVoiceFallsBackToTheSystemDefault) {
    VoiceCatalog::setVoiceSourceForTesting([] {
        using platform::audio::VoiceGender;
        return std::vector<platform::audio::SpeechVoice>{{"zh-voice", "Mandarin", "zh-CN", VoiceGender::female, {}, {}},
                                                         {"ja-voice", "Kyoko", "ja-JP", VoiceGender::female, {}, {}}};
    });
    make();
    for (const char* stored : {"zuzi:Mira", "cloud:alloy", "clone"}) {
        model->setVoice(stored, "zh-CN");
        EXPECT_EQ(model->voiceID("zh-CN"), "system:zh-voice") << stored;
        EXPECT_TRUE(std::holds_alternative<SpeakEngine::SystemRoute>(model->voiceRoute(stored, "zh-CN")));
    }
    model->setVoice("system:custom", "zh-CN");
    EXPECT_EQ(model->voiceID("zh-TW"), "system:custom") << "zh-TW shares the key zh";
    auto route = model->voiceRoute(std::string("system:abc"), "zh-CN");
    ASSERT_TRUE(std::holds_alternative<SpeakEngine::SystemRoute>(route));
    EXPECT_EQ(std::get<SpeakEngine::SystemRoute>(route).voice, "abc");
    EXPECT_EQ(model->voiceID("xx"), std::nullopt) << "no voice at all";
    auto none = model->speak().route("xx");
    ASSERT_TRUE(std::holds_alternative<SpeakEngine::SystemRoute>(none));
    EXPECT_EQ(std::get<SpeakEngine::SystemRoute>(none).voice, std::nullopt);
    VoiceCatalog::setVoiceSourceForTesting(nullptr);
}

TEST_F(AppModelTest, TheSpeakTestAsksTheModelsMicrophoneAndARefusalBreaksItsFirstStage) {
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
    std::weak_ptr<SpeakTester> run = tester.weak_from_this();
    tester.start(SpeakTester::Mode::voice);
    tester.cancel();
    model.reset();
    EXPECT_TRUE(waitFor([&] { return run.expired(); }));
}

}  // namespace
}  // namespace ondrel::coordinator_test
