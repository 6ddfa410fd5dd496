/*
 * Renders the guide's pages through the shared fixture and checks the texts, key caps and rows
 * that appear for given states of the model. Each page test sets the onboarding step and the
 * observable values a page reads, renders the host, then looks elements up by id or text. Most
 * tests keep one host and walk a table of cases through it, so a case sees whatever the one before
 * left behind unless it sets the value itself. The clock test stands apart: it needs no host and
 * calls the view's formatter under a fixed time zone.
 */
#include "app/audio/virtual_mic_installer.h"
#include "app/live/palette.h"
#include "app/onboarding/guide/onboarding_test_fixture.h"
#include "app/settings/app_settings.h"
#include "app/settings/ondrel_languages.h"
#include "app/settings/ondrel_settings.h"
#include "platform/text/date_format.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using onboarding_test::GuideTest;
using platform::system::MicrophoneAuthorization;
using ui::Query;
using namespace std::chrono_literals;

// Walks the system audio row through not yet allowed, refused and allowed. Every case writes both
// flags, because the same model serves all three.
TEST_F(GuideTest, TheSystemAudioRowByPermission) {
    make(false);
    show();
    struct Case {
        bool ok, refused;
        std::string detail;
        std::vector<std::string> trailing;
    };
    const std::vector<Case> cases{
        {false, false, "只听声音，不录屏幕画面", {"去开启"}},
        {false, true, "在系统设置里打开后，要重新打开Ondrel", {"重新打开", "去开启"}},
        {true, false, "只听声音，不录屏幕画面", {"已打开"}},
    };
    // A refusal changes the detail line and adds "重新打开" beside "去开启"; permission replaces the
    // buttons with "已打开".
    for (const auto& c : cases) {
        model->systemAudioOK.set(c.ok);
        model->systemAudioRefused.set(c.refused);
        host->render();
        auto page = host->get(Query::id("permissions"));
        EXPECT_EQ(page.get(Query::id("rowDetail")).text(), c.detail);
        std::vector<std::string> shown;
        // The list is filtered from the expected texts and keeps their order, so equality means
        // that each expected text is on the page. Their order on screen is left to the frame
        // comparison below.
        for (const auto& t : c.trailing)
            if (page.find(Query::text(t))) shown.push_back(t);
        EXPECT_EQ(shown, c.trailing);
        EXPECT_TRUE(page.find(Query::id("lockNote")));
        if (c.refused) {
            EXPECT_LT(page.get(Query::text("重新打开")).frame().x, page.get(Query::text("去开启")).frame().x);
        }
    }
}

// The page names the device that carries the voice into the meeting, picked from the current list
// of outputs.
TEST_F(GuideTest, TheLiveOnlyPageNamesTheVirtualMicrophone) {
    // The step is set before the first render, so the host opens directly on the page under test.
    make(false).onboardingStep.set(3);
    show();
    auto micDetail = [&] { return host->get(Query::id("micRow")).get(Query::id("rowDetail")).text(); };
    // No output has been set here by the test, and the row falls back to the name Ondrel
    // Microphone.
    EXPECT_EQ(micDetail(), "从 Ondrel Microphone 进到会议里");
    model->outputs.set({OutputDevice{7, "bh", "BlackHole 2ch"}});
    host->render();
    EXPECT_EQ(micDetail(), "从 BlackHole 2ch 进到会议里");
    // With both devices present Ondrel Microphone wins although it is second in the list, so the
    // choice goes by device and not by position.
    model->outputs.set({OutputDevice{7, "bh", "BlackHole 2ch"}, OutputDevice{8, "om", "Ondrel Microphone"}});
    host->render();
    EXPECT_EQ(micDetail(), "从 Ondrel Microphone 进到会议里");
}

