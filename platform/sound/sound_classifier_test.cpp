/*
 * Checks the classifier from both sides: synthesized speech must reach 0.3 in at least one window,
 * while tones, music, noise and silence must stay under 0.15 in all of theirs. Both groups run
 * their samples through classifier() and compare the best speech score that maxOf() finds. The
 * remaining tests pin down the window grid, a piece that changes from tone to speech, and the
 * limits on a request. The speech tests need the espeak-ng command, since an empty recording fails
 * them.
 */
#include "platform/sound/sound_classifier.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sound/sound_features.h"
#include "platform/sound/sound_fixtures_test.h"

namespace ondrel::platform::sound {
namespace {

namespace fs = std::filesystem;

// Keeps one temporary folder for the whole suite: created before its first test, shared through
// the static folder_ and removed after its last.
class SoundFixtureFolder : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // picked.
    char pattern[] = "/tmp/ondrel-sound-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = pattern;
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }
  static fs::path folder_;
};
fs::path SoundFixtureFolder::folder_;

// The best score over the windows, 0 when there are none. A lower bound on it asks for one good
// window; an upper bound holds for each window.
double maxOf(const std::vector<ClassificationResult>& results, const char* label) {
  double best = 0;
  for (const auto& r : results) best = std::max(best, r.confidence(label));
  return best;
}

std::unique_ptr<SoundClassifier> classifier() { return SoundClassifier::create({1.0, 0.5}); }

struct SpeechCase {
  const char* name;
  float gain;
  std::vector<float> (*background)();  // mixed under the speech, repeated; nullptr for none
};

using SpeechRecall = SoundFixtureFolder;

// The callers drop a piece whose speech score stays below 0.3, so no speech fixture may fall under it. One
// test for every level, so the speech is synthesized once.
TEST_F(SpeechRecall, EverySpeechFixtureScoresAtLeastThePassMark) {
  // The gains lower the level by about 30 dB for 0.03 and 42 dB for 0.008, which takes the speech
  // towards the classifier's silence limits.
  const SpeechCase cases[] = {
      {"Plain", 1.0f, nullptr},
      {"Quiet", 0.03f, nullptr},
      {"Whisper", 0.008f, nullptr},
      {"OverNoise", 1.0f, [] { return fixtures::whiteNoise(10, 0.01); }},
      {"OverHum", 1.0f, [] { return fixtures::tone(100, 1, 0.02); }},
      {"OverMusic", 1.0f, [] {
         auto m = fixtures::melody(8, 0.5, false);
         for (auto& v : m) v *= 0.1f;
         return m;
       }},
  };
  const auto voices = fixtures::speechVoices();
  std::vector<std::vector<float>> speeches;
  for (size_t v = 0; v < voices.size(); ++v) {
    speeches.push_back(fixtures::speak(folder_, voices[v], static_cast<int>(v)));
    // More than one second, so that at least one window fits. A failed espeak-ng run returns no
    // samples and stops the test here.
    ASSERT_GT(speeches.back().size(), 16000u) << voices[v].voice;
  }
  for (const SpeechCase& c : cases) {
    // No background becomes a single zero sample, so the modulo below never divides by zero.
    const auto background = c.background ? c.background() : std::vector<float>(1, 0.0f);
    for (size_t v = 0; v < voices.size(); ++v) {
      // A fresh copy for each case; otherwise the gains and backgrounds would pile up from case to
      // case.
      auto samples = speeches[v];
      // The background wraps around when it is shorter than the speech. The one-second 100 Hz hum
      // holds exactly 100 periods, so it repeats without a click.
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = samples[i] * c.gain + background[i % background.size()];
      const double speech = maxOf(classifier()->analyze(samples), "speech");
      EXPECT_GE(speech, 0.3) << c.name << ", " << voices[v].voice << ": " << voices[v].text;
    }
  }
}

struct NonSpeechCase {
  const char* name;
  std::vector<float> (*make)();
  const char* expectedLabel;  // the label that should win, or nullptr
  // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
  // the struct.
  friend void PrintTo(const NonSpeechCase& c, std::ostream* os) { *os << c.name; }
};

class NonSpeech : public testing::TestWithParam<NonSpeechCase> {};

