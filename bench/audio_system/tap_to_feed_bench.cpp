// The system-output tap's path on the simulated audio system: one 10 ms cycle of playback through the
// process tap, the aggregate device and the HAL unit to the mono buffer a feed receives.
// "buffers" is buffers per CPU second; "audio_s" is seconds of audio per CPU second; "cpu_per_audio_s" is
// the CPU seconds one second of audio costs.
#include <benchmark/benchmark.h>

#include <cmath>

#include "app/audio/system_audio_tap.h"
#include "platform/audio/sim_audio_system.h"

namespace {

namespace pa = ondrel::platform::audio;

void BM_TapToFeed(benchmark::State& state) {
  auto system = std::make_shared<pa::SimAudioSystem>();
  pa::AudioSystem::setShared(system);
  const auto speakers = system->addDevice({"spk", "Speakers", 0, 2, 48000});
  system->setDefaultOutput(speakers);
  uint64_t phase = 0;
  system->addSource(4242, 0, [&phase](float* out, UInt32 n, Float64 rate) {
    for (UInt32 i = 0; i < n; ++i) out[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * (phase++) / rate));
  });
  ondrel::SystemAudioTap tap;
  int64_t buffers = 0;
  tap.onAudio = [&](ondrel::PCMBufferPtr buffer) {
    benchmark::DoNotOptimize(buffer->floatChannelData(0));
    ++buffers;
  };
  if (tap.start()) {
    state.SkipWithError("the tap did not start");
    return;
  }
  for (auto _ : state) system->pump(480);
  tap.stop();
  pa::AudioSystem::setShared(nullptr);
  state.counters["buffers"] = benchmark::Counter(static_cast<double>(buffers), benchmark::Counter::kIsRate);
  state.counters["audio_s"] = benchmark::Counter(static_cast<double>(buffers) * 0.01, benchmark::Counter::kIsRate);
  state.counters["cpu_per_audio_s"] =
      benchmark::Counter(static_cast<double>(buffers) * 0.01, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TapToFeed);

}  // namespace

BENCHMARK_MAIN();