// The same talk key is named in two places: as drawn caps on step 4 and as a sentence in the
// second tip on step 5. Both must follow a change of the setting without a new host.
TEST_F(GuideTest, KeyCapsAndTipsNameTheTalkKey) {
    make(false);
    model->onboardingStep.set(4);
    model->onboardingSpeakSetup.set(true);
    model->ondrel().pushToTalk.set(true);
    model->settings().speakEnabled.set(true);
    show();
    struct Case {
        Shortcut key;
        std::vector<std::pair<std::string, double>> caps;  // symbol, width
        std::string caption;
        std::string tip;
    };
    // A combination yields one cap per modifier plus one for the key. The last cap's text is taken
    // from the shortcut itself, and its width follows the length in bytes: three or more give 96,
    // fewer give 52.
    const Shortcut space(49, Shortcut::control | Shortcut::option);
    const std::vector<Case> cases{
        {Shortcut(61, 0), {{"Alt", 96}}, "右侧 Alt", "按住右 Alt 说话"},
        {space, {{"Super", 96}, {"Alt", 96}, {space.keys().back(), space.keys().back().size() >= 3 ? 96.0 : 52.0}}, "",
         "按住 Super Alt " + space.keys().back() + " 说话"},
    };
    for (const auto& c : cases) {
        model->settings().talkKey.set(c.key);
        // The previous round ended on step 5, so each round has to go back to the page with the
        // caps.
        model->onboardingStep.set(4);
        host->render();
        auto caps = host->get(Query::id("talkKeyHint")).findAll(Query::id("key"));
        // Fatal on purpose: the loop indexes both lists with the same counter.
        ASSERT_EQ(caps.size(), c.caps.size());
        for (size_t i = 0; i < caps.size(); ++i) {
            EXPECT_EQ(caps[i].get(Query::id("keySymbol")).text(), c.caps[i].first);
            EXPECT_EQ(caps[i].frame().width, c.caps[i].second);
            EXPECT_EQ(caps[i].frame().height, 52);
        }
        // A lone right-hand key carries a caption telling which side it is on; a combination has
        // an empty one.
        EXPECT_EQ(caps[0].get(Query::id("keyCaption")).text(), c.caption);
        model->onboardingStep.set(5);
        host->render();
        auto tips = host->get(Query::id("tips")).findAll(Query::id("tip"));
        // Three tips while speaking is enabled, with the talk key in the middle one. Turning
        // speaking off below leaves two.
        ASSERT_EQ(tips.size(), 3u);
        EXPECT_EQ(tips[1].get(Query::id("heading")).text(), c.tip);
        EXPECT_EQ(tips[1].get(Query::id("subline")).text(), "对方听到翻译后的语音");
    }
    model->settings().speakEnabled.set(false);
    host->render();
    auto tips = host->get(Query::id("tips")).findAll(Query::id("tip"));
    ASSERT_EQ(tips.size(), 2u);
    // The remaining two tips share the row equally; half a point is allowed for rounding.
    EXPECT_NEAR(tips[0].frame().width, tips[1].frame().width, 0.5);
    EXPECT_TRUE(host->get(Query::id("menuBarSketch")).isAccessibilityHidden());
    // Push-to-talk off: no caps.
    model->ondrel().pushToTalk.set(false);
    // Back to step 4, since the loop left the guide on the closing page, where the caps would be
    // missing for another reason.
    model->onboardingStep.set(4);
    host->render();
    EXPECT_FALSE(host->find(Query::id("talkKeyHint")));
    EXPECT_EQ(host->get(Query::id("micDetail")).text(), "同传时听你说话，结束同传就关");
}

// The formatter reads a process-wide time zone, so the test pins it and puts it back at the end.
// The checks in between are non-fatal, which means a failed one still reaches the reset.
TEST(GuideClock, WeekdayHourAndMinutesInTheLocale) {
    platform::text::setTimeZoneForTesting("UTC");
    // 17 December 2026 is a Thursday, and 13:05 UTC is 1:05 in the afternoon. That gives "Thu",
    // "1:05" and "PM" in English, "周四", "下午" and "1:05" in Chinese.
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours(13) + std::chrono::minutes(5);
    const auto date = std::chrono::time_point_cast<std::chrono::microseconds>(at);
    const std::string en = OnboardingView::clockText(date, "en-US");
    // Looks for parts of the text, which leaves separators and the order of the parts open.
    EXPECT_NE(en.find("Thu"), std::string::npos) << en;
    EXPECT_NE(en.find("1:05"), std::string::npos) << en;
    EXPECT_NE(en.find("PM"), std::string::npos) << en;
    const std::string zh = OnboardingView::clockText(date, "zh-Hans");
    EXPECT_NE(zh.find("周四"), std::string::npos) << zh;
    EXPECT_NE(zh.find("下午"), std::string::npos) << zh;
    EXPECT_NE(zh.find("1:05"), std::string::npos) << zh;
    platform::text::setTimeZoneForTesting(std::nullopt);
}

// The sentence under the heading is built from the two language settings, and the microphone row
// from the authorization status.
TEST_F(GuideTest, TheSpeakingPageHeadingAndMicrophoneRow) {
    make(false);
    model->ondrel().mine.set("zh-Hans");
    model->ondrel().theirs.set("en");
    model->onboardingStep.set(4);
    show();
    EXPECT_EQ(host->get(Query::id("speaking")).get(Query::id("subline")).text(),
              "你说" + OndrelLanguages::named("zh-Hans")->label + "，对方听到的是 Ondrel 译好的" + OndrelLanguages::named("en")->label + "。");
    // A code without an entry in the language table is shown as it stands instead of leaving a gap
    // in the sentence.
    model->ondrel().theirs.set("xx-unknown");
    host->render();
    EXPECT_NE(host->get(Query::id("speaking")).get(Query::id("subline")).text().find("译好的xx-unknown。"), std::string::npos);
    model->onboardingSpeakSetup.set(true);
    // Denied and restricted share one button text; the not yet asked state has its own, and the
    // authorized one reads "已允许".
    const std::vector<std::pair<MicrophoneAuthorization, std::string>> states{
        {MicrophoneAuthorization::notDetermined, "允许"},
        {MicrophoneAuthorization::denied, "去打开"},
        {MicrophoneAuthorization::restricted, "去打开"},
        {MicrophoneAuthorization::authorized, "已允许"},
    };
    for (const auto& [status, text] : states) {
        model->micStatus.set(status);
        host->render();
        EXPECT_TRUE(host->get(Query::id("micPermission")).find(Query::text(text))) << text;
    }
}

