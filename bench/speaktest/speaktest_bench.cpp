// Speak test: the score step's analysis of what the virtual microphone heard (the signal summary, the 56
// level bars and writing "heard.wav") over 10 s of 48 kHz audio, in multiples of real time ("xRealTime"),
// beside `sox … -n stat` reading and summarising the same audio in the same run (BM_SoxStatAnchor).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "app/speaktest/speak_score_signal.h"
#include "platform/audio/audio_file.h"
#include "platform/storage/paths.h"

// Measures how many seconds of audio are handled per second of wall time, once by the in-process
// score analysis and once by a sox child process. Both benchmarks take their samples from one
// cached vector and put their files in one folder named after the process id. The first analyses
// the floats and writes a new WAV on every pass; the second writes the raw floats once, then
// starts sox on them for each pass. The program has its own main because that folder has to be
// removed after the benchmarks have run.
extern char** environ;

namespace {

namespace audio = ondrel::platform::audio;
namespace fs = std::filesystem;

constexpr double kSeconds = 10;
constexpr double kRate = 48000;

// Speech-like: a 180 Hz tone in syllables of 0.2 s with short gaps.
const std::vector<float>& heard() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(static_cast<size_t>(kSeconds * kRate));
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      // Each 0.25 s period has 0.2 s of tone and 0.05 s of silence: t = 0.30 leaves 0.05 and
      // sounds, t = 0.47 leaves 0.22 and is silent.
      const bool voiced = std::fmod(t, 0.25) < 0.2;
      s[i] = voiced ? 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * t)) : 0.0f;
    }
    return s;
  }();
  return samples;
}

fs::path folder() {
  static const fs::path made = [] {
    auto path = ondrel::platform::storage::temporaryFolder() / ("bench-speaktest-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return made;
}

void BM_ScoreAnalysis10s(benchmark::State& state) {
  const auto buffer = audio::PCMBuffer::fromFloats(kRate, heard());
  const auto wav = folder() / "heard.wav";
  audio::FileSettings settings;
  settings.type = audio::FileType::wav;
  settings.sampleRate = kRate;
  settings.pcmFormat = audio::CommonFormat::float32;
  for (auto _ : state) {
    const auto signal = ondrel::SpeakScore::signal(heard(), kRate, 0.003);
    const auto bars = ondrel::SpeakScore::bars(heard(), 56);
    benchmark::DoNotOptimize(signal);
    benchmark::DoNotOptimize(bars.data());
    fs::remove(wav);
    auto file = audio::AudioFile::openForWriting(wav, settings, buffer->format());
    // The chain stops at the first failure, and close counts too, since data may only reach the
    // disk then. SkipWithError does not leave the function, hence the return.
    if (!file || !file->write(*buffer) || !file->close()) {
      state.SkipWithError("heard.wav could not be written");
      return;
    }
  }
  // Ten seconds of audio per pass: 50 passes in 2 s of wall time give 500 / 2 = 250.
  state.counters["xRealTime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScoreAnalysis10s)->Unit(benchmark::kMillisecond)->UseRealTime();

// sox prints its statistics on standard error; they are not wanted here.
bool soxStat(const fs::path& raw) {
  std::vector<std::string> args{"sox", "-t", "raw", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point",
                                raw.string(), "-n", "stat"};
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
  // null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sox", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  // A child ended by a signal has no exit status and counts as a failure, as does a non-zero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SoxStatAnchor(benchmark::State& state) {
  const auto raw = folder() / "heard.f32";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before sox first reads it.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(heard().data()), static_cast<std::streamsize>(heard().size() * sizeof(float)));
  for (auto _ : state) {
    if (!soxStat(raw)) {
      state.SkipWithError("sox could not be run");
      return;
    }
  }
  state.counters["xRealTime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is needed here because the work is done in the child, while this process mostly waits.
BENCHMARK(BM_SoxStatAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(folder(), ignored);
  return 0;
}
