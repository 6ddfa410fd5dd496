#include "platform/audio/tap_mix.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ondrel::platform::audio {
namespace {

constexpr uint32_t kBlock = 480;  // 10 ms at 48 kHz

// A ramp that never repeats within the test, left and right told apart by sign.
std::vector<float> stereoRamp(size_t from, size_t frames) {
  std::vector<float> out;
  for (size_t i = from; i < from + frames; ++i) {
    out.push_back(static_cast<float>(i + 1) / 1e6f);
    out.push_back(-static_cast<float>(i + 1) / 1e6f);
  }
  return out;
}

TEST(TapMixTest, AMixerHeldUpForTwoSecondsCatchesUpWithoutLosingTheHeadOfTheSpeech) {
  TapMix mix(kBlock, kBlock * 2, 48000 * 5);
  // The server keeps delivering 10 ms fragments while the mixer thread does not run at all.
  constexpr size_t kHeldBlocks = 200;
  for (size_t b = 0; b < kHeldBlocks; ++b) {
    const auto fragment = stereoRamp(b * kBlock, kBlock);
    mix.write(7, fragment.data(), kBlock);
  }
  // It wakes and mixes every block the clock owes, then trims as it does after each round.
  std::vector<float> heard, left, right;
  for (size_t b = 0; b < kHeldBlocks; ++b) {
    mix.mix(left, right);
    heard.insert(heard.end(), left.begin(), left.end());
    ASSERT_FLOAT_EQ(right[0], -left[0]);
  }
  mix.trimBacklog();
  ASSERT_EQ(heard.size(), kHeldBlocks * kBlock);
  for (size_t i = 0; i < heard.size(); ++i) ASSERT_FLOAT_EQ(heard[i], static_cast<float>(i + 1) / 1e6f) << i;
}

TEST(TapMixTest, ALegThatStaysAheadOfTheClockIsCutToItsReserve) {
  TapMix mix(kBlock, kBlock * 2, 48000 * 5);
  const auto burst = stereoRamp(0, kBlock * 10);
  mix.write(1, burst.data(), kBlock * 10);
  std::vector<float> left, right;
  mix.mix(left, right);  // one block due: nine stay, more than twice the reserve of two
  EXPECT_FLOAT_EQ(left[0], 1e-6f);
  mix.trimBacklog();
  mix.mix(left, right);
  // Two blocks were kept, the newest: the next block is the ninth of the burst.
  EXPECT_FLOAT_EQ(left[0], static_cast<float>(8 * kBlock + 1) / 1e6f);
  mix.mix(left, right);
  mix.mix(left, right);
  EXPECT_FLOAT_EQ(left[0], 0.f) << "the burst is used up";
}

TEST(TapMixTest, LegsAreSummedAndALegHeldPastItsCapLosesItsOldestFrames) {
  TapMix mix(kBlock, kBlock * 2, kBlock * 3);
  const auto a = stereoRamp(0, kBlock * 5), b = stereoRamp(0, kBlock * 2);
  mix.write(1, a.data(), kBlock * 5);  // over the cap of three blocks: the first two go
  mix.write(2, b.data(), kBlock * 2);
  std::vector<float> left, right;
  mix.mix(left, right);
  EXPECT_FLOAT_EQ(left[0], static_cast<float>(2 * kBlock + 1) / 1e6f + 1e-6f);
  mix.keepOnly([](uint32_t leg) { return leg == 2; });
  mix.mix(left, right);
  EXPECT_FLOAT_EQ(left[0], static_cast<float>(kBlock + 1) / 1e6f);
}

}  // namespace
}  // namespace ondrel::platform::audio
