// The media player on a one-hour M4A through the simulated output: how long a seek takes until the next
// output cycle has sound (counters "medianMs" and "p99Ms" over 200 seeks to random places), and the CPU
// one second of playback costs at 1×, 1.5× and 2× (counter "cpuMsPerSecond": decoding, stretching and the
// output's cycles). The file is made once per run in a temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/audio/media_player.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/runtime/run_loop.h"

namespace {

namespace audio = ondrel::platform::audio;
namespace rt = ondrel::platform::runtime;
constexpr double kRate = 48000;
constexpr double kHour = 3600;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A speaking-like hour: a 220 Hz tone whose level swells and fades every few seconds.
struct HourFile {
    std::filesystem::path dir, path;
    bool ok = false;
    HourFile() {
        dir = std::filesystem::temp_directory_path() / ("ondrel-media-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = dir / "hour.m4a";
        audio::FileSettings settings;
        settings.type = audio::FileType::m4aAAC;
        settings.sampleRate = kRate;
        settings.bitRate = 64000;
        auto file = audio::AudioFile::openForWriting(path, settings, audio::AudioFormat::float32Mono(kRate));
        if (!file) return;
        std::vector<float> block(48000);
        for (size_t second = 0; second < size_t(kHour); ++second) {
            for (size_t i = 0; i < block.size(); ++i) {
                const double t = double(second) + double(i) / kRate;
                block[i] = float(0.3 * (0.5 + 0.5 * std::sin(t * 1.3)) * std::sin(2 * M_PI * 220 * t));
            }
            if (!file->write(*audio::PCMBuffer::fromFloats(kRate, block))) return;
        }
        ok = file->close();
    }
    ~HourFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

HourFile& hour() {
    static HourFile file;
    return file;
}

struct Rig {
    rt::RunLoop loop{};
    std::shared_ptr<audio::SimAudioSystem> sim;
    std::uint32_t speakers = 0;
    std::unique_ptr<audio::MediaPlayer> player;
    explicit Rig(const std::filesystem::path& dir) : sim(std::make_shared<audio::SimAudioSystem>(dir / "sim")) {
        speakers = sim->addDevice({"spk", "Speakers", 0, 2, kRate});
        sim->setDefaultOutput(speakers);
        player = std::make_unique<audio::MediaPlayer>(hour().path, sim, loop);
    }
};

void BM_SeekToSound(benchmark::State& state) {
    if (!hour().ok) {
        state.SkipWithError("could not write the hour file");
        return;
    }
    Rig rig(hour().dir);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> place(0, kHour - 5);
    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < 200; ++i) {
            const auto start = std::chrono::steady_clock::now();
            rig.player->seek(place(random));
            rig.player->play(1);
            // Sound for one 10 ms output cycle.
            if (!rig.player->waitUntilReady(0.01)) {
                state.SkipWithError("no sound after a seek");
                return;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            rig.sim->pump(480);
            rig.loop.runUntilIdle();
            rig.player->pause();
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["medianMs"] = ms[ms.size() / 2];
    state.counters["p99Ms"] = ms[std::min(ms.size() - 1, size_t(std::ceil(ms.size() * 0.99)) - 1)];
}
BENCHMARK(BM_SeekToSound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaybackCpu(benchmark::State& state) {
    if (!hour().ok) {
        state.SkipWithError("could not write the hour file");
        return;
    }
    const float rate = float(state.range(0)) / 10;
    Rig rig(hour().dir);
    rig.player->seek(600);
    rig.player->play(rate);
    double cpu = 0, played = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        // 60 s of output in 10 ms cycles, as fast as the decoder keeps up.
        for (int i = 0; i < 6000; ++i) {
            if (!rig.player->waitUntilReady(0.01)) {
                state.SkipWithError("the decoder fell behind");
                return;
            }
            rig.sim->pump(480);
            rig.loop.runUntilIdle();
        }
        cpu += cpuSeconds() - before;
        played += 60;
        rig.sim->clearPlayed();
    }
    state.counters["cpuMsPerSecond"] = 1000 * cpu / played;
}
BENCHMARK(BM_PlaybackCpu)->Arg(10)->Arg(15)->Arg(20)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
