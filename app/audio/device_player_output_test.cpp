#include "app/audio/device_player_output.h"

#include "app/audio/pcm_player.h"
#include "app/audio/sim_system_fixture_test.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using audio_test::SimSystemTest;

class DevicePlayerTest : public SimSystemTest {
 protected:
  uint32_t speakers = output("spk", "Speakers");
  PCMPlayer player{[] { return std::make_unique<DevicePlayerOutput>(); }};
  platform::runtime::Timer pump = system->runOnClock(10ms, loop());
  DevicePlayerTest() { system->setDefaultOutput(speakers); }
};

TEST_F(DevicePlayerTest, PlaysSpeechOnTheChosenDeviceAtItsRate) {
  const auto other = output("hp", "Headphones");
  ASSERT_FALSE(player.start(OutputDevice{other, "hp", "Headphones"}));
  EXPECT_TRUE(log.contains("player: playing on Headphones (48000 Hz \u00d7 2, running true)")) << log.text();
  player.enqueue(std::vector<float>(2400, 0.25f));  // 0.1 s
  advance(200ms);
  const auto played = system->played(other);
  ASSERT_GE(played.size(), 4800u);
  EXPECT_FLOAT_EQ(played[100], 0.25f);
  EXPECT_FLOAT_EQ(played[4799], 0.25f);
  EXPECT_FLOAT_EQ(played[4800], 0.f);
  EXPECT_EQ(player.queuedFrames(), 0);
  EXPECT_TRUE(system->played(speakers).empty());
}

TEST_F(DevicePlayerTest, ABacklogOverSixSecondsIsDroppedOnTheVirtualClock) {
  ASSERT_FALSE(player.start(std::nullopt));
  // Half-second pieces arrive twice as fast as they play: the backlog grows by 0.25 s per piece.
  auto piece = [](int k) { return std::vector<float>(12000, 0.001f * static_cast<float>(k + 1)); };
  int dropped = -1;
  for (int k = 0; k < 40 && dropped < 0; ++k) {
    const auto queued = player.queuedFrames();
    player.enqueue(piece(k));
    if (log.contains("player: backlog over 6.0 s, dropping queued speech")) {
      dropped = k;
      EXPECT_GT(queued, 6 * 24000);
      EXPECT_EQ(player.queuedFrames(), 12000);
    } else {
      EXPECT_LE(queued, 6 * 24000);
      advance(250ms);
    }
  }
  ASSERT_GE(dropped, 20);
  // What plays next is the newest piece, not the dropped ones.
  system->clearPlayed();
  advance(100ms);
  const auto played = system->played(speakers);
  ASSERT_FALSE(played.empty());
  const float newest = piece(dropped)[0];
  EXPECT_EQ(std::count_if(played.begin(), played.end(), [&](float v) { return v != newest; }), 0);
  advance(500ms);
  EXPECT_EQ(player.queuedFrames(), 0);
}

TEST_F(DevicePlayerTest, FollowingTheDefaultOutputANewDefaultRestartsOnIt) {
  ASSERT_FALSE(player.start(std::nullopt));
  EXPECT_TRUE(log.contains("player: playing on default output (48000 Hz \u00d7 2, running true)")) << log.text();
  const auto hp = output("hp", "Headphones");
  system->setDefaultOutput(hp);
  runUntilIdle();
  EXPECT_TRUE(log.contains("player: configuration changed on default output, running true")) << log.text();
  EXPECT_EQ(system->ioProcCount(), 1u);
  player.enqueue(std::vector<float>(240, 0.5f));
  advance(50ms);
  EXPECT_FALSE(system->played(hp).empty());
  EXPECT_TRUE(system->played(speakers).empty());
}

TEST_F(DevicePlayerTest, ARejectedDeviceFallsBackToTheDefaultAndANewDefaultRestarts) {
  ASSERT_FALSE(player.start(OutputDevice{999, "gone", "Gone"}));
  EXPECT_TRUE(log.contains("player: could not route to Gone ("));
  const auto hp = output("hp", "Headphones");
  system->setDefaultOutput(hp);
  runUntilIdle();
  EXPECT_TRUE(log.contains("player: configuration changed on Gone, running true")) << log.text();
  player.enqueue(std::vector<float>(240, 0.5f));
  advance(50ms);
  EXPECT_FALSE(system->played(hp).empty());
  player.stop();
  EXPECT_EQ(system->ioProcCount(), 0u);
}

}  // namespace
}  // namespace ondrel
