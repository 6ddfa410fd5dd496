/*
 * Compares the filterbank with the slow reference on speech, tones and noise, then checks frame
 * counts, silence, the ends of the mel range and use from several threads. The inputs are
 * generated with fixed parameters and seeds, apart from one recorded voice, so a failure can be
 * repeated. Most comparisons go through expectMatchesReference, which undoes the logarithm before
 * comparing.
 */
#include "app/speakers/fbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "app/speakers/fbank_reference.h"
#include "app/speakers/voiceprints.h"
#include "app/speakers/speakers_test_support.h"

namespace ondrel {
namespace {

std::vector<float> tone(double hz, size_t n, double amplitude = 0.3) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / 16000));
  return s;
}

std::vector<float> clampedNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> s(n);
  for (auto& v : s) v = std::clamp(d(rng), -1.0f, 1.0f);
  return s;
}

std::vector<float> speech() {
  auto s = Voiceprints::samples(speakers_test::testData("kdl-0.flac"));
  // A file that cannot be decoded yields an empty vector, which the length assertion in the test
  // then reports.
  return s.value_or(std::vector<float>{});
}

// Single-precision arithmetic leaves rounding noise of about 1e-6 of a frame's largest power in every
// bin, so a bin is compared relative to itself plus that floor.
void expectMatchesReference(const std::vector<float>& samples) {
  const auto got = Fbank::compute(samples);
  const auto ref = fbank_reference::energies(samples);
  ASSERT_EQ(got.size(), ref.size());
  for (size_t f = 0; f < ref.size() / 80; ++f) {
    const double loudest = *std::max_element(ref.begin() + std::ptrdiff_t(f * 80), ref.begin() + std::ptrdiff_t(f * 80 + 80));
    for (size_t i = 0; i < 80; ++i) {
      const double e = ref[f * 80 + i];
      const float out = got[f * 80 + i];
      // Energies at or below the epsilon must give the floor exactly, as compute() takes the
      // logarithm only above it.
      if (e <= 1.1920929e-7) {
        EXPECT_EQ(out, Fbank::floorLog) << "frame " << f << " bin " << i;
        continue;
      }
      // With an energy of 1 beside a loudest bin of 1e6, the allowed error is 0.0001 + 1, nearly
      // all of it from the floor.
      const double tolerance = 1e-4 * e + 1e-6 * loudest;
      ASSERT_NEAR(std::exp(double(out)), e, tolerance) << "frame " << f << " bin " << i;
    }
  }
}

TEST(Fbank, MatchesADirectDoublePrecisionEvaluation) {
  auto voice = speech();
  ASSERT_GT(voice.size(), 16000u);
  // One second gives 98 frames, which keeps the direct transform affordable.
  voice.resize(16000);
  std::vector<float> mix = tone(440, 8000);
  auto n = clampedNoise(8000, 3);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = 0.5f * mix[i] + n[i];
  const std::vector<std::vector<float>> inputs = {voice, tone(1000, 4000), tone(7990, 4000), clampedNoise(4000, 1), mix};
  for (size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE(k);
    expectMatchesReference(inputs[k]);
  }
}

TEST(Fbank, FrameCountFollowsTheHop) {
  // The pairs sit on both sides of the boundaries: 399 and 400 for the first frame, 559 and 560
  // for the second.
  for (auto [n, frames] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}}) {
    auto out = Fbank::compute(clampedNoise(n, 7));
    EXPECT_EQ(out.size(), frames * 80) << n;
    if (frames) expectMatchesReference(clampedNoise(n, 7));
  }
}

TEST(Fbank, SilenceAndDirectCurrentGiveTheFloorEverywhere) {
  // These levels and their sums over 400 samples are exact in single precision, so removing the
  // mean leaves true zeros and the floor can be compared for equality.
  for (float level : {0.0f, 0.25f, -1.0f}) {
    auto out = Fbank::compute(std::vector<float>(4000, level));
    ASSERT_EQ(out.size(), 23u * 80);
    for (float v : out) ASSERT_EQ(v, -15.942384719848633f) << level;
  }
}

TEST(Fbank, EdgesOfTheMelRange) {
  const auto& banks = Fbank::melBanks();
  // Nothing below 20 Hz (bin 0 is 0 Hz) and nothing at 8 kHz (bin 256) reaches any filter.
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(banks[size_t(i) * 257], 0.0f);
    EXPECT_EQ(banks[size_t(i) * 257 + 256], 0.0f);
  }
  // A tone at exactly 8 kHz leaves the top filter with only its leakage into lower bins.
  auto top = Fbank::compute(tone(8000, 4000, 0.5));
  auto lower = Fbank::compute(tone(7000, 4000, 0.5));
  // A gap of 5 in natural logarithms is a factor of about 148 in energy.
  EXPECT_LT(top[79], lower[79] - 5);
}

TEST(Fbank, SameOutputOnEveryThread) {
  auto input = clampedNoise(32000, 11);
  // Computed before the threads start, so the tables and the transform already exist and the
  // threads exercise shared reading, not the first setup.
  const auto expected = Fbank::compute(input);
  // Sized up front: each thread writes through a reference to its own element, which must not
  // move.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &input] { r = Fbank::compute(input); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace ondrel
