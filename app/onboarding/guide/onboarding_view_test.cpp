/*
 * Drives the guide's view in a test host and checks what it shows against the coordinator's
 * observable values. A test builds the model with make, optionally presets values, then calls
 * show. After setting a value by hand it calls host->render() before reading the view again, while
 * tapText acts like the user. The advance calls move time past the delayed step change, so the
 * waits are exact.
 */
#include "app/onboarding/guide/onboarding_view.h"

#include "app/onboarding/guide/onboarding_test_fixture.h"
#include "app/live/palette.h"
#include "app/settings/app_settings.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using onboarding_test::GuideTest;
using ui::Query;
using namespace std::chrono_literals;

struct FooterCase {
    std::string name;
    int step;
    // Empty until the user answers; speakEnabled then decides. With the setting on, step 4 offers
    // "完成" but keeps "上一步", whereas an explicit yes swaps that for "先不用了".
    std::optional<bool> answer;
    bool speakEnabled;
    bool audioReady;
    bool signedIn;
    std::vector<std::string> texts;  // the footer, left to right
    bool progress;                   // the header shows the steps (else the brand mark alone)
};

// The rows share one model and host, so the loop sets all five inputs for each row and nothing
// carries over. Steps outside the guide must still render: 0 and -1 have no back button, 6 and
// INT_MAX have one, and none of the four shows the progress. Going from "1, waiting" to "1, ready"
// allows the audio on step 1, but the loop advances no time, so the step stays put.
TEST_F(GuideTest, TheFooterAndHeaderFollowTheStepAndTheAnswer) {
    const std::vector<FooterCase> cases{
        {"1, waiting", 1, {}, false, false, false, {"打开后自动继续"}, true},
        {"1, ready", 1, {}, false, true, false, {"继续"}, true},
        {"2, signed out", 2, {}, false, true, false, {"上一步", "先跳过", "在浏览器中登录"}, true},
        {"2, signed in", 2, {}, false, true, true, {"上一步", "继续"}, true},
        {"3", 3, {}, false, true, false, {"上一步", "继续"}, true},
        {"4, no answer, off", 4, {}, false, true, false, {"上一步"}, true},
        {"4, no answer, on", 4, {}, true, true, false, {"上一步", "完成"}, true},
        {"4, yes", 4, true, true, true, false, {"先不用了", "完成"}, true},
        {"4, no", 4, false, true, true, false, {"上一步"}, true},
        {"5", 5, {}, false, true, false, {"上一步", "开始使用"}, false},
        {"0", 0, {}, false, true, false, {"继续"}, false},
        {"-1", -1, {}, false, true, false, {"继续"}, false},
        {"6", 6, {}, false, true, false, {"上一步", "继续"}, false},
        {"INT_MAX", INT_MAX, {}, false, true, false, {"上一步", "继续"}, false},
    };
    make(false);
    show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->systemAudioOK.set(c.audioReady);
        model->relay()->auth.set(c.signedIn ? std::optional(RelayClient::DeviceAuth{"user-1", "secret-1"}) : std::nullopt);
        model->settings().speakEnabled.set(c.speakEnabled);
        model->onboardingSpeakSetup.set(c.answer);
        model->onboardingStep.set(c.step);
        host->render();
        // Compares the whole list in order, so an extra, missing or swapped button fails.
        EXPECT_EQ(footer(), c.texts);
        EXPECT_EQ(bool(host->find(Query::id("progress"))), c.progress);
        EXPECT_TRUE(host->find(Query::id("brand")));
        // Outside 1...5 the closing page shows, as on step 5.
        if (c.step < 1 || c.step > 4) {
            EXPECT_TRUE(host->find(Query::id("closing")));
        }
    }
}

// Assistive technology gets one label for the whole progress bar; the names and bars inside are
// hidden so they are not read out as well.
TEST_F(GuideTest, TheProgressMarksTheCurrentStepAndIsOneElement) {
    make(false);
    show();
    for (int step = 1; step <= 4; ++step) {
        model->onboardingStep.set(step);
        host->render();
        auto progress = host->get(Query::id("progress"));
        EXPECT_FALSE(progress.isAccessibilityHidden());
        // Steps count from 1 and the names from 0, so step 1 reads stepNames()[0].
        EXPECT_EQ(progress.accessibilityLabel(), "第 " + std::to_string(step) + " 步，共 4 步：" + OnboardingView::stepNames()[size_t(step - 1)]);
        EXPECT_TRUE(progress.get(Query::id("segment1")).get(Query::id("name")).isAccessibilityHidden());
        EXPECT_TRUE(progress.get(Query::id("segment1")).get(Query::id("bar")).isAccessibilityHidden());
        for (int i = 1; i <= 4; ++i) {
            auto segment = progress.get(Query::id("segment" + std::to_string(i)));
            // Bars fill up to the current step, but a single name is bold: on step 3, bars 1 to 3
            // are ink, bar 4 is grey and just name 3 is semibold.
            EXPECT_EQ(*segment.get(Query::id("bar")).fill(), i <= step ? Palette::ink : ui::Color::white(0.87));
            auto name = segment.get(Query::id("name"));
            EXPECT_EQ(name.font()->weight, i == step ? ui::FontWeight::semibold : ui::FontWeight::regular);
        }
    }
    // The page starts 28 points below the brand mark on the closing step, 24 on the others.
    auto gap = [&] { return host->get(Query::id("page")).get(Query::id("heading")).frame().y - host->get(Query::id("header")).frame().maxY(); };
    model->onboardingStep.set(3);
    host->render();
    EXPECT_NEAR(gap(), 24, 0.5);
    model->onboardingStep.set(5);
    host->render();
    EXPECT_NEAR(gap(), 28, 0.5);
}