// The status line depends on five inputs with an order of precedence. Without the device or a
// passed sound test nothing is shown, whatever the rest says; after that an application already on
// the virtual microphone beats the state of the system microphone.
TEST_F(GuideTest, TheMeetingAppStatusByWhatIsReady) {
    make(false);
    model->onboardingStep.set(4);
    model->onboardingSpeakSetup.set(true);
    show();
    const OutputDevice mic{9, "om", "Ondrel Microphone"};
    // A passed result, as the first field tells; the "not passed" case differs in having false
    // there.
    const TestResult heard{true, "", {0.3f}, std::nullopt};
    struct Case {
        std::string name;
        bool device;
        std::optional<TestResult> test;
        std::vector<MicUser> users;
        SystemMic::State system;
        bool automatic;
        std::string shows;  // "" nothing, else the text looked for
    };
    const MicUser meeting{"us.zoom.xos", "zoom.us", MicUser::State::virtualMic()};
    const MicUser other{"com.other", "Other", MicUser::State::otherMic("USB Mic")};
    // The first two rows include a meeting application on the virtual microphone, which proves
    // that the missing device or failed test hides it. In the third the system microphone is
    // switched as well, yet the application's line is the one expected. The last has neither an
    // application nor automatic switching, so the page waits for the user.
    const std::vector<Case> cases{
        {"no device", false, heard, {meeting}, SystemMic::State::off(), true, ""},
        {"not passed", true, TestResult{false, "", {}, std::nullopt}, {meeting}, SystemMic::State::off(), true, ""},
        {"application on it", true, heard, {other, meeting}, SystemMic::State::switched("USB Mic"), true, "zoom.us已选虚拟麦克风，对方能听到译文"},
        {"switched", true, heard, {other}, SystemMic::State::switched("USB Mic"), true,
         "系统麦克风已换成 Ondrel Microphone，用默认麦克风的会议软件不用再选"},
        {"automatic", true, heard, {}, SystemMic::State::moved("USB Mic"), true, "会议软件的麦克风用“默认”就行"},
        {"by hand", true, heard, {}, SystemMic::State::off(), false, "等你选好…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All five inputs are written in every round, so that no case inherits a value from the
        // one before.
        model->outputs.set(c.device ? std::vector<OutputDevice>{mic} : std::vector<OutputDevice>{});
        model->installer().test.set(c.test);
        model->micUsers.set(c.users);
        model->systemMicState.set(c.system);
        model->settings().autoSystemMic.set(c.automatic);
        host->render();
        auto checklist = host->get(Query::id("speakChecklist"));
        if (c.shows.empty()) {
            EXPECT_FALSE(checklist.find(Query::id("statusLine")));
            EXPECT_FALSE(checklist.find(Query::id("autoBox")));
            EXPECT_FALSE(checklist.find(Query::id("chooseBox")));
        } else {
            // Matches a part of a text, so the expected string may sit inside a longer line.
            EXPECT_TRUE(checklist.find(Query::containing(c.shows)));
        }
    }
}

// Three conditions are tried in turn on one host: the key monitor works, it cannot start, and
// speaking is turned off while it still cannot start.
TEST_F(GuideTest, TheTalkKeyRowShowsOnlyWhileSpeakingWaitsForTheKey) {
    make(false);
    model->onboardingStep.set(4);
    model->onboardingSpeakSetup.set(true);
    model->settings().speakEnabled.set(true);
    show();
    EXPECT_FALSE(host->find(Query::id("talkKeyRow")));
    // The key monitor cannot start (no X11 display): the row, and "再试一次" applies the key again.
    keys->available = false;
    // Changing availability alone does nothing to the model; applying the key is what makes it try
    // the monitor and record the result.
    model->applyTalkKey();
    host->render();
    ASSERT_TRUE(model->talkNeedsPermission.peek());
    auto row = host->get(Query::id("talkKeyRow"));
    EXPECT_TRUE(row.find(Query::text("还差一步：让 Ondrel 听到右 Alt 键")));
    EXPECT_TRUE(row.find(Query::text("“按住右 Alt 说话”要在 X11 桌面会话里才能用")));
    // Availability has to return before the tap, because the button tries again at once and would
    // otherwise leave the row in place.
    keys->available = true;
    row.get(Query::text("再试一次")).tap();
    host->render();
    EXPECT_FALSE(model->talkNeedsPermission.peek());
    EXPECT_FALSE(host->find(Query::id("talkKeyRow")));
    // Speaking off hides it at once.
    keys->available = false;
    model->applyTalkKey();
    // The key is still unavailable here, so the row's disappearance is due to the speaking setting
    // alone.
    model->settings().speakEnabled.set(false);
    host->render();
    EXPECT_FALSE(host->find(Query::id("talkKeyRow")));
}

}  // namespace
}  // namespace ondrel
