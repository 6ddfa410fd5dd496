#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/overlay_controller.h"

namespace ondrel::coordinator_test {
namespace {

class BarTest : public AppModelTest {
protected:
    BarTest() { defaults->setString("displayMode", "bar"); }
    OverlayView& view() { return model->overlay().view; }
    void said() {
        const auto started = *model->store()->liveStart();
        model->interpreter().onLine(Interpreter::Line{"them", "hello", "你好", "en", "zh-CN", started, {}});
    }
};

TEST_F(BarTest, AUserStartShowsTheBarAndOnlySelectsTheRecordAStopHidesIt) {
    make();
    int opened = 0;
    model->openMainWindow = [&] { ++opened; };
    startLive();
    EXPECT_TRUE(model->overlay().isShown());
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(model->mainShow.peek(), *model->store()->liveID.peek() + ",transcript");
    EXPECT_FALSE(view().isStatus.peek() && !view().translation.peek().empty()) << "going live shows no status";
    model->stop();
    EXPECT_FALSE(model->overlay().isShown());

    defaults->setString("displayMode", "notes");
    model->setSubtitleBar(false);
    startLive();
    EXPECT_FALSE(model->overlay().isShown());
    EXPECT_EQ(opened, 1) << "any other mode opens the main window at the live record";
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
}

TEST_F(BarTest, TheRunningPairIsReducedToTheSubtitlesModeAndReplacesAStatus) {
    make();
    startLive();
    model->overlay().setStatus("某个状态");
    ASSERT_TRUE(view().isStatus.peek());
    model->interpreter().liveThem.set({"Hello", "你好"});
    EXPECT_FALSE(view().isStatus.peek());
    EXPECT_EQ(view().source.peek(), "Hello");
    EXPECT_EQ(view().translation.peek(), "你好");
    model->setSubtitles("translation", true);
    model->interpreter().liveThem.set({"Hello again", ""});
    EXPECT_EQ(view().source.peek(), "Hello again") << "no translation yet: the source in the source part";
    EXPECT_EQ(view().translation.peek(), "");
    model->setSubtitles("original", true);
    model->interpreter().liveThem.set({"Bye", "再见"});
    EXPECT_EQ(view().source.peek(), "");
    EXPECT_EQ(view().translation.peek(), "Bye");

    model->setSubtitleBar(false);
    EXPECT_FALSE(model->overlay().isShown()) << "off during a meeting hides the bar at once";
    model->interpreter().liveThem.set({"Unseen", "看不见"});
    EXPECT_EQ(view().source.peek(), "") << "in another display mode the bar is not touched";
}

TEST_F(BarTest, ThePendingEndCountsDownOnTheBarAndWordsClearIt) {
    make();
    startLive();
    said();
    ASSERT_TRUE(advanceUntil([&] { return model->ending.peek().has_value(); }, 610s));
    EXPECT_TRUE(view().isStatus.peek());
    EXPECT_EQ(view().translation.peek(), "已经 10 分钟没人说话 · 60 秒后结束");
    advance(2s);
    EXPECT_EQ(view().translation.peek(), "已经 10 分钟没人说话 · 58 秒后结束");
    model->interpreter().onWords();
    EXPECT_FALSE(model->ending.peek());
    EXPECT_FALSE(view().isStatus.peek());
    EXPECT_EQ(view().translation.peek(), "");
}

TEST_F(BarTest, PushToTalkShowsTheSpeakingBlockAndAQuietIdleClearsIt) {
    make();
    auto& engine = model->speak();
    engine.onLive(SpeakPhase::listening, "我想", "");
    EXPECT_TRUE(model->overlay().isShown());
    ASSERT_TRUE(view().speaking.peek());
    EXPECT_EQ(view().speaking.peek()->source, "我想");
    engine.onLive(SpeakPhase::idle, "", "");
    EXPECT_FALSE(view().speaking.peek()) << "cleared, not an empty block";
}

TEST_F(BarTest, TheBarsHooksActOnTheModel) {
    make();
    auto& bar = model->overlay();
    EXPECT_EQ(bar.mode().hideAfter, 4.0);
    bar.onSetAuto(false);
    EXPECT_FALSE(model->settings().overlayAuto.peek());
    EXPECT_FALSE(bar.mode().automatic);
    bar.onSettings();
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::overlay);
    EXPECT_EQ(model->mainPane.peek(), MainPane::settings);
    bar.onClose();
    EXPECT_EQ(model->settings().displayMode.peek(), "notes");
    bar.onMic();
    EXPECT_EQ(model->settings().listenSource.peek(), "both");
    EXPECT_TRUE(view().micOn.peek());
    model->stop();
    bar.onMic();
    EXPECT_EQ(model->settings().listenSource.peek(), "system");
    EXPECT_FALSE(view().micOn.peek());
    auto mode = bar.mode;
    model.reset();
    EXPECT_TRUE(mode().automatic) << "gone: fold automatically";
    EXPECT_EQ(mode().hideAfter, 4.0);
}

}  // namespace
}  // namespace ondrel::coordinator_test
