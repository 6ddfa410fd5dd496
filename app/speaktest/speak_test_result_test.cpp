/*
 * Checks the report text, the pass rule and the raw stage values on results built by hand, with no
 * audio or service involved. The first test compares whole reports, so a change of wording,
 * spacing or rounding shows up there. The second varies the fields that decide the verdict and
 * looks for the matching fragments. The third checks the conversion from number to stage and its
 * limits.
 */
#include "app/speaktest/speak_test_result.h"

#include <gtest/gtest.h>

#include "app/settings/localization.h"

namespace ondrel {
namespace {

using Stage = SpeakTestResult::Stage;
using Meaning = SpeakTestResult::Meaning;

// Builds a result with every report line filled. Sample mode leaves the microphone peak unset, so
// its report must end at the meaning line.
SpeakTestResult passedRun(bool sample) {
  SpeakTestResult r;
  r.sample = sample;
  r.source = "我们下周三把方案定下来";
  r.translation = "Let's settle the plan next Wednesday";
  r.from = "zh-CN";
  r.to = "en";
  r.via = "dora";
  r.voice = "system:espeak-ng:gmw/en-US+f3";
  r.outputName = "Ondrel Microphone";
  if (!sample) r.micPeakDB = -18.4;
  r.recognize = 0.843;
  r.translate = 0.5;
  r.synth = 0.316;
  r.arrive = 0.046;
  r.firstHeard = 1.714;
  r.heardSeconds = 2.43;
  r.heardPeakDB = -6.6;
  r.clipped = 3;
  r.meaning = Meaning::scored(87, "minor nuance");
  return r;
}

TEST(SpeakTestResult, ReportsByteForByte) {
  // The report opens with the display name, so the texts below hold only under this one; stopping
  // here gives a clearer failure than three mismatches.
  ASSERT_EQ(appDisplayName(), "Ondrel");
  SpeakTestResult noVirtualMic;
  noVirtualMic.broken = Stage::room;
  // Set on purpose although the expected report lacks it: report() does not print the problem
  // text.
  noVirtualMic.problem = "还没有虚拟麦克风，先在上面装好它";
  // The values show the rounding: 1.714 prints as 1.71, 0.316 as 0.32, 0.046 as 0.05, 2.43 as 2.4
  // and -6.6 dB as -7.
  const std::string passedBody =
      "zh-CN \u2192 en\n"
      "verdict: pass\n"
      "released \u2192 room hears: 1.71 s\n"
      "  recognize 0.84 s \u00b7 translate 0.50 s via dora \u00b7 first audio 0.32 s \u00b7 to virtual mic 0.05 s\n"
      "voice: system:espeak-ng:gmw/en-US+f3 \u2192 Ondrel Microphone\n"
      "room audio: 2.4 s, peak -7 dB, clipped 3\n"
      "intelligibility: -\n"
      "meaning: 87/100";
  const struct {
    const char* name;
    SpeakTestResult result;
    std::string report;
  } cases[] = {
      {"failed at room before the sentence", noVirtualMic,
       "Ondrel speak-back test (voice)  \u2192 \n"
       "verdict: fail at room\n"
       "released \u2192 room hears: -\n"
       "  recognize - \u00b7 translate - via  \u00b7 first audio - \u00b7 to virtual mic -\n"
       "voice:  \u2192 \n"
       "room audio: 0.0 s, peak -120 dB, clipped 0\n"
       "intelligibility: -"},
      {"passed in voice mode", passedRun(false),
       "Ondrel speak-back test (voice) " + passedBody + "\nmic peak: -18 dB"},
      {"passed in sample mode", passedRun(true), "Ondrel speak-back test (sample) " + passedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.report(), c.report);
  }
}

TEST(SpeakTestResult, VerdictAndNotes) {
  // The scores 60 and 59 sit on either side of the pass limit. The clipping row has a problem text
  // but no broken stage, and still passes.
  const struct {
    const char* name;
    std::optional<Stage> broken;
    Meaning meaning;
    bool virtualMic;
    std::optional<std::string> problem;
    bool passed;
  } cases[] = {
      {"back-translation", std::nullopt, Meaning::backTranslated("我们周三定"), true, std::nullopt, true},
      {"unchecked", std::nullopt, Meaning::unchecked(), true, std::nullopt, true},
      {"score 60", std::nullopt, Meaning::scored(60, ""), true, std::nullopt, true},
      {"score 59", std::nullopt, Meaning::scored(59, ""), true, "意思可能走样了", false},
      {"clipping only", std::nullopt, Meaning::unchecked(), false, "声音有削波，对方可能听到破音", true},
      {"broken voice", Stage::voice, Meaning::unchecked(), true, "没有合成出声音：换一个声音再试", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakTestResult r;
    r.broken = c.broken;
    r.meaning = c.meaning;
    r.outputIsVirtualMic = c.virtualMic;
    r.problem = c.problem;
    EXPECT_EQ(r.passed(), c.passed);
    const auto report = r.report();
    // The languages, voice and device are empty here, so " at " can come only from the broken
    // stage in the verdict line.
    EXPECT_EQ(report.find(" at ") != std::string::npos, c.broken.has_value());
    EXPECT_NE(report.find(c.passed ? "verdict: pass" : "verdict: fail"), std::string::npos);
    EXPECT_EQ(report.find("meaning: ") != std::string::npos, c.meaning.kind == Meaning::Kind::score);
    EXPECT_EQ(report.find(" (not the virtual mic)") != std::string::npos, !c.virtualMic);
  }
}

TEST(SpeakTestResult, StagesByRawValue) {
  for (const auto stage : SpeakTestResult::allStages())
    EXPECT_EQ(SpeakTestResult::stage(static_cast<int>(stage)), stage);
  // The loop above cannot notice a stage missing from the list; the count does.
  EXPECT_EQ(SpeakTestResult::allStages().size(), 5u);
  EXPECT_EQ(SpeakTestResult::stage(-1), std::nullopt);
  EXPECT_EQ(SpeakTestResult::stage(5), std::nullopt);
  EXPECT_STREQ(SpeakTestResult::name(Stage::recognize), "recognize");
}

}  // namespace
}  // namespace ondrel
