/*
 * Drives the echo canceller with synthetic signals in a fixed sequence of calls and judges the
 * output by its mean energy, its length or its finiteness. Noise with a halved copy as the
 * microphone signal checks that an echo is removed, and a sine against a silent far end checks
 * that near sound survives. The canceller adapts over time, so the energy tests compare only the
 * last 100 blocks. Seeded generators give each run the same noise engine sequence.
 */
#include "platform/audio/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace ondrel::platform::audio {
namespace {

// Mean square per sample, so runs of different length compare fairly. An empty span gives 0, since
// the divisor is at least 1.
double energy(std::span<const float> s) {
  double e = 0;
  for (float v : s) e += static_cast<double>(v) * v;
  return e / std::max<size_t>(1, s.size());
}

TEST(EchoCancellerTest, RemovesWhatTheSpeakersPlayedFromTheMicrophone) {
  EchoCanceller canceller(16000);
  ASSERT_TRUE(canceller.isValid());
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.f, 0.1f);
  std::vector<float> lastIn, lastOut;
  for (int block = 0; block < 800; ++block) {  // 8 s in 10 ms blocks
    std::vector<float> far(160);
    for (auto& v : far) v = noise(random);
    std::vector<float> near(far.size());
    for (size_t i = 0; i < far.size(); ++i) near[i] = 0.5f * far[i];  // the room carries the speakers back
    auto out = canceller.process(near, far);
    ASSERT_EQ(out.size(), 160u);
    // The first 7 s are left out, as the filter is still learning the echo path then.
    if (block >= 700) {
      lastIn.insert(lastIn.end(), near.begin(), near.end());
      lastOut.insert(lastOut.end(), out.begin(), out.end());
    }
  }
  // A quarter of the energy is half the amplitude, about 6 dB of reduction.
  EXPECT_LT(energy(lastOut), 0.25 * energy(lastIn));
}

TEST(EchoCancellerTest, LetsTheNearEndThroughWhenNothingPlays) {
  EchoCanceller canceller(16000);
  std::vector<float> in, out;
  for (int block = 0; block < 300; ++block) {
    std::vector<float> near(160), far(160, 0.f);
    for (size_t i = 0; i < near.size(); ++i) near[i] = 0.2f * static_cast<float>(std::sin((block * 160 + i) * 2 * 3.14159265 * 300 / 16000));
    auto processed = canceller.process(near, far);
    if (block >= 200) {
      in.insert(in.end(), near.begin(), near.end());
      out.insert(out.end(), processed.begin(), processed.end());
    }
  }
  EXPECT_GT(energy(out), 0.5 * energy(in));
}

// Two calls of 100 samples make 200: the first is short of a 160-sample frame and returns nothing,
// the second returns one frame and leaves 40 waiting.
TEST(EchoCancellerTest, KeepsARemainderForTheNextCall) {
  EchoCanceller canceller(16000);
  std::vector<float> near(100, 0.f), far(100, 0.f);
  EXPECT_TRUE(canceller.process(near, far).empty());
  EXPECT_EQ(canceller.process(near, far).size(), 160u);
}

// A sample that is not a number (a broken device, a bad conversion) must not leave the canceller answering
// nothing but NaN for the rest of the meeting.
TEST(EchoCancellerTest, ANonNumberSampleSpoilsNoMoreThanItsOwnFrame) {
  EchoCanceller canceller(16000);
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.f, 0.1f);
  std::vector<float> out;
  for (int block = 0; block < 300; ++block) {
    std::vector<float> far(160), near(160);
    for (size_t i = 0; i < far.size(); ++i) near[i] = 0.5f * (far[i] = noise(random)) + 0.05f * noise(random);
    if (block == 100) near[17] = std::numeric_limits<float>::quiet_NaN();
    // An infinite sample on the far side reaches the canceller by its other input, the reverse
    // stream.
    if (block == 150) far[3] = std::numeric_limits<float>::infinity();
    auto processed = canceller.process(near, far);
    // Blocks 151 to 299 are collected, 149 in all, after both bad samples went in.
    if (block > 150) out.insert(out.end(), processed.begin(), processed.end());
  }
  ASSERT_EQ(out.size(), 149u * 160u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
}

}  // namespace
}  // namespace ondrel::platform::audio
