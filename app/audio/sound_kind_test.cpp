/*
 * Checks SoundKind's verdicts with generated tones, spoken samples and silence: when a verdict
 * exists, that the two peaks are independent, and that both sample types lead to the same result.
 */
#include "app/audio/sound_kind.h"

#include <gtest/gtest.h>

#include "platform/sound/sound_fixtures_test.h"

namespace ondrel {
namespace {

namespace fixtures = platform::sound::fixtures;

TEST(SoundKind, NoSamplesGiveNoVerdict) {
  EXPECT_FALSE(SoundKind::judge(std::span<const float>()));
  EXPECT_FALSE(SoundKind::judge(std::span<const int16_t>()));
}

TEST(SoundKind, SilenceAndShortPiecesStillGetAVerdict) {
  const auto silence = SoundKind::judge(std::vector<float>(8000, 0.0f));  // padded to one second
  ASSERT_TRUE(silence);
  EXPECT_EQ(silence->speech, 0.0);
  EXPECT_EQ(silence->music, 0.0);
  const auto shortTone = SoundKind::judge(fixtures::tone(440, 0.5));
  ASSERT_TRUE(shortTone);
  EXPECT_GT(shortTone->music, 0.5);
}

TEST(SoundKind, EachMaximumComesFromItsOwnWindow) {
  // mkdtemp writes the final name into this array, so it has to be writable.
  char pattern[] = "/tmp/ondrel-sound-kind-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  auto speech = fixtures::speak(pattern, fixtures::speechVoices().front(), 0);
  // The samples are already in memory, so the directory can go before they are used.
  std::filesystem::remove_all(pattern);
  ASSERT_GT(speech.size(), 16000u);
  // A second and a half of tone, then speech: the music peak comes from the tone's windows and the
  // speech peak from the speech's, neither pulled down by the other.
  auto samples = fixtures::tone(440, 1.5);
  samples.insert(samples.end(), speech.begin(), speech.begin() + 32000);
  const auto verdict = SoundKind::judge(samples);
  ASSERT_TRUE(verdict);
  EXPECT_GE(verdict->speech, 0.3);
  EXPECT_GT(verdict->music, 0.5);
  const auto toneOnly = SoundKind::judge(fixtures::tone(440, 1.5));
  ASSERT_TRUE(toneOnly);
  // The control: the tone alone stays below 0.15, so the 0.3 or more above must come from the
  // speech.
  EXPECT_LT(toneOnly->speech, 0.15);
}

TEST(SoundKind, SixteenBitSamplesMapByOneOver32768) {
  std::vector<int16_t> ints(20000);
  std::vector<float> floats(ints.size());
  for (size_t i = 0; i < ints.size(); ++i) {
    // Alternates the two ends of the 16-bit range, where a divisor of 32767 would give different
    // values.
    ints[i] = static_cast<int16_t>(i % 2 ? 32767 : -32768);
    floats[i] = i % 2 ? 32767.0f / 32768.0f : -1.0f;
  }
  EXPECT_EQ(SoundKind::judge(ints), SoundKind::judge(floats));
  auto tone = fixtures::tone(300, 2);
  std::vector<int16_t> toneInts(tone.size());
  std::vector<float> mapped(tone.size());
  for (size_t i = 0; i < tone.size(); ++i) {
    toneInts[i] = static_cast<int16_t>(tone[i] * 32767);
    // Mapped from the truncated integer, not from the original tone, so both calls see identical
    // floats and exact equality can be asked for.
    mapped[i] = toneInts[i] / 32768.0f;
  }
  EXPECT_EQ(SoundKind::judge(toneInts), SoundKind::judge(mapped));
}

}  // namespace
}  // namespace ondrel
