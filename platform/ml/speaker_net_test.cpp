/*
 * Checks the speaker network on small random models from test_model: output length and norm,
 * equality of the plain and ready forms, and refusal of damaged files. The damage cases either
 * patch bytes of a good file or edit its tensors and encode them again, so some fail in the parser
 * and others in the checks on names, shapes and values.
 */
#include "platform/ml/speaker_net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/ml/test_model.h"

namespace ondrel::platform::ml {
namespace {

std::vector<float> features(int frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 2.0f);
  std::vector<float> f(size_t(frames) * 80);
  for (auto& v : f) v = d(rng);
  return f;
}

TEST(SpeakerNet, RunsAnyFrameCountFromTheMinimumOnAndGivesUnitOutput) {
  auto net = SpeakerNet::fromWeights(test_model::weights(1));
  // Six projection values plus the calibration offset.
  EXPECT_EQ(net.outputSize(), 7);
  EXPECT_FALSE(net.run(features(8, 1).data(), 8));
  for (int frames : {9, 50, 333, 1998}) {
    auto out = net.run(features(frames, 2).data(), frames);
    ASSERT_TRUE(out) << frames;
    double sum = 0;
    for (float v : *out) sum += double(v) * v;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_NEAR(out->back(), 0.6f, 1e-6);  // the calibration offset
  }
}

TEST(SpeakerNet, ReadyFormRoundTripsAndIsBoundToItsWeights) {
  const std::string weights = test_model::weights(2);
  Digest digest{};
  digest[0] = 7;
  auto ready = SpeakerNet::readyForm(weights, digest);
  auto a = SpeakerNet::fromWeights(weights), b = SpeakerNet::fromReady(ready, digest);
  auto f = features(60, 3);
  // Exact equality is right here: both nets come from the same weights bytes and do the same
  // arithmetic.
  EXPECT_EQ(*a.run(f.data(), 60), *b.run(f.data(), 60));
  Digest other = digest;
  // Changes the last byte, so a comparison of only part of the digest would fail the test.
  other[31] = 1;
  EXPECT_THROW(SpeakerNet::fromReady(ready, other), ModelError);
  // A plain weights file starts with the other magic.
  EXPECT_THROW(SpeakerNet::fromReady(weights, digest), ModelError);
}

// Every damaged file is a load error, never a crash or a model that reads past its data.
TEST(SpeakerNet, DamagedWeightsAreRefused) {
  const std::string good = test_model::weights(3);
  std::vector<std::pair<std::string, std::string>> cases = {{"empty", ""}, {"foreign", "RIFF....WAVEfmt "}};
  // The first four cuts fall inside the magic, after it, after the version and after the tensor
  // count.
  for (size_t n : {size_t(4), size_t(8), size_t(12), size_t(16), good.size() / 2, good.size() - 1})
    cases.push_back({"truncated at " + std::to_string(n), good.substr(0, n)});
  cases.push_back({"trailing byte", good + "x"});
  std::string version = good;
  // The low byte of the version, right behind the eight bytes of magic.
  version[8] = 2;
  cases.push_back({"other version", version});
  std::string nan = good;
  const float q = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nan[nan.size() - 12], &q, 4);
  cases.push_back({"not a number", nan});
  auto shapes = test_model::tensors(4);
  // "l2.w" should be 8 x 24. The data shrinks with the shape, so the file parses and only the
  // shape check can refuse it.
  shapes[2].shape = {8, 23};
  shapes[2].data.resize(8 * 23);
  cases.push_back({"wrong shape", SpeakerNet::encodeWeights(shapes)});
  auto missing = test_model::tensors(4);
  missing.pop_back();
  cases.push_back({"missing tensor", SpeakerNet::encodeWeights(missing)});
  auto extra = test_model::tensors(4);
  extra.push_back(Tensor{"spare", {1}, {0}});
  cases.push_back({"unknown tensor", SpeakerNet::encodeWeights(extra)});
  auto calib = test_model::tensors(4);
  // The squares sum to 2 instead of 1.
  calib.back().data = {1.0f, 1.0f};
  cases.push_back({"calibration", SpeakerNet::encodeWeights(calib)});
  std::string huge = good;
  // Magic, version, count, name length, name and rank take 28 bytes, so this is the dimension's
  // third byte: 8 becomes 0x7F0008 = 8323080, above the limit of 65536.
  huge[30] = char(0x7F);  // first dimension of the first tensor
  cases.push_back({"huge dimension", huge});
  for (const auto& [name, bytes] : cases) EXPECT_THROW(SpeakerNet::fromWeights(bytes), ModelError) << name;
  for (size_t n = 0; n < good.size(); n += 97) EXPECT_THROW(SpeakerNet::fromWeights(good.substr(0, n)), ModelError) << n;
}

}  // namespace
}  // namespace ondrel::platform::ml
