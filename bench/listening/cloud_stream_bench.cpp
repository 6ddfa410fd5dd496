// The cloud stream's own cost: an hour of spoken sentences with pauses, fed in 100 ms buffers, cut,
// classified and sent as WAV to a hearing function that answers at once. Counter "cpuSecondsPerHour":
// CPU seconds of the whole process (all threads) per hour of audio. The anchor in the same run is sox
// cutting the same file at its silences, reported the same way (its child process's CPU).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/audio/cloud_hearing.h"
#include "app/listening/cloud_stream.h"
#include "app/settings/debug_log.h"
#include "bench/spoken_hour.h"
#include "platform/runtime/run_loop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace runtime = ondrel::platform::runtime;
using ondrel::AudioFormat;
using ondrel::CloudStream;
using ondrel::PCMBuffer;
using ondrel::bench::processCpuSeconds;

constexpr double kRate = ondrel::platform::sound::fixtures::kRate;

struct Hour {
    fs::path folder;
    fs::path wav;
    std::vector<int16_t> samples;
};

// The spoken hour as 16-bit samples and as a WAV file.
const Hour& hour() {
    static const Hour made = [] {
        const auto spoken = ondrel::bench::spokenHour("listening");
        Hour h;
        h.folder = spoken.folder;
        h.samples.reserve(spoken.samples.size());
        for (float x : spoken.samples) h.samples.push_back(static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        h.wav = h.folder / "hour.wav";
        const auto bytes = ondrel::CloudHearing::wav(h.samples);
        std::ofstream(h.wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return h;
    }();
    return made;
}

void BM_CloudStreamHourOfSpeech(benchmark::State& state) {
    const auto& audio = hour().samples;
    auto& loop = runtime::RunLoop::main();
    int pieces = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        pieces = 0;
        auto stream = CloudStream::create(std::nullopt, [&pieces](std::vector<uint8_t>, double) -> runtime::Task<std::optional<ondrel::CloudHeard>> {
            ++pieces;
            co_return ondrel::CloudHeard{"en", "heard", std::nullopt};
        });
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            const auto n = static_cast<uint32_t>(std::min<std::size_t>(1600, audio.size() - at));
            auto buffer = PCMBuffer::make(AudioFormat::int16Mono(kRate), n);
            std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), n, buffer->int16ChannelData(0));
            buffer->setFrameLength(n);
            stream->append(buffer);
            // Like the importer: keep the stream's work close behind the feeding.
            if ((at / 1600) % 50 == 0) {
                (void)stream->backlog();
                loop.runUntilIdle();
            }
        }
        auto finishing = runtime::spawn(stream->finish());
        loop.runUntil([&] { return finishing.isDone(); }, std::chrono::minutes(10));
        cpu += processCpuSeconds() - before;
    }
    state.counters["cpuSecondsPerHour"] = cpu / static_cast<double>(state.iterations());
    state.counters["pieces"] = pieces;
}
BENCHMARK(BM_CloudStreamHourOfSpeech)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// sox silence 1 0.03 1% 1 0.6 1% : newfile : restart, one file per piece.
void BM_SoxSilenceCutAnchor(benchmark::State& state) {
    const Hour& h = hour();
    double cpu = 0;
    std::size_t pieces = 0;
    for (auto _ : state) {
        const fs::path out = h.folder / "pieces";
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::string> args{"sox", h.wav.string(), (out / "piece.wav").string(), "silence", "1", "0.03", "1%",
                                      "1", "0.6", "1%", ":", "newfile", ":", "restart"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("sox could not be started");
            return;
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sox failed");
            return;
        }
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        pieces = static_cast<std::size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator{}));
    }
    state.counters["cpuSecondsPerHour"] = cpu / static_cast<double>(state.iterations());
    state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_SoxSilenceCutAnchor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stream's diagnostic lines go beside the audio, not into the development log.
    ondrel::setDebugLogPathOverride((hour().folder / "debug.log").string());
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(hour().folder, ignored);
    return 0;
}
