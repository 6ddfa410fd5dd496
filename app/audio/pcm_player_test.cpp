/*
 * Drives the player on a virtual clock against a scripted output and checks the queue count, the
 * buffers played and the log lines. The fixture's factory hands each new output to the player and
 * keeps a raw pointer to it for inspection. Tests set the script before start(), then move time
 * with advance(), which lets the output's timers fire. Pieces are mostly 0.5 s long, which is
 * 12000 frames at 24 kHz.
 */
#include "app/audio/pcm_player.h"

#include <gtest/gtest.h>

#include "app/audio/audio_test_support.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// An output whose device routing, start and restart can be made to fail.
class FakeOutput : public ClockedPlayerOutput {
public:
  struct Script {
    std::optional<int32_t> routeStatus = 0;
    std::optional<std::string> startError;
    std::optional<std::string> restartError;
    int starts = 0;
  };
  explicit FakeOutput(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::optional<int32_t> setCurrentDevice(uint32_t id) override {
    // The id is stored on status 0 alone, so currentDevice() stays empty after a refused route.
    if (script_->routeStatus == 0) device_ = id;
    return script_->routeStatus;
  }
  std::optional<std::string> start() override {
    // The first start of an output can fail with startError, later ones with restartError; the
    // factory sets the count back to 0 for each new output.
    const bool restart = script_->starts++ > 0;
    if (!restart && script_->startError) return script_->startError;
    if (restart && script_->restartError) return script_->restartError;
    return ClockedPlayerOutput::start();
  }

private:
  std::shared_ptr<Script> script_;
};

class PCMPlayerTest : public ondrel::testing::MainLoopTest {
protected:
  ondrel::testing::ScopedTempDirs dirs;
  // Declared after dirs, whose directory its initializer needs.
  audio_test::CapturedLog log{dirs.tmp() / "debug.log"};
  std::shared_ptr<FakeOutput::Script> script = std::make_shared<FakeOutput::Script>();
  // Owned by the player, so it dangles after stop() or the next start().
  FakeOutput* output = nullptr;
  PCMPlayer player{[this] {
    script->starts = 0;
    auto made = std::make_unique<FakeOutput>(script);
    output = made.get();
    return made;
  }};

