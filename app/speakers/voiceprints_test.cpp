/*
 * Tests the model cache, the embedding limits and audio decoding with generated weights and seeded
 * noise. The fixture keeps a package and a support folder under a temporary root; tests write
 * weights, call load(), then judge the cache both by the files on disk and by the embeddings.
 * Vectors are compared for exact equality, which shows whose weights a loaded model carries.
 */
#include "app/speakers/voiceprints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "app/speakers/speakers_test_support.h"
#include "platform/audio/audio_file.h"
#include "platform/ml/test_model.h"
#include "platform/storage/files.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace storage = platform::storage;

// The fixed seed makes equal arguments give equal samples, so a difference between embeddings
// comes from the model.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> s(n);
  for (auto& v : s) v = d(rng);
  return s;
}

class VoiceprintsTest : public testing::TempDirTest {
 protected:
  Voiceprints::Places places() const { return {dirs.root() / "SpeakerEmbedding.mlpackage", dirs.root() / "support"}; }
  // A later call replaces the weights but leaves the support folder alone, which is how a cache of
  // other weights comes about.
  void writeWeights(const std::string& bytes) {
    auto file = Voiceprints::weightsFile(places().package);
    // These storage calls return an error on failure, so false means success.
    ASSERT_FALSE(storage::createFolder(file.parent_path()));
    ASSERT_FALSE(storage::writeAtomically(file, bytes));
  }
  // The path follows the size of the current weights, so ask for it after writeWeights().
  fs::path readyFile() const { return Voiceprints::cachePath(places()) / "model.bin"; }
  // A folder that cannot be listed counts as empty, which covers a load that failed before
  // creating it.
  std::vector<fs::path> supportEntries() const { return storage::listFolder(places().supportFolder).value_or(std::vector<fs::path>{}); }
};

TEST_F(VoiceprintsTest, CompilesOnceIntoACacheNamedByTheWeightsSize) {
  const std::string weights = ml::test_model::weights(1);
  writeWeights(weights);
  EXPECT_EQ(Voiceprints::cachePath(places()).filename(),
            "SpeakerEmbedding-" + std::to_string(weights.size()) + ".mlmodelc");
  ASSERT_TRUE(Voiceprints::load(places()));
  ASSERT_TRUE(storage::fileExists(readyFile()));
  // A second load uses the cache as it is.
  const auto stamp = fs::last_write_time(readyFile());
  // The number of hard links to the file, compared together with its write time after the second
  // load.
  const auto inode = fs::hard_link_count(readyFile());
  ASSERT_TRUE(Voiceprints::load(places()));
  EXPECT_EQ(fs::last_write_time(readyFile()), stamp);
  EXPECT_EQ(fs::hard_link_count(readyFile()), inode);
  // A single entry means that no temporary folder stayed behind.
  EXPECT_EQ(supportEntries().size(), 1u);
  // Removing the cache makes the next load compile again.
  ASSERT_FALSE(storage::removeItem(Voiceprints::cachePath(places())));
  ASSERT_TRUE(Voiceprints::load(places()));
  EXPECT_TRUE(storage::fileExists(readyFile()));
}

// A retrained model of the same size must not keep the old cache, and a damaged cache must not disable
// the model for good: both are rebuilt.
TEST_F(VoiceprintsTest, RebuildsACacheOfOtherWeightsOrADamagedOne) {
  const std::string first = ml::test_model::weights(1), second = ml::test_model::weights(2);
  // Equal sizes give both models the same cache path, so the second load meets the first one's
  // cache and has to reject it by digest.
  ASSERT_EQ(first.size(), second.size());
  const auto input = noise(16000, 5);
  writeWeights(first);
  auto a = Voiceprints::load(places())->embed(input);
  writeWeights(second);
  auto b = Voiceprints::load(places())->embed(input);
  // Made straight from the weights, with no cache involved, as the reference for the rebuilt ones.
  const auto direct = Voiceprints(ml::SpeakerNet::fromWeights(second)).embed(input);
  ASSERT_TRUE(a && b && direct);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*b, *direct);
  // The whole list is built before the first pass, so the 100-byte piece is cut from an intact
  // cache, not from one already damaged.
  for (const std::string& damage : {std::string(), std::string("junk"), storage::readFile(readyFile())->substr(0, 100)}) {
    ASSERT_FALSE(storage::writeAtomically(readyFile(), damage));
    auto c = Voiceprints::load(places());
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->embed(input), *direct);
    // A ready file larger than the weights shows that the damaged bytes were replaced on disk, not
    // merely passed over.
    EXPECT_GT(fs::file_size(readyFile()), first.size());
  }
  EXPECT_EQ(supportEntries().size(), 1u);
}

