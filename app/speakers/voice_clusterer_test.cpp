/*
 * Drives the clusterer with small hand-made vectors, mostly of two elements, so that a cosine or a
 * length can be put right at its limit. A table runs label() through sequences of utterances, and
 * the other tests look at the stored sums after joins and merges.
 */
#include "app/speakers/voice_clusterer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ondrel {
namespace {

// A unit vector whose cosine with {1, 0} is the argument: at(0.6f) gives {0.6, 0.8}. The argument
// has to lie within -1 and 1, or the square root is NaN.
std::vector<float> at(float cosine) { return {cosine, std::sqrt(1 - cosine * cosine)}; }

TEST(VoiceClusterer, OpensJoinsAndSkips) {
  struct Step {
    std::vector<float> embedding;
    double seconds;
    std::optional<int64_t> voice;
    // Voices held after the step, so that an unlabelled utterance is also shown to have opened
    // nothing.
    size_t voices;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"short first utterance", {{at(1), 1.9, std::nullopt, 0}}},
      {"two seconds open a voice", {{at(1), 2.0, 0, 1}}},
      {"exactly 0.5 joins", {{at(1), 2.0, 0, 1}, {at(0.5f), 0.6, 0, 1}}},
      {"0.499 and short", {{at(1), 2.0, 0, 1}, {at(0.499f), 1.5, std::nullopt, 1}}},
      {"0.499 and long", {{at(1), 2.0, 0, 1}, {at(0.499f), 3.0, 1, 2}}},
      {"ties go to the lower index", {{{1, 0}, 2, 0, 1}, {{0, 1}, 2, 1, 2}, {{0.7071068f, 0.7071068f}, 2, 0, 2}}},
      {"opposite never joins", {{{1, 0}, 2, 0, 1}, {{-1, 0}, 1, std::nullopt, 1}}},
      {"other length is never labelled", {{{1, 0}, 2, 0, 1}, {{1, 0, 0}, 5, std::nullopt, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceClusterer clusterer;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(clusterer.label(s.embedding, s.seconds), s.voice) << "step " << i;
      EXPECT_EQ(clusterer.sums.size(), s.voices) << "step " << i;
    }
  }
}

TEST(VoiceClusterer, JoiningAddsToTheVoiceSum) {
  VoiceClusterer clusterer;
  clusterer.label(at(1), 2);
  // Cosine 0.6 is over the threshold, so one second is enough to join. {1, 0} plus {0.6, 0.8}
  // leaves {1.6, 0.8}, which is not normalised.
  clusterer.label(at(0.6f), 1);
  EXPECT_FLOAT_EQ(clusterer.sums[0][0], 1.6f);
  EXPECT_FLOAT_EQ(clusterer.sums[0][1], 0.8f);
}

TEST(VoiceClusterer, MergedVoiceIsNeverChosenAgain) {
  VoiceClusterer clusterer;
  ASSERT_EQ(clusterer.label({1, 0}, 2), 0);
  ASSERT_EQ(clusterer.label({0, 1}, 2), 1);
  clusterer.merge(1, 0);
  EXPECT_EQ(clusterer.sums[1], (std::vector<float>{0, 0}));
  EXPECT_EQ(clusterer.label({0, 1}, 1), 0);  // the merged voice's speaker lands on the survivor
  EXPECT_EQ(clusterer.label({-1, 0}, 3), 2);
  // Voice 0 now sums to {1, 2} and voice 2 to {-1, 0}. The first pass matches neither, with
  // cosines of about -0.72 and -0.3, so it opens voice 3, which later passes join.
  for (int i = 0; i < 5; ++i) EXPECT_NE(clusterer.label({0.3f, -0.95f}, 3), 1);
}

TEST(VoiceClusterer, MergeIgnoresBadIndexesAndOtherLengths) {
  VoiceClusterer clusterer;
  // Set directly, because label() refuses an embedding of another length and so could not bring
  // about the three-element voice.
  clusterer.sums = {{1, 0}, {0, 1}, {1, 1, 1}};
  const auto before = clusterer.sums;
  for (auto [from, into] : std::vector<std::pair<int64_t, int64_t>>{{-1, 0}, {0, -1}, {3, 0}, {0, 3}, {1, 1}, {2, 0}, {0, 2}}) {
    clusterer.merge(from, into);
    EXPECT_EQ(clusterer.sums, before) << from << " into " << into;
  }
}

}  // namespace
}  // namespace ondrel
