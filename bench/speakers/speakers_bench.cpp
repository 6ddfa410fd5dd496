// Speaker identification: the filterbank and the embedding of 20 s of speech in multiples of real time
// (counter "xRealTime"), beside the direct double-precision filterbank the tests check against, and a
// two-hour meeting's utterances of the other side through the tagger.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "app/speakers/fbank.h"
#include "app/speakers/fbank_reference.h"
#include "app/speakers/speaker_tagger.h"
#include "app/speakers/voiceprints.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/paths.h"
#include "testing/support/temp_dir_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ondrel;

// The recordings of app/speakers/testdata, found through the model's link in the build tree's resources
// folder (the folder itself is a real one, its entries link into app/resources).
fs::path testData() {
  return fs::canonical(platform::storage::resourcesFolder() / "SpeakerEmbedding.mlpackage").parent_path().parent_path() /
         "speakers" / "testdata";
}

const std::vector<std::vector<float>>& utterances() {
  static const auto all = [] {
    std::vector<std::vector<float>> out;
    for (const char* voice : {"kdl", "dita", "pc", "machac", "lj"})
      for (int take = 0; take < 4; ++take)
        if (auto s = Voiceprints::samples(testData() / (std::string(voice) + "-" + std::to_string(take) + ".flac")))
          out.push_back(*s);
    return out;
  }();
  return all;
}

std::vector<float> speech(size_t samples) {
  std::vector<float> out;
  for (size_t i = 0; out.size() < samples; ++i) {
    const auto& u = utterances()[i % utterances().size()];
    out.insert(out.end(), u.begin(), u.end());
  }
  out.resize(samples);
  return out;
}

std::shared_ptr<Voiceprints> model() {
  static ondrel::testing::ScopedTempDirs dirs;
  static auto prints = Voiceprints::load({platform::storage::resourcesFolder() / "SpeakerEmbedding.mlpackage", dirs.root()});
  return prints;
}

bool missingRecordings(benchmark::State& state) {
  if (!utterances().empty()) return false;
  state.SkipWithError(("no recordings in " + testData().string()).c_str());
  return true;
}

void realTime(benchmark::State& state, double seconds) {
  state.counters["xRealTime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Fbank_20s(benchmark::State& state) {
  if (missingRecordings(state)) return;
  const auto input = speech(320000);
  for (auto _ : state) benchmark::DoNotOptimize(Fbank::compute(input));
  realTime(state, 20);
}
BENCHMARK(BM_Fbank_20s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FbankDirectDouble_20s(benchmark::State& state) {
  if (missingRecordings(state)) return;
  const auto input = speech(320000);
  for (auto _ : state) benchmark::DoNotOptimize(fbank_reference::energies(input));
  realTime(state, 20);
}
BENCHMARK(BM_FbankDirectDouble_20s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Embedding_20s(benchmark::State& state) {
  if (missingRecordings(state)) return;
  const auto input = speech(320000);
  auto prints = model();
  for (auto _ : state) benchmark::DoNotOptimize(prints->embed(input));
  realTime(state, 20);
}
BENCHMARK(BM_Embedding_20s)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two hours in which the other side speaks half the time, in utterances of 2 to 6 s.
void BM_TaggerTwoHourMeeting(benchmark::State& state) {
  if (missingRecordings(state)) return;
  std::mt19937 rng(7);
  std::vector<std::vector<float>> meeting;
  double seconds = 0;
  while (seconds < 3600) {
    const auto& u = utterances()[rng() % utterances().size()];
    const size_t n = std::min(u.size(), size_t(16000 * (2 + rng() % 5)));
    meeting.emplace_back(u.begin(), u.begin() + std::ptrdiff_t(n));
    seconds += double(n) / 16000;
  }
  platform::runtime::RunLoop loop;
  auto previous = platform::runtime::RunLoop::setMain(&loop);
  auto prints = model();
  for (auto _ : state) {
    SpeakerTagger tagger([prints] { return prints; });
    size_t done = 0;
    for (const auto& u : meeting) tagger.voice(u, [&done](std::optional<int64_t>) { ++done; });
    tagger.drain();
    loop.runUntilIdle();
    benchmark::DoNotOptimize(done);
  }
  platform::runtime::RunLoop::setMain(previous);
  state.counters["utterances"] = double(meeting.size());
  realTime(state, 7200);
}
BENCHMARK(BM_TaggerTwoHourMeeting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
