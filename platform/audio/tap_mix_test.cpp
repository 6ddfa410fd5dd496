#include "platform/audio/tap_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

// A leg that gets a burst at once (a stream's start, or the server's backlog after a stall) while the mixer
// keeps time: its quiet blocks go, oldest first, down to the reserve; its sound all plays, in order.
struct BurstCase {
  const char* blocks;  // L: loud, Q: quiet (under the quiet peak), delivered at once
  std::vector<int> played;  // the blocks heard after the first, in order
};
void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.blocks; }

class TapMixBurstTest : public ::testing::TestWithParam<BurstCase> {};

TEST_P(TapMixBurstTest, OnlyQuietBlocksAreDroppedToCatchUp) {
  const std::string blocks = GetParam().blocks;
  constexpr float kStep = 1e-7f;  // each frame its own value; a quiet block stays under 5e-4
  std::vector<float> burst;
  for (size_t b = 0; b < blocks.size(); ++b)
    for (size_t i = 0; i < kBlock; ++i) {
      const float v = (blocks[b] == 'L' ? 0.1f : 0.f) + static_cast<float>(b * kBlock + i) * kStep;
      burst.push_back(v);
      burst.push_back(-v);
    }
  TapMix mix(kBlock, kBlock * 2, 48000 * 5);
  mix.write(1, burst.data(), blocks.size() * kBlock);
  std::vector<float> left, right;
  mix.mix(left, right);  // the one block due
  mix.trimBacklog();
  std::vector<int> played;
  for (size_t n = 0; n < blocks.size(); ++n) {
    mix.mix(left, right);
    const float first = left[0] >= 0.05f ? left[0] - 0.1f : left[0];
    if (left[0] == 0.f && right[0] == 0.f) break;
    const int block = static_cast<int>(std::lround(first / kStep)) / static_cast<int>(kBlock);
    played.push_back(block);
    // A block plays whole: its last frame follows its first.
    EXPECT_NEAR(left[kBlock - 1] - left[0], static_cast<float>(kBlock - 1) * kStep, 1e-6f) << "block " << block;
  }
  EXPECT_EQ(played, GetParam().played);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, TapMixBurstTest,
    ::testing::Values(BurstCase{"LLLLLLLLLL", {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // speech is never cut
                      BurstCase{"QQQQQQLLLL", {6, 7, 8, 9}},                 // the quiet head goes
                      BurstCase{"LLLQQQQLLL", {1, 2, 7, 8, 9}},              // the pause goes, the words stay
                      BurstCase{"QQQQQQQQQQ", {8, 9}},                       // down to the reserve, no further
                      BurstCase{"QQQQQQQQQL", {8, 9}}));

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
