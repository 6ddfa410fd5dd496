// The cost of one IO cycle of the loopback driver (write 512 frames to the output, read 512 from the input)
// and the latency the loopback adds, driving the built bundle through its interface table as a host does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/plugin/plugin_bundle.h"
#include "platform/plugin/plugin_host.h"
#include "testing/support/build_dir.h"

namespace {

using ondrel::platform::plugin::loadAudioDriver;
using ondrel::platform::plugin::PlugInHost;

constexpr UInt32 kFrames = 512;
constexpr AudioObjectID kDevice = 2, kInput = 3, kOutput = 4;

AudioServerPlugInDriverRef driver() {
  static PlugInHost host;
  static AudioServerPlugInDriverRef loaded = [] {
    std::string error;
    auto result = loadAudioDriver((ondrel::testing::buildDir() / "OndrelAudio.driver").string(), &error);
    if (result.driver == nullptr || (*result.driver)->Initialize(result.driver, host.ref()) != 0) {
      std::fprintf(stderr, "cannot load the driver: %s\n", error.c_str());
      std::exit(1);
    }
    (*result.driver)->StartIO(result.driver, kDevice, 1);
    return result.driver;
  }();
  return loaded;
}

void BM_IOCycle(benchmark::State& state) {
  AudioServerPlugInDriverRef d = driver();
  std::vector<float> out(kFrames), in(kFrames);
  for (UInt32 i = 0; i < kFrames; ++i) out[i] = static_cast<float>(i) / kFrames - 0.5f;
  AudioServerPlugInIOCycleInfo cycle{};
  Float64 time = 0;
  for (auto _ : state) {
    cycle.mIOCycleCounter++;
    cycle.mOutputTime.mSampleTime = time;
    cycle.mInputTime.mSampleTime = time;
    (*d)->DoIOOperation(d, kDevice, kOutput, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle, out.data(),
                        nullptr);
    (*d)->DoIOOperation(d, kDevice, kInput, 2, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle, in.data(),
                        nullptr);
    benchmark::DoNotOptimize(in.data());
    time += kFrames;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_IOCycle);

// Each cycle plays a block with one impulse and records the same cycle's input; the counter is how many
// frames later the impulse comes out of the input than it went into the output.
void BM_LoopbackLatency(benchmark::State& state) {
  AudioServerPlugInDriverRef d = driver();
  std::vector<float> out(kFrames), in(kFrames);
  AudioServerPlugInIOCycleInfo cycle{};
  Float64 time = 1'000'000;
  double latencySum = 0;
  int64_t measured = 0, missed = 0;
  for (auto _ : state) {
    UInt32 impulse = static_cast<UInt32>(measured * 37 % kFrames);
    std::fill(out.begin(), out.end(), 0.0f);
    out[impulse] = 1.0f;
    cycle.mOutputTime.mSampleTime = time;
    cycle.mInputTime.mSampleTime = time;
    (*d)->DoIOOperation(d, kDevice, kOutput, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle, out.data(),
                        nullptr);
    (*d)->DoIOOperation(d, kDevice, kInput, 2, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle, in.data(),
                        nullptr);
    int found = -1;
    for (UInt32 i = 0; i < kFrames && found < 0; ++i) {
      if (in[i] == 1.0f) found = static_cast<int>(i);
    }
    if (found < 0) {
      ++missed;
    } else {
      latencySum += found - static_cast<int>(impulse);
    }
    ++measured;
    time += kFrames;
  }
  state.counters["latency_frames"] = measured > missed ? latencySum / static_cast<double>(measured - missed) : -1;
  state.counters["missed_blocks"] = static_cast<double>(missed);
}
BENCHMARK(BM_LoopbackLatency);

}  // namespace

BENCHMARK_MAIN();
