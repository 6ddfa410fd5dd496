// The classifier on voices built from recordings of people (Debian's festival voices: a diphone voice and
// an HTS voice) as a meeting delivers them: 16 kHz, band-limited, through a low-rate AAC encoder; loud,
// quiet and monotone. Its thresholds were tuned on espeak-ng alone, and what it misses never reaches
// recognition.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/sound/sound_classifier.h"
#include "platform/sound/sound_fixtures_test.h"

namespace ondrel::platform::sound {
namespace {

namespace fs = std::filesystem;
using fixtures::kRate;

const char* const kTexts[] = {
    "Let us go over the numbers for the third quarter before lunch.",
    "Could you share your screen again? I think we missed the second slide.",
    "Yes. No. Maybe later, okay?",
};

struct Voice {
  const char* name;
  const char* select;  // the festival commands that pick the voice (and, for monotone, flatten its pitch)
};

const Voice kVoices[] = {
    {"kal", "(voice_kal_diphone)"},
    {"kalMonotone",
     "(voice_kal_diphone) (set! duffint_params '((start 105) (end 105))) (Parameter.set 'Int_Method 'DuffInt) "
     "(Parameter.set 'Int_Target_Method Int_Targets_Default)"},
    {"slt", "(voice_cmu_us_slt_arctic_hts)"},
};

// One festival run for every voice and text (the voices load slowly): "<voice>-<text>.wav" in `folder`.
bool synthesize(const fs::path& folder) {
  const fs::path script = folder / "speak.scm";
  {
    std::ofstream out(script);
    for (const auto& voice : kVoices) {
      out << voice.select << "\n";
      for (size_t t = 0; t < std::size(kTexts); ++t)
        out << "(utt.save.wave (utt.synth (Utterance Text \"" << kTexts[t] << "\")) \""
            << (folder / (std::string(voice.name) + "-" + std::to_string(t) + ".wav")).string() << "\")\n";
    }
  }
  std::string program = "festival", batch = "-b", path = script.string();
  char* argv[] = {program.data(), batch.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "festival", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A second-order section (RBJ cookbook), run in place.
void biquad(std::vector<float>& x, double hz, bool highPass) {
  const double w = 2 * std::numbers::pi * hz / kRate, alpha = std::sin(w) / (2 * std::sqrt(0.5)), c = std::cos(w);
  const double b0 = highPass ? (1 + c) / 2 : (1 - c) / 2, b1 = highPass ? -(1 + c) : 1 - c, b2 = b0;
  const double a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (auto& v : x) {
    const double y = (b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
    x2 = x1, x1 = v, y2 = y1, y1 = y;
    v = static_cast<float>(y);
  }
}

// What a meeting's audio path leaves of it: 300-3400 Hz (fourth order each side), then AAC at 24 kbit/s.
std::vector<float> meetingQuality(std::vector<float> samples, const fs::path& scratch) {
  for (int i = 0; i < 2; ++i) {
    biquad(samples, 300, true);
    biquad(samples, 3400, false);
  }
  const auto format = audio::AudioFormat::float32Mono(kRate);
  std::string error;
  {
    auto file = audio::AudioFile::openForWriting(scratch, {audio::FileType::adtsAAC, kRate, 1, 24000}, format, &error);
    if (!file) return {};
    auto buffer = audio::PCMBuffer::fromFloats(kRate, samples);
    if (!file->write(*buffer, &error) || !file->close(&error)) return {};
  }
  return fixtures::read16k(scratch);
}

class RecordedVoices : public testing::TestWithParam<std::tuple<int, float>> {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/ondrel-voices-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = pattern;
    ASSERT_TRUE(synthesize(folder_)) << "festival with festvox-kallpc16k and festvox-us-slt-hts (scripts/setup)";
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }
  static fs::path folder_;
};
fs::path RecordedVoices::folder_;

// The callers drop a piece whose speech score stays below 0.3. Quiet: 40 dB down, where a soft talker
// through a meeting's codec arrives.
TEST_P(RecordedVoices, EveryUtteranceAtMeetingQualityScoresAtLeastThePassMark) {
  const auto& [v, gain] = GetParam();
  const Voice& voice = kVoices[v];
  for (size_t t = 0; t < std::size(kTexts); ++t) {
    const std::string name = std::string(voice.name) + "-" + std::to_string(t);
    auto samples = fixtures::read16k(folder_ / (name + ".wav"));
    ASSERT_GT(samples.size(), kRate) << name;
    samples = meetingQuality(std::move(samples), folder_ / (name + ".aac"));
    ASSERT_GT(samples.size(), kRate) << name;
    for (auto& s : samples) s *= gain;
    double best = 0;
    for (const auto& r : SoundClassifier::create({1.0, 0.5})->analyze(samples)) best = std::max(best, r.confidence("speech"));
    EXPECT_GE(best, 0.3) << name << ": " << kTexts[t];
  }
}

INSTANTIATE_TEST_SUITE_P(Voices, RecordedVoices,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kVoices))),
                                          testing::Values(1.0f, 0.01f)),  // the quiet one peaks near -65 dB
                         [](const auto& info) {
                           return std::string(kVoices[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) < 1 ? "Quiet" : "Loud");
                         });

}  // namespace
}  // namespace ondrel::platform::sound
