// Decoding an AAC (M4A) file to float samples, as the player and the record tools read recordings
// (counter "xRealTime": seconds of audio decoded per second). The file and the anchor come from bench/run:
// $ONDREL_BENCH_DATA/tone.m4a, and the `ffmpeg` command decoding the same file to raw float samples.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/audio/audio_file.h"

namespace {

void BM_DecodeM4A(benchmark::State& state) {
    const char* data = std::getenv("ONDREL_BENCH_DATA");
    const auto file = std::filesystem::path(data ? data : "") / "tone.m4a";
    if (!data || !std::filesystem::exists(file)) {
        state.SkipWithError("no $ONDREL_BENCH_DATA/tone.m4a (bench/run prepares it)");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        std::string error;
        auto reader = ondrel::platform::audio::AudioFileReader::open(file, &error);
        if (!reader) {
            state.SkipWithError(error.c_str());
            return;
        }
        while (auto buffer = reader->read(4096))
            seconds += buffer->duration();
    }
    state.counters["xRealTime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeM4A)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
