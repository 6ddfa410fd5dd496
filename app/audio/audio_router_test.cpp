/*
 * Exercises the voice gate and the audio router with blocks of one constant value, so the level a
 * test expects is simply the value it wrote. The gate tests feed their objects directly and pass
 * the time themselves. The router tests share a fixture that pushes 0.1 s buffers and drains the
 * router before anything is asserted, with in-memory streams standing in for recognizers.
 */
#include "app/audio/audio_router.h"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

std::vector<float> level(double seconds, float rms, double rate = 16000) {
  return std::vector<float>(static_cast<size_t>(seconds * rate), rms);  // a constant has RMS = its value
}

// Its tasks finish at once and nothing is sent on its channel, so a test observes only which
// buffers were handed over.
class Collecting : public RecognitionStream {
 public:
  explicit Collecting(AudioFormat f) : format_(f) {}
  AudioFormat format() const override { return format_; }
  void append(PCMBufferPtr b) override { appended.push_back(std::move(b)); }
  platform::runtime::Channel<Recognition::Piece> results() const override { return results_; }
  platform::runtime::Task<void> finalize(double) override { co_return; }
  platform::runtime::Task<void> finish() override { co_return; }
  platform::runtime::Task<void> cancel() override { co_return; }
  std::vector<PCMBufferPtr> appended;
  platform::runtime::Channel<Recognition::Piece> results_;
  AudioFormat format_;
};

TEST(VoiceActivityTest, OnsetAndHoldOfTheFixedGate) {
  VoiceActivity a;
  EXPECT_FALSE(a.feed(level(0.02, 0.05f), 16000, 0, false));
  EXPECT_FALSE(a.speaking);
  a.feed(level(0.2, 0.f), 16000, 0, false);
  EXPECT_TRUE(a.feed(level(0.03, 0.05f), 16000, 0, false));
  EXPECT_TRUE(a.speaking);
  EXPECT_TRUE(a.feed(level(0.1, 0.006f), 16000, 0, false));  // held at 0.005
  EXPECT_TRUE(a.speaking);
  // The 0.006 that held an open gate cannot open a closed one, even over 0.5 s.
  VoiceActivity quiet;
  EXPECT_FALSE(quiet.feed(level(0.5, 0.006f), 16000, 0, false));
}

TEST(VoiceActivityTest, APauseIsRecordedOnlyWithAStream) {
  for (bool pauses : {true, false}) {
    VoiceActivity a;
    a.feed(level(0.3, 0.05f), 16000, 0, pauses);
    // The third argument is the block's start: silence from 0.3 to 0.8 gives a pause of length 0.5
    // ending at 0.8, complete once voice returns.
    a.feed(level(0.5, 0.f), 16000, 0.3, pauses);
    a.feed(level(0.1, 0.05f), 16000, 0.8, pauses);
    if (pauses) {
      EXPECT_NEAR(a.pause.length, 0.5, 0.011);
      EXPECT_NEAR(a.pause.end, 0.8, 0.011);
    } else {
      EXPECT_EQ(a.pause.length, 0);
    }
  }
}

TEST(VoiceGateTest, AdaptiveThresholdSettles) {
  // The expected values fit twice the noise, held between 0.0015 and 0.01: 0.002 gives 0.004,
  // 0.0001 stops at the lower bound and 0.05 at the upper.
  const struct {
    float noise;
    float threshold;
  } cases[] = {{0.002f, 0.004f}, {0.0001f, 0.0015f}, {0.05f, 0.01f}};
  for (const auto& c : cases) {
    VoiceGate g;
    g.adaptive = true;
    EXPECT_FLOAT_EQ(g.threshold(), 0.004f);
    for (int i = 0; i < 30; ++i) g.voiced(c.noise, 0.1);
    EXPECT_FLOAT_EQ(g.threshold(), c.threshold) << c.noise;
  }
}