TEST_F(VoiceprintsTest, BadPackagesAreLoadErrorsAndLeaveNoCache) {
  EXPECT_THROW(
      {
        try {
          Voiceprints::load(places());
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
          // Rethrown so that EXPECT_THROW still sees the exception; swallowing it here would fail
          // the outer check.
          throw;
        }
      },
      std::system_error);
  // With the package folder present, load() gets past its first check and fails on reading the
  // weights instead.
  ASSERT_FALSE(storage::createFolder(places().package));
  EXPECT_EQ(Voiceprints::cachePath(places()).filename(), "SpeakerEmbedding-0.mlmodelc");
  EXPECT_THROW(Voiceprints::load(places()), std::system_error);  // no weights file to read
  const std::string good = ml::test_model::weights(3);
  // An empty file, a short string, a good model missing its last three bytes, and a good model
  // behind eight foreign bytes. All can be read, so the error has to come from the model code.
  for (const std::string& bad : {std::string(), std::string("ODSPKNET"), good.substr(0, good.size() - 3),
                                std::string("\x89PNG\r\n\x1a\n", 8) + good}) {
    writeWeights(bad);
    EXPECT_THROW(Voiceprints::load(places()), ml::ModelError) << bad.size();
    // The support folder may exist by now, but the compile failed before making its temporary
    // folder inside.
    EXPECT_TRUE(supportEntries().empty());
  }
}

TEST_F(VoiceprintsTest, TwoFirstLoadsAtOnceShareOneCache) {
  writeWeights(ml::test_model::weights(4));
  std::shared_ptr<Voiceprints> a, b;
  // Each thread sets its own pointer, and both are joined before the pointers are read.
  std::thread t1([&] { a = Voiceprints::load(places()); });
  std::thread t2([&] { b = Voiceprints::load(places()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  const auto input = noise(9000, 1);
  EXPECT_EQ(*a->embed(input), *b->embed(input));
  EXPECT_EQ(supportEntries(), std::vector<fs::path>{Voiceprints::cachePath(places())});
}

TEST(Voiceprints, LengthLimitsAndUnitLength) {
  Voiceprints prints(ml::SpeakerNet::fromWeights(ml::test_model::weights(5)));
  const auto audio = noise(480000, 9);
  // 8000 samples meet minSamples yet give too few frames; of these lengths, 8240 is the first to
  // be accepted.
  for (auto [n, expected] : std::vector<std::pair<size_t, bool>>{{0, false}, {7999, false}, {8000, false}, {8239, false}, {8240, true}}) {
    auto e = prints.embed({audio.begin(), audio.begin() + std::ptrdiff_t(n)});
    EXPECT_EQ(e.has_value(), expected) << n;
    if (!e) continue;
    double sum = 0;
    for (float v : *e) sum += double(v) * v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  // Only the first 20 s count.
  auto twenty = prints.embed({audio.begin(), audio.begin() + 320000});
  auto thirty = prints.embed(audio);
  auto other = audio;
  // Overwrites everything past sample 320000 with a loud constant, which would change the
  // embedding if it were read.
  std::fill(other.begin() + 320000, other.end(), 0.9f);
  ASSERT_TRUE(twenty);
  EXPECT_EQ(*thirty, *twenty);
  EXPECT_EQ(*prints.embed(other), *twenty);
}

TEST_F(VoiceprintsTest, SamplesOfAnAudioFileAt16kHzMono) {
  auto flac = Voiceprints::samples(speakers_test::testData("kdl-0.flac"));
  ASSERT_TRUE(flac);
  EXPECT_GT(flac->size(), 2 * 16000u);
  // A 48 kHz stereo file comes out at a third of its frames, in one channel.
  const fs::path wav = dirs.root() / "stereo.wav";
  {
    platform::audio::FileSettings settings{platform::audio::FileType::wav, 48000, 2};
    auto format = platform::audio::AudioFormat(platform::audio::CommonFormat::float32, 48000, 2);
    auto file = platform::audio::AudioFile::openForWriting(wav, settings, format);
    ASSERT_TRUE(file);
    auto buffer = platform::audio::PCMBuffer::make(format, 48000);
    buffer->setFrameLength(48000);
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < 48000; ++i) buffer->floatChannelData(c)[i] = 0.25f * std::sin(0.05f * float(i));
    ASSERT_TRUE(file->write(*buffer));
    // Closed before it is read back, so that the file on disk is complete.
    ASSERT_TRUE(file->close());
  }
  auto mono = Voiceprints::samples(wav);
  ASSERT_TRUE(mono);
  // One second of sound, 48000 frames at 48 kHz, becomes about 16000; the margin of 200 allows for
  // what conversion adds or drops at the ends.
  EXPECT_NEAR(double(mono->size()), 16000, 200);
  ASSERT_FALSE(storage::writeAtomically(dirs.root() / "notes.txt", "not audio at all"));
  EXPECT_FALSE(Voiceprints::samples(dirs.root() / "notes.txt"));
  EXPECT_FALSE(Voiceprints::samples(dirs.root() / "missing.wav"));
}

}  // namespace
}  // namespace ondrel