TEST_P(NonSpeech, ScoresLowForSpeech) {
  const NonSpeechCase& c = GetParam();
  const auto results = classifier()->analyze(c.make());
  ASSERT_FALSE(results.empty());
  // Half of the 0.3 pass mark, which keeps a margin between the two groups.
  EXPECT_LT(maxOf(results, "speech"), 0.15);
  if (c.expectedLabel) {
    // The labels are sorted by confidence, so front() is the winner, and it has to win in each
    // window.
    for (const auto& r : results) EXPECT_EQ(r.classifications.front().identifier, c.expectedLabel) << r.start;
  }
}

// NearSilence, at about -70 dB, also lies above the -80 dB cut, so its silence comes from the rule
// for faint windows. The last argument builds the test names, which GoogleTest requires to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, NonSpeech,
    testing::Values(
        NonSpeechCase{"Tone", [] { return fixtures::tone(440, 3); }, "music"},
        NonSpeechCase{"HighTone", [] { return fixtures::tone(3000, 3, 0.2); }, nullptr},
        NonSpeechCase{"Chord", [] { return fixtures::chord(3); }, "music"},
        NonSpeechCase{"FastMelody", [] { return fixtures::melody(4, 0.15, false); }, "music"},
        NonSpeechCase{"Melody", [] { return fixtures::melody(4, 0.25, false); }, "music"},
        NonSpeechCase{"PianoNotes", [] { return fixtures::melody(4, 0.5, true); }, "music"},
        NonSpeechCase{"WhiteNoise", [] { return fixtures::whiteNoise(3, 0.1); }, "noise"},
        NonSpeechCase{"PinkNoise", [] { return fixtures::pinkNoise(3, 0.2); }, "noise"},
        NonSpeechCase{"Silence", [] { return std::vector<float>(48000, 0.0f); }, "silence"},
        NonSpeechCase{"NearSilence", [] { return fixtures::whiteNoise(3, 0.0003); }, "silence"},
        // Between -80 and -62 dB only speech is heard: a room's floor and a faint hum stay silence.
        NonSpeechCase{"FaintRoomNoise", [] { return fixtures::pinkNoise(3, 0.0008); }, "silence"},
        NonSpeechCase{"FaintHum", [] { return fixtures::tone(100, 3, 0.0006); }, "silence"},
        NonSpeechCase{"FaintMelody", [] {
          auto m = fixtures::melody(4, 0.25, false);
          for (auto& v : m) v *= 0.002f;
          return m;
        }, "silence"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoundClassifier, WindowsAreOneSecondEveryHalfSecond) {
  auto c = classifier();
  const auto results = c->analyze(std::vector<float>(48000, 0.0f));
  // Windows start at 0, 8000, 16000, 24000 and 32000; the last one ends exactly at sample 48000.
  ASSERT_EQ(results.size(), 5u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_DOUBLE_EQ(results[i].start, 0.5 * static_cast<double>(i));
    EXPECT_DOUBLE_EQ(results[i].duration, 1.0);
  }
  EXPECT_TRUE(c->analyze(std::vector<float>(15999, 0.0f)).empty());
  EXPECT_EQ(c->analyze(std::vector<float>(16000, 0.0f)).size(), 1u);
}

TEST(SoundClassifier, SpeechAfterMusicRaisesOnlyTheLaterWindows) {
  auto samples = fixtures::tone(440, 2);
  const auto voice = fixtures::speechVoices().front();
  char pattern[] = "/tmp/ondrel-sound-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  auto speech = fixtures::speak(pattern, voice, 0);
  // speak() has already read the samples into memory, so the folder can go before they are used.
  fs::remove_all(pattern);
  samples.insert(samples.end(), speech.begin(), speech.end());
  const auto results = classifier()->analyze(samples);
  // Windows 0 and 1 cover 0 to 1 s and 0.5 to 1.5 s, wholly inside the two seconds of tone.
  EXPECT_LT(results.at(0).confidence("speech"), 0.15);
  EXPECT_LT(results.at(1).confidence("speech"), 0.15);
  EXPECT_GE(maxOf(results, "speech"), 0.3);
}

TEST(SoundClassifier, RejectsUnusableRequests) {
  std::string error;
  EXPECT_FALSE(SoundClassifier::create({0.0, 0.5}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(SoundClassifier::create({1.0, 1.0}, &error));
  EXPECT_FALSE(SoundClassifier::create({1.0, -0.1}, &error));
  // An overlap of 0 is the inclusive lower limit. Only the pointer is checked, as a successful
  // create() leaves the earlier error text in place.
  EXPECT_TRUE(SoundClassifier::create({1.0, 0.0}, &error));
}

}  // namespace
}  // namespace ondrel::platform::sound
