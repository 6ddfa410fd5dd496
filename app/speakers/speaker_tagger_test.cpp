/*
 * Tests the tagger from request to main-loop callback, with a loader that fails and with the real
 * model on recorded voices. Results arrive only while the main loop runs, so each test queues its
 * requests first and then runs the loop until the last expected callback. The serial queue keeps
 * requests in order, which lets one final request show that those before it are done.
 */
#include "app/speakers/speaker_tagger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/settings/debug_log.h"
#include "app/speakers/speakers_test_support.h"
#include "app/speakers/voiceprints.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

class SpeakerTaggerTest : public testing::MainLoopTest {
 protected:
  // The debug log goes to a temporary folder, where logText() can read it back; the destructor
  // undoes this for later tests.
  SpeakerTaggerTest() { setDebugLogPathOverride(log().string()); }
  ~SpeakerTaggerTest() override { setDebugLogPathOverride(std::nullopt); }
  fs::path log() const { return dirs.root() / "debug.log"; }
  std::string logText() const {
    std::ifstream in(log());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The application's own model, compiled into this test's folder.
  SpeakerTagger::Loader realModel() const {
    const Voiceprints::Places places{speakers_test::testData("../../resources/SpeakerEmbedding.mlpackage"),
                                     dirs.root() / "support"};
    // Loading happens later on the tagger's queue, so the paths are captured by value.
    return [places] { return Voiceprints::load(places); };
  }
  testing::ScopedTempDirs dirs;
};

TEST_F(SpeakerTaggerTest, WithoutAModelNothingIsTaggedAndTheFailureIsLoggedOnce) {
  int loads = 0;
  SpeakerTagger tagger([&loads]() -> std::shared_ptr<Voiceprints> {
    ++loads;
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "no model");
  });
  int tagged = 0, done = 0;
  tagger.onVoice = [&](const std::string&, int64_t) { ++tagged; };
  for (int i = 0; i < 3; ++i) tagger.tag("line" + std::to_string(i), std::vector<float>(48000, 0.1f));
  // Queued after the three tags, so its callback shows that they have been through the queue.
  tagger.voice(std::vector<float>(48000, 0.1f), [&](std::optional<int64_t> v) {
    EXPECT_FALSE(v);
    ++done;
  });
  ASSERT_TRUE(testing::runUntil([&] { return done == 1; }));
  runUntilIdle();
  EXPECT_EQ(tagged, 0);
  // Four utterances, one attempt to load.
  EXPECT_EQ(loads, 1);
  const std::string text = logText();
  const std::string line = "voiceprint model failed to load: no model";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and last occurrence are the same, so the message was written once.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

// Held-out voices, never trained on, fed in turns as a meeting would: the tagger opens one voice each
// and labels most utterances right.
TEST_F(SpeakerTaggerTest, TellsHeldOutVoicesApart) {
  SpeakerTagger tagger(realModel());
  const std::vector<std::string> voices = {"kdl", "dita", "pc", "machac", "lj"};
  std::map<std::string, std::vector<float>> audio;
  std::vector<std::pair<std::string, std::string>> order;  // line id, true voice
  // Takes on the outside, voices inside: the five speakers alternate through four rounds, 20
  // utterances in all.
  for (int take = 0; take < 4; ++take)
    for (const auto& v : voices) {
      const std::string name = v + "-" + std::to_string(take);
      auto s = Voiceprints::samples(speakers_test::testData(name + ".flac"));
      ASSERT_TRUE(s) << name;
      audio[name] = *s;
      order.push_back({name, v});
    }
  std::map<std::string, int64_t> got;
  tagger.onVoice = [&](const std::string& line, int64_t voice) { got[line] = voice; };
  for (const auto& [line, voice] : order) tagger.tag(line, audio[line]);
  bool finished = false;
  // An empty utterance serves as an end marker: its callback comes after those of all the tags.
  tagger.voice({}, [&](std::optional<int64_t>) { finished = true; });
  ASSERT_TRUE(testing::runUntil([&] { return finished; }, std::chrono::seconds(60)));

  // Each true voice's most common label; labels right = utterances carrying their voice's label.
  std::map<std::string, std::map<int64_t, int>> counts;
  for (const auto& [line, voice] : order)
    if (got.count(line)) ++counts[voice][got[line]];
  std::set<int64_t> opened;
  int right = 0;
  for (const auto& [voice, labels] : counts) {
    auto best = std::max_element(labels.begin(), labels.end(), [](auto& a, auto& b) { return a.second < b.second; });
    // For a voice labelled 0, 0, 0, 2 this adds 3.
    right += best->second;
    opened.insert(best->first);
  }
  std::string labels;
  for (const auto& [line, voice] : order) labels += line + ":" + (got.count(line) ? std::to_string(got[line]) : "-") + " ";
  SCOPED_TRACE(labels);
  std::set<int64_t> all;
  for (const auto& [line, v] : got) all.insert(v);
  // Counts every label handed out, so a stray sixth voice fails here even if it is no speaker's
  // most common one.
  EXPECT_EQ(all.size(), voices.size());
  EXPECT_EQ(opened.size(), voices.size());  // no two voices share a label
  EXPECT_GE(right, 16) << "of 20";
}

// Everything is queued at once, so the results show the order of the queue: a opens voice 0 and b
// voice 1, the merge sends b to 0, and after the reset b is the first voice heard and gets 0
// again.
TEST_F(SpeakerTaggerTest, ResetAndMergeTakeEffectBetweenRequests) {
  SpeakerTagger tagger(realModel());
  auto a = *Voiceprints::samples(speakers_test::testData("kdl-0.flac"));
  auto b = *Voiceprints::samples(speakers_test::testData("dita-0.flac"));
  std::vector<std::optional<int64_t>> results;
  auto record = [&](std::optional<int64_t> v) { results.push_back(v); };
  tagger.voice(a, record);
  tagger.voice(b, record);
  tagger.merge(1, 0);
  tagger.voice(b, record);  // the merged voice's speaker lands on the survivor
  tagger.reset();
  tagger.voice(b, record);
  // One sample short of half a second, which yields no voice.
  tagger.voice(std::vector<float>(7999, 0.1f), record);
  ASSERT_TRUE(testing::runUntil([&] { return results.size() == 5; }, std::chrono::seconds(60)));
  EXPECT_EQ(results, (std::vector<std::optional<int64_t>>{0, 1, 0, 0, std::nullopt}));
}

TEST_F(SpeakerTaggerTest, ATaggerThatIsGoneReportsNothing) {
  int tagged = 0;
  {
    // The inner scope destroys the tagger before the main loop runs, so the callback finds its
    // token expired. The counter lives outside and can still be read.
    SpeakerTagger tagger(realModel());
    tagger.onVoice = [&](const std::string&, int64_t) { ++tagged; };
    tagger.tag("l1", *Voiceprints::samples(speakers_test::testData("kdl-1.flac")));
  }
  runUntilIdle();
  EXPECT_EQ(tagged, 0);
}

}  // namespace
}  // namespace ondrel