  static std::vector<float> speech(double seconds, float value = 0.1f) {
    return std::vector<float>(static_cast<size_t>(seconds * 24000), value);
  }
};

TEST_F(PCMPlayerTest, PlaysQueuedPiecesOneAfterAnother) {
  ASSERT_FALSE(player.start(std::nullopt));
  EXPECT_TRUE(log.contains("player: playing on default output (48000 Hz \u00d7 2, running true)")) << log.text();
  player.enqueue(speech(0.5, 0.1f));
  player.enqueue(speech(0.5, 0.2f));
  EXPECT_EQ(player.queuedFrames(), 24000);
  advance(600ms);
  ASSERT_EQ(output->played().size(), 1u);
  // At 600 ms the first piece has ended and the second is 100 ms in. Frames leave the count when a
  // whole piece ends, so all 12000 of the second still count.
  EXPECT_EQ(player.queuedFrames(), 12000);
  advance(500ms);
  ASSERT_EQ(output->played().size(), 2u);
  EXPECT_FLOAT_EQ(output->played()[1]->floatChannelData(0)[0], 0.2f);
  EXPECT_EQ(output->played()[1]->format(), AudioFormat::float32Mono(24000));
  EXPECT_EQ(player.queuedFrames(), 0);
}

TEST_F(PCMPlayerTest, ABacklogOverSixSecondsDropsTheQueueAndKeepsTheNewestPiece) {
  ASSERT_FALSE(player.start(std::nullopt));
  // 7 s of speech in 0.5 s pieces, all at once: faster than real time.
  for (int i = 0; i < 14; ++i) player.enqueue(speech(0.5, 0.01f * static_cast<float>(i + 1)));
  EXPECT_TRUE(log.contains("player: backlog over 6.0 s, dropping queued speech")) << log.text();
  // The 14th piece found 6.5 s waiting: everything before it was dropped and it alone plays.
  EXPECT_EQ(player.queuedFrames(), 12000);
  // The piece being played stays in the output's queue until its timer fires, so it is the one
  // counted here.
  EXPECT_EQ(output->queuedCount(), 1u);
  advance(1100ms);
  // Pieces dropped by the flush run their completions but never reach played().
  ASSERT_EQ(output->played().size(), 1u);
  EXPECT_FLOAT_EQ(output->played()[0]->floatChannelData(0)[0], 0.14f);
  EXPECT_EQ(player.queuedFrames(), 0);
}

TEST_F(PCMPlayerTest, ExactlySixSecondsWaitingIsNotABacklog) {
  ASSERT_FALSE(player.start(std::nullopt));
  for (int i = 0; i < 12; ++i) player.enqueue(speech(0.5));
  // This 13th piece finds 12 × 12000 = 144000 frames, exactly 6.0 s, and the limit is a strict
  // comparison.
  player.enqueue(speech(0.5));  // 6.0 s queued: not over the limit
  EXPECT_FALSE(log.contains("backlog"));
  EXPECT_EQ(player.queuedFrames(), 13 * 12000);
}

TEST_F(PCMPlayerTest, EnqueueingWhileStoppedPlaysNothing) {
  player.enqueue(speech(0.5));
  // The factory runs in start(), not in the constructor, so no output exists yet.
  EXPECT_EQ(output, nullptr);
  ASSERT_FALSE(player.start(std::nullopt));
  player.stop();
  player.enqueue(speech(0.5));
  player.enqueue({});
  advance(2s);
  EXPECT_EQ(player.queuedFrames(), 0);
  player.stop();  // stopping an idle player is harmless
}

TEST_F(PCMPlayerTest, ARejectedDeviceIsLoggedAndPlaybackUsesTheDefaultOutput) {
  script->routeStatus = -10851;
  ASSERT_FALSE(player.start(OutputDevice{73, "uid-73", "USB Headset"}));
  EXPECT_TRUE(log.contains("player: could not route to USB Headset (-10851)")) << log.text();
  EXPECT_TRUE(log.contains("player: playing on USB Headset (48000 Hz"));
  EXPECT_FALSE(output->currentDevice());
  player.enqueue(speech(0.25));
  advance(300ms);
  EXPECT_EQ(output->played().size(), 1u);
}

TEST_F(PCMPlayerTest, ARoutedDeviceIsUsed) {
  ASSERT_FALSE(player.start(OutputDevice{5, "uid-5", "Speakers"}));
  EXPECT_EQ(output->currentDevice(), 5u);
  EXPECT_FALSE(log.contains("could not route"));
}

TEST_F(PCMPlayerTest, AStartFailureIsReturnedAndLeavesThePlayerSilent) {
  script->startError = "engine refused";
  const auto error = player.start(std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "engine refused");
  // The failed output is still held but is not running, which is what makes enqueue() return
  // early.
  player.enqueue(speech(0.5));
  EXPECT_EQ(player.queuedFrames(), 0);
  EXPECT_FALSE(log.contains("playing on"));
}

TEST_F(PCMPlayerTest, AConfigurationChangeRestartsTheEngine) {
  ASSERT_FALSE(player.start(std::nullopt));
  player.enqueue(speech(0.5));
  // Calls the player's handler before returning, so the restart is already done on the next line.
  output->simulateConfigurationChange();
  EXPECT_TRUE(log.contains("player: configuration changed on default output, running true")) << log.text();
  EXPECT_TRUE(output->isRunning());
  player.enqueue(speech(0.5));
  // The interrupted piece starts over from its beginning, so both pieces need 1.0 s from here.
  advance(1100ms);
  EXPECT_EQ(output->played().size(), 2u);
}

TEST_F(PCMPlayerTest, AFailedRestartIsLoggedAndLeavesThePlayerSilent) {
  script->restartError = "device gone";
  ASSERT_FALSE(player.start(std::nullopt));
  // This is the output's second start, the one restartError applies to.
  output->simulateConfigurationChange();
  EXPECT_TRUE(log.contains("player: restart failed: device gone")) << log.text();
  player.enqueue(speech(0.5));
  advance(1s);
  EXPECT_TRUE(output->played().empty());
}

}  // namespace
}  // namespace ondrel