class AudioRouterTest : public ::testing::Test {
 protected:
  AudioRouter router;
  const AudioFormat mono16 = AudioFormat::float32Mono(16000);
  void pushSeconds(double seconds, float value = 0.05f) {
    // Adding 0.5 rounds to the nearest count, so a product just under a whole number loses no
    // buffer; 3.5 s makes 35 buffers of 1600 samples.
    for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) router.push(PCMBuffer::fromFloats(16000, level(0.1, value)));
    router.drain();
  }
};

TEST_F(AudioRouterTest, AttachReplaysTheNewestRingAudioOfTheSameFormat) {
  auto first = std::make_shared<Collecting>(mono16);
  router.attach(first, 0);
  pushSeconds(10);
  auto second = std::make_shared<Collecting>(mono16);
  router.attach(second, 3);
  // Of the 100 buffers pushed, 3 s of replay is the last 30, and the fed time counts for the new
  // stream alone.
  EXPECT_EQ(second->appended.size(), 30u);
  EXPECT_NEAR(router.fedSeconds(), 3.0, 1e-9);
  EXPECT_EQ(router.snapshot(100).size(), 100u);
  auto other = std::make_shared<Collecting>(AudioFormat::int16Mono(16000));
  router.attach(other, 3);
  EXPECT_TRUE(other->appended.empty());
  EXPECT_TRUE(router.snapshot(100).empty());
}

TEST_F(AudioRouterTest, VoiceCaptureKeepsNinetySecondsAndAnswersRanges) {
  router.setVoiceCapture(true);
  router.attach(std::make_shared<Collecting>(mono16), 0);
  pushSeconds(95);
  // The range spans 90 s, yet 320000 samples are 20 s at 16 kHz: an answer can be shorter than its
  // range.
  const auto all = router.voiceSamples(5.0, 95.0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 320000u);
  EXPECT_EQ(router.voiceSamples(3.0, 4.0), std::nullopt);  // before the kept window
  // An end 0.05 s past the audio is tolerated and yields just the 1 s that exists; 0.2 s past it
  // is refused.
  const auto tail = router.voiceSamples(94.0, 95.05);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 16000u);
  EXPECT_EQ(router.voiceSamples(94.0, 95.2), std::nullopt);
  router.setVoiceCapture(false);
  EXPECT_EQ(router.voiceSamples(94.0, 95.0), std::nullopt);
}

TEST_F(AudioRouterTest, LevelStatsAndReset) {
  router.attach(std::make_shared<Collecting>(mono16), 0);
  pushSeconds(1, 0.2f);
  EXPECT_FLOAT_EQ(router.takeLevel(), 0.2f);
  // Taking the level also clears it.
  EXPECT_EQ(router.takeLevel(), 0.f);
  EXPECT_NEAR(router.stats(0.5).recentVoiced, 0.5, 1e-9);
  EXPECT_NEAR(router.stats(0.5).voicedTotal, 1.0, 1e-9);
  router.setRoomGate(true);
  router.reset();
  EXPECT_FLOAT_EQ(router.gateThreshold(), 0.004f);
  EXPECT_EQ(router.stats(10).voicedTotal, 0);
}

TEST_F(AudioRouterTest, ResetKeepsTheAdaptiveGateAndSetRoomGateClearsIt) {
  router.setRoomGate(true);
  pushSeconds(3.5, 0.001f);
  EXPECT_FLOAT_EQ(router.gateThreshold(), 0.002f);
  router.reset();
  EXPECT_FLOAT_EQ(router.gateThreshold(), 0.002f);
  // Setting the gate again, though it is already on, discards the learned 0.002 and returns to the
  // starting 0.004.
  router.setRoomGate(true);
  EXPECT_FLOAT_EQ(router.gateThreshold(), 0.004f);
  router.setRoomGate(false);
  EXPECT_FLOAT_EQ(router.gateThreshold(), 0.01f);
}

}  // namespace
}  // namespace ondrel