TEST_F(GuideTest, StepOneMovesOnBySelf0_6SecondsAfterTheAudioIsAllowed) {
    make(false);
    show();
    EXPECT_EQ(footer(), std::vector<std::string>{"打开后自动继续"});
    EXPECT_TRUE(host->find(Query::text("去开启")));
    model->systemAudioOK.set(true);
    host->render();
    EXPECT_EQ(model->onboardingStep.peek(), 1);
    EXPECT_TRUE(host->find(Query::text("已打开")));
    // 599 ms plus 1 ms lands exactly on 600 ms, which pins the delay from both sides.
    advance(599ms);
    EXPECT_EQ(model->onboardingStep.peek(), 1);
    advance(1ms);
    EXPECT_EQ(model->onboardingStep.peek(), 2);

    // "继续" inside the 0.6 s: the block finds step 2 and does nothing.
    model->onboardingStep.set(1);
    // The refusal has to be rendered first: the delay starts on a change from refused to allowed,
    // not on the value itself.
    model->systemAudioOK.set(false);
    host->render();
    model->systemAudioOK.set(true);
    host->render();
    host->pressReturn();
    host->render();
    EXPECT_EQ(model->onboardingStep.peek(), 2);
    // A delayed block that moved on without checking the step would land on 3 here.
    advance(1s);
    EXPECT_EQ(model->onboardingStep.peek(), 2);

    // Allowed while on another step: nothing moves.
    model->systemAudioOK.set(false);
    host->render();
    model->systemAudioOK.set(true);
    host->render();
    advance(1s);
    EXPECT_EQ(model->onboardingStep.peek(), 2);
}

TEST_F(GuideTest, OpenedWithTheAudioAlreadyAllowedItWaitsForContinue) {
    // Set before show, so the view sees no change and starts no delay.
    make(false).systemAudioOK.set(true);
    show();
    advance(1s);
    EXPECT_EQ(model->onboardingStep.peek(), 1);
    EXPECT_EQ(footer(), std::vector<std::string>{"继续"});
}

TEST_F(GuideTest, BackClearsTheKeySkipAndEveryStepChangeResetsTheSample) {
    make(false);
    model->onboardingStep.set(3);
    show();
    model->sample().play();
    ASSERT_TRUE(model->sample().playing.peek());
    advance(1s);
    model->onboardingKeySkip.set(true);
    ASSERT_TRUE(tapText("上一步"));
    EXPECT_EQ(model->onboardingStep.peek(), 2);
    EXPECT_FALSE(model->onboardingKeySkip.peek());
    EXPECT_FALSE(model->sample().playing.peek());
    EXPECT_FALSE(model->sample().played.peek());
    EXPECT_EQ(model->sample().elapsed.peek(), 0);
    // back() on an empty list is undefined, so the test stops here if the sample started no
    // process.
    ASSERT_FALSE(launcher->processes.empty());
    EXPECT_TRUE(launcher->processes.back()->terminated);
}

// Two similar labels behave differently. "先不用了" in the footer withdraws a yes and stays on step 4,
// which shows the choice again; "先不用" on the choice page moves on to step 5. Both the answer and
// the speaking setting follow the yes and its withdrawal.
TEST_F(GuideTest, NotNowLeavesStepFourWithTheChoice) {
    make(false);
    model->onboardingStep.set(4);
    show();
    EXPECT_TRUE(host->find(Query::id("speakChoice")));
    ASSERT_TRUE(tapText("要，现在设置"));
    EXPECT_EQ(model->onboardingSpeakSetup.peek(), true);
    EXPECT_TRUE(model->settings().speakEnabled.peek());
    EXPECT_TRUE(host->find(Query::id("speakChecklist")));
    EXPECT_EQ(footer(), (std::vector<std::string>{"先不用了", "完成"}));
    ASSERT_TRUE(tapText("先不用了"));
    EXPECT_EQ(model->onboardingStep.peek(), 4);
    EXPECT_EQ(model->onboardingSpeakSetup.peek(), false);
    EXPECT_FALSE(model->settings().speakEnabled.peek());
    EXPECT_EQ(footer(), std::vector<std::string>{"上一步"});
    EXPECT_TRUE(host->find(Query::id("speakChoice")));
    ASSERT_TRUE(tapText("先不用"));
    EXPECT_EQ(model->onboardingStep.peek(), 5);
    host->pressReturn();
    EXPECT_EQ(finished, 1) << "Return presses 开始使用";
}

}  // namespace
}  // namespace ondrel
