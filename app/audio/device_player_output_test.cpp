#include "app/audio/device_player_output.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/audio/audio_converter.h"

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
  ASSERT_GE(played.size(), 5000u);
  // The resampler rings for a moment at the two edges of the step.
  for (size_t i : {100u, 2400u, 4700u}) EXPECT_NEAR(played[i], 0.25f, 0.005f) << i;
  for (size_t i : {4900u, 4999u}) EXPECT_NEAR(played[i], 0.f, 0.005f) << i;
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
  // Past the resampler's ringing at the start of the piece (10 ms), nothing else plays.
  ASSERT_GT(played.size(), 480u);
  EXPECT_EQ(std::count_if(played.begin() + 480, played.end(), [&](float v) { return std::abs(v - newest) > 1e-4f; }), 0);
  advance(500ms);
  EXPECT_EQ(player.queuedFrames(), 0);
}

// A sweep at the player's rate, and the same sweep as the device rate would hold it exactly.
std::vector<float> sweep(double rate, double seconds) {
  const double f0 = 100, f1 = 8000;  // inside the band both rates carry
  std::vector<float> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
    out[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  return out;
}

// The error against the exact sweep, in dB below the sweep's power, at the lag (whole device frames) that fits
// best near where the sound starts, leaving out the first and last 50 ms.
double distortionDb(const std::vector<float>& played, const std::vector<float>& exact) {
  const size_t edge = 2400;
  const auto onset = static_cast<size_t>(
      std::find_if(played.begin(), played.end(), [](float v) { return std::abs(v) > 0.01f; }) - played.begin());
  double best = 1;
  for (size_t lag = onset > 64 ? onset - 64 : 0; lag <= onset + 64 && lag + exact.size() <= played.size(); ++lag) {
    double error = 0, power = 0;
    for (size_t i = edge; i + edge < exact.size(); ++i) {
      const double d = played[lag + i] - exact[i];
      error += d * d;
      power += static_cast<double>(exact[i]) * exact[i];
    }
    best = std::min(best, error / power);
  }
  return 10 * std::log10(best);
}

TEST_F(DevicePlayerTest, ASweepPlaysAtTheDeviceRateWithNoMoreDistortionThanTheConverterItself) {
  const double seconds = 1.0;
  const auto source = sweep(24000, seconds);
  const auto exact = sweep(48000, seconds);
  // The converter's own figure: the whole sweep through it in one go, then silence for its tail.
  auto converter = platform::audio::AudioConverter::create(AudioFormat::float32Mono(24000), AudioFormat::float32Mono(48000));
  ASSERT_TRUE(converter);
  auto in = PCMBuffer::fromFloats(24000, source);
  auto silence = PCMBuffer::fromFloats(24000, std::vector<float>(4800, 0.f));
  auto out = PCMBuffer::make(AudioFormat::float32Mono(48000), 60000);
  converter->convert(*in, *out);
  converter->convert(*silence, *out);
  const float* samples = out->floatChannelData(0);
  const double reference = distortionDb(std::vector<float>(samples, samples + out->frameLength()), exact);
  ASSERT_LT(reference, -60) << "the converter itself";

  ASSERT_FALSE(player.start(std::nullopt));
  // In pieces as speech arrives, with the device pulling meanwhile.
  for (size_t at = 0; at < source.size(); at += 2400) {
    player.enqueue(std::vector<float>(source.begin() + at, source.begin() + std::min(source.size(), at + 2400)));
    advance(50ms);
  }
  advance(500ms);
  const double measured = distortionDb(system->played(speakers), exact);
  EXPECT_LT(measured, reference + 3) << "converter " << reference << " dB";
}

TEST_F(DevicePlayerTest, TheIOProcRunsBesideTheMainThreadWithoutSharedState) {
  // The device pulls on a thread of its own (as the desktop backend does) while the main thread schedules,
  // drops and restarts; run under ThreadSanitizer this shows any state the two share unguarded.
  ASSERT_FALSE(player.start(std::nullopt));
  pump.cancel();
  std::atomic<bool> done{false};
  std::thread device([&] {
    while (!done) system->pump(480);
  });
  for (int k = 0; k < 200; ++k) {
    player.enqueue(std::vector<float>(240, 0.1f));
    if (k % 50 == 49) {
      player.stop();
      ASSERT_FALSE(player.start(std::nullopt));
    }
  }
  done = true;
  device.join();
  player.stop();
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
