/*
 * Checks the signal summary, the level bars and the judge reply reader against tables of worked
 * cases. The samples are mostly constant levels, whose root mean square equals the level, so the
 * expected values can be worked out by hand. The limits are tested from both sides, along with
 * empty, odd-sized and malformed input.
 */
#include "app/speaktest/speak_score_signal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ondrel {
namespace {

using SpeakScore::Judgement;

std::vector<float> quietThenTone(size_t quiet, size_t tone, float level) {
  std::vector<float> s(quiet, 0.0f);
  s.insert(s.end(), tone, level);
  return s;
}

TEST(SpeakScoreSignal, Windows) {
  std::vector<float> fullScale(480, 0.0f);
  // One full-scale sample among 480 gives a root mean square of about 0.046, well above the
  // threshold, so a single click makes its window active.
  fullScale[10] = 1.0f;
  std::vector<float> clipped201(48000, 0.0f), clipped200(48000, 0.0f);
  // Alternates between exactly 0.999 and -1, covering the inclusive limit and negative samples.
  // With one every 10 samples the last is at 2000, in the fifth window of 480, hence 0.05 active.
  for (int i = 0; i < 201; ++i) clipped201[i * 10] = (i % 2) ? 0.999f : -1.0f;
  for (int i = 0; i < 200; ++i) clipped200[i * 10] = 0.9995f;
  const struct {
    const char* name;
    std::vector<float> samples;
    double rate;
    SpeakScore::Signal expected;
  } cases[] = {
      {"empty", {}, 48000, {0, true, -120, 0, 0}},
      {"all zero", std::vector<float>(4800, 0.0f), 48000, {0, true, -120, 0, 0}},
      // 0.1 s of quiet, then 0.25 s at 0.1: 25 windows of 480, onset at 0.1 s, peak −20 dB.
      {"quiet then tone", quietThenTone(4800, 12000, 0.1f), 48000, {0.1, false, -20, 0, 0.25}},
      {"just under the threshold", std::vector<float>(960, 0.0029f), 48000, {0, true, 20 * std::log10(0.0029f), 0, 0}},
      // A rate that does not divide: 44100 / 100 = 441 samples a window; 1000 samples give 3 windows,
      // the last one of 118 samples.
      {"uneven rate", std::vector<float>(1000, 0.5f), 44100, {0, false, 20 * std::log10(0.5), 0, 0.03}},
      // A rate below 200 makes windows of one sample.
      {"one-sample windows", {0.0f, 0.0f, 0.5f}, 150, {2.0 / 150, false, 20 * std::log10(0.5), 0, 0.01}},
      {"full scale", fullScale, 48000, {0, false, 0, 1, 0.01}},
      {"201 clipped", clipped201, 48000, {0, false, 0, 201, 0.05}},
      {"200 clipped", clipped200, 48000, {0, false, 20 * std::log10(0.9995f), 200, 0.05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold of 0.003 lies just above the 0.0029 case.
    const auto s = SpeakScore::signal(c.samples, c.rate, 0.003);
    EXPECT_NEAR(s.onset, c.expected.onset, 1e-9);
    EXPECT_EQ(s.silent, c.expected.silent);
    // Wider than the other tolerances because the samples are floats, and 0.1f is not exactly 0.1.
    EXPECT_NEAR(s.peakDB, c.expected.peakDB, 1e-4);
    EXPECT_EQ(s.clipped, c.expected.clipped);
    EXPECT_NEAR(s.active, c.expected.active, 1e-9);
  }
}

TEST(SpeakScoreSignal, Bars) {
  std::vector<float> thousand(1000, 0.1f);
  thousand[999] = 0.9f;  // among the 48 samples after 56 × 17
  thousand[16] = 0.5f;   // the end of the first bar
  // Bars of 17 samples: the first covers 0 to 16 and takes in the 0.5, giving 0.7. The last ends
  // at 951, so the 0.9 at 999 doesn't show.
  const auto bars = SpeakScore::bars(thousand, 56);
  ASSERT_EQ(bars.size(), 56u);
  EXPECT_FLOAT_EQ(bars[0], 0.7f);
  EXPECT_FLOAT_EQ(bars[1], 0.14f);
  EXPECT_FLOAT_EQ(bars[55], 0.14f);

  // Negative samples count by magnitude, and with fewer samples than bars each sample gets its
  // own.
  const auto thirty = SpeakScore::bars(std::vector<float>(30, -0.9f), 56);
  ASSERT_EQ(thirty.size(), 30u);
  EXPECT_FLOAT_EQ(thirty[29], 1.0f);  // 1.26 capped

  EXPECT_TRUE(SpeakScore::bars({}, 56).empty());
  EXPECT_TRUE(SpeakScore::bars(thousand, 0).empty());
  // A negative count must be refused before it is turned into an unsigned size, where it would be
  // huge.
  EXPECT_TRUE(SpeakScore::bars(thousand, -3).empty());
  EXPECT_EQ(SpeakScore::bars(std::vector<float>(56, 0.0f), 56), std::vector<float>(56, 0.0f));
}

TEST(SpeakScoreSignal, ParseJudge) {
  // The score must be a top-level number or numeric string, so true is refused. A bad byte in the
  // issue spoils the whole reply, even with a good score. In the last case the text is taken up to
  // the final brace, so it includes "trailing" and is no longer JSON.
  const struct {
    const char* reply;
    std::optional<Judgement> expected;
  } cases[] = {
      {R"({"score": 85, "issue": "fine"})", Judgement{85, "fine"}},
      {R"(Sure! Here it is: {"score": 72, "issue": "tense"} hope that helps)", Judgement{72, "tense"}},
      {R"({"score": "+85", "issue": "x"})", Judgement{85, "x"}},
      {R"({"score": "90"})", Judgement{90, ""}},
      {R"({"score": 87.9, "issue": 5})", Judgement{87, ""}},
      {R"({"score": 0, "issue": " \t a dropped date\t "})", Judgement{0, "a dropped date"}},
      {"{\"score\": 100, \"issue\": \"\\nkept\\n\"}", Judgement{100, "\nkept\n"}},
      {R"({"score": 60, "issue": null})", Judgement{60, ""}},
      {R"({"score": 101})", std::nullopt},
      {R"({"score": -1})", std::nullopt},
      {R"({"score": "-1"})", std::nullopt},
      {R"({"score": "+-5"})", std::nullopt},
      {R"({"score": " 85"})", std::nullopt},
      {R"({"score": "85.5"})", std::nullopt},
      {R"({"score": ""})", std::nullopt},
      {R"({"score": true})", std::nullopt},
      {R"({"issue": "no score"})", std::nullopt},
      {R"(["score", 80])", std::nullopt},
      {"score: 80", std::nullopt},
      {"} {", std::nullopt},
      {R"({"score": 80)", std::nullopt},
      {"{not json}", std::nullopt},
      {"{\"score\": 80, \"issue\": \"\xff\"}", std::nullopt},
      {R"({"a": {"score": 50}} trailing })", std::nullopt},
  };
  // Prints the reply on failure, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(SpeakScore::parseJudge(c.reply), c.expected) << c.reply;
}

}  // namespace
}  // namespace ondrel
