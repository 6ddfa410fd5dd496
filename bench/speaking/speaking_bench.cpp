// System voice: rendering a sentence with the espeak-ng synthesiser in this process (counter
// "speechSecondsPerSecond": seconds of speech rendered per second), beside the `espeak-ng -w` command
// rendering the same sentence to a WAV file in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/audio/speech_synthesizer.h"
#include "platform/storage/paths.h"
#include "testing/support/run_program.h"

namespace {

namespace audio = ondrel::platform::audio;

const std::string kSentence =
    "Thanks everyone. Let's look at the launch timeline and decide who owns the microphone tests.";
constexpr const char* kVoice = "espeak-ng:gmw/en-US+f3";

double renderedSeconds() {
  double seconds = 0;
  for (const auto& buffer : audio::SpeechSynthesizer::shared().render(kSentence, std::string(kVoice), "en-US")) {
    seconds += buffer->duration();
  }
  return seconds;
}

void SystemVoiceRendering(benchmark::State& state) {
  double speech = 0;
  for (auto _ : state) speech += renderedSeconds();
  state.counters["speechSecondsPerSecond"] = benchmark::Counter(speech, benchmark::Counter::kIsRate);
}
BENCHMARK(SystemVoiceRendering)->Unit(benchmark::kMillisecond)->UseRealTime();

void EspeakCommandRendering(benchmark::State& state) {
  const auto wav = ondrel::platform::storage::temporaryFolder() /
                   ("bench-speaking-" + std::to_string(::getpid()) + ".wav");
  const double speech = renderedSeconds();
  double total = 0;
  for (auto _ : state) {
    if (!ondrel::testing::runProgram({"espeak-ng", "-v", "gmw/en-US+f3", "-w", wav.string(), kSentence})) {
      state.SkipWithError("espeak-ng failed");
      break;
    }
    total += speech;
  }
  std::filesystem::remove(wav);
  state.counters["speechSecondsPerSecond"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}
BENCHMARK(EspeakCommandRendering)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
