#include "app/audio/room_mic.h"

#include "app/audio/sim_system_fixture_test.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using audio_test::SimSystemTest;

class RoomMicTest : public SimSystemTest {
 protected:
  uint32_t stereo = system->addDevice({"st", "Stereo Mic", 2, 0, 48000});
  platform::runtime::Timer pump = system->runOnClock(100ms, loop());
  RoomMicTest() { system->setDefaultInput(stereo); }
};

TEST_F(RoomMicTest, DeliversTheAverageOfAllChannelsAndZerosWhileMuted) {
  system->setInputSignal(stereo, [](uint64_t, uint32_t c) { return c == 0 ? 0.2f : 0.4f; });
  RoomMic mic(std::nullopt);
  std::vector<PCMBufferPtr> got;
  mic.onAudio = [&](PCMBufferPtr b) { got.push_back(std::move(b)); };
  ASSERT_EQ(mic.start(), std::nullopt);
  advance(100ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0]->floatChannelData(0)[7], 0.3f);
  mic.setMuted(true);
  advance(100ms);
  EXPECT_EQ(got.back()->floatChannelData(0)[7], 0.f);
  mic.stop();
}

TEST_F(RoomMicTest, PersistentSilenceRestartsOnceThenReportsSilent) {
  RoomMic mic(OutputDevice{stereo, "st", "Stereo Mic"});
  int silent = 0;
  mic.onSilent = [&] { ++silent; };
  ASSERT_EQ(mic.start(), std::nullopt);
  advance(5200ms);
  EXPECT_TRUE(log.contains("room mic: silent since it started, restarting")) << log.text();
  EXPECT_EQ(silent, 0);
  advance(5200ms);
  EXPECT_TRUE(log.contains("room mic: still silent after opening it again"));
  EXPECT_EQ(silent, 1);
}

TEST_F(RoomMicTest, NoInputDeviceIsAnError) {
  system->removeDevice(stereo);
  RoomMic mic(std::nullopt);
  const auto error = mic.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -1);
  EXPECT_EQ(error->message, "没有可用的麦克风");
}

}  // namespace
}  // namespace ondrel
