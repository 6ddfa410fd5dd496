#include "app/audio/echo_gate.h"

#include <gtest/gtest.h>

#include "app/audio/audio_test_support.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

class EchoGateTest : public ::testing::Test {
 protected:
  ondrel::testing::ScopedTempDirs dirs;
  audio_test::CapturedLog log{dirs.tmp() / "debug.log"};
  EchoGate gate;

  // 3 s of room level while loud (each 0.1 s right after a loud moment) and 3 s in quiet.
  void measure(float during, float quiet, double start) {
    double t = start;
    for (int i = 0; i < 30; ++i, t += 0.1) {
      gate.hold(t);
      gate.roomLevel(during, 0.1, t + 0.05);
    }
    t += 2;
    for (int i = 0; i < 30; ++i, t += 0.1) gate.roomLevel(quiet, 0.1, t);
  }
};

TEST_F(EchoGateTest, RatioDecidesWithHysteresis) {
  measure(0.02f, 0.005f, 100);
  EXPECT_TRUE(gate.echo());
  EXPECT_FALSE(log.contains("room echo: speakers"));
  gate.reset();
  measure(0.008f, 0.005f, 200);
  EXPECT_FALSE(gate.echo());
  EXPECT_TRUE(log.contains("room echo: none (\u00d71.6)")) << log.text();
  EXPECT_EQ(gate.until(), 0);
  measure(0.0125f, 0.005f, 300);  // 2.5: between the thresholds
  EXPECT_FALSE(gate.echo());
}

TEST_F(EchoGateTest, AQuietFloorOfZeroCountsAsTwoTenThousandths) {
  gate.reset();
  measure(0.0005f, 0.f, 100);  // 2.5 over the floor: unchanged
  EXPECT_TRUE(gate.echo());
  measure(0.0003f, 0.f, 200);  // 1.5: none
  EXPECT_FALSE(gate.echo());
}

TEST_F(EchoGateTest, PlayedShareAndHold) {
  for (double t = 10; t <= 11.01; t += 0.1) gate.hold(t);
  EXPECT_DOUBLE_EQ(gate.playedShare(10, 11), 1.0);
  EXPECT_NEAR(gate.until(), 11.4, 1e-6);
  gate.setForced(false);
  EXPECT_EQ(gate.playedShare(10, 11), 0);
  EXPECT_EQ(gate.playedShare(11, 10), 0);
  gate.reset();
  EXPECT_TRUE(log.contains("room echo: measuring again"));
}

TEST_F(EchoGateTest, MusicDoesNotHoldTheRoomAndWordsExtendTheHold) {
  // Loud for 5 s without words: music, so the room is no longer silenced by each loud moment.
  for (double t = 100; t <= 105.001; t += 0.1) gate.hold(t);
  EXPECT_TRUE(gate.playingMusic(105.1));
  const double held = gate.until();
  EXPECT_LT(held, 105.4);
  gate.hold(105.2);
  EXPECT_EQ(gate.until(), held);
  // Words heard right after a loud moment hold the room until 0.4 s past it.
  gate.heardWords(105.3);
  EXPECT_FALSE(gate.playingMusic(105.3));
  EXPECT_NEAR(gate.until(), 105.6, 1e-9);
  // A pause of more than 1.5 s starts a new stretch: holding again.
  gate.hold(110);
  EXPECT_FALSE(gate.playingMusic(110));
  EXPECT_NEAR(gate.until(), 110.4, 1e-9);
}

TEST(RoomMicLossTest, Texts) {
  EXPECT_EQ(RoomMicLoss::detail("USB Mic", false, false), "已改用 USB Mic");
  EXPECT_EQ(RoomMicLoss::detail("MacBook", true, false), "已改用电脑自带的麦克风");
  EXPECT_EQ(RoomMicLoss::detail(std::nullopt, false, true), "只听电脑了");
  EXPECT_EQ(RoomMicLoss::detail(std::nullopt, false, false), "没有别的麦克风，已暂停");
}

}  // namespace
}  // namespace ondrel
