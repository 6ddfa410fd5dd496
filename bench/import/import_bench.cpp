// File import: extracting an hour of 48 kHz stereo AAC into the 16 kHz mono float CAF the run hears
// (counter "minutesPerSecond": minutes of audio per second), beside the `ffmpeg` command decoding the same
// file to 16 kHz mono in the same run; and the hearing of that hour (feeding in 100 ms chunks, the cloud
// stream, line making) with a hearing function that answers at once (counter "cpuSecondsPerHour": CPU
// seconds of the whole process while the job is hearing).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/import/file_importer.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/listening/recognition.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "bench/spoken_hour.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/run_loop.h"
#include "platform/sound/sound_fixtures_test.h"
#include "platform/storage/defaults.h"
#include "testing/support/run_program.h"

namespace {

namespace fs = std::filesystem;
namespace runtime = ondrel::platform::runtime;
namespace audio = ondrel::platform::audio;
namespace fixtures = ondrel::platform::sound::fixtures;
using ondrel::FileImporter;
using ondrel::bench::processCpuSeconds;
using ondrel::testing::runProgram;

constexpr double kHour = 3600;

struct Hour {
    fs::path folder;
    fs::path m4a;
};

// The spoken hour as 48 kHz stereo AAC.
const Hour& hour() {
    static const Hour made = [] {
        auto spoken = ondrel::bench::spokenHour("import");
        Hour h;
        h.folder = spoken.folder;
        const fs::path wav = h.folder / "hour.wav";
        auto file = audio::AudioFile::openForWriting(wav, {audio::FileType::wav, fixtures::kRate, 1, 0, audio::CommonFormat::int16},
                                                     audio::AudioFormat::float32Mono(fixtures::kRate));
        if (!file || !file->write(*audio::PCMBuffer::fromFloats(fixtures::kRate, spoken.samples)) || !file->close()) std::abort();
        h.m4a = h.folder / "hour.m4a";
        if (!runProgram({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a",
                  "128k", h.m4a.string()}))
            std::abort();
        fs::remove(wav);
        return h;
    }();
    return made;
}

void BM_ExtractHourOfAAC(benchmark::State& state) {
    const Hour& h = hour();
    double seconds = 0;
    for (auto _ : state) {
        auto extraction = FileImporter::extractAudio(h.m4a, h.folder / "hour.caf");
        if (extraction.error) {
            state.SkipWithError(extraction.error->description.c_str());
            return;
        }
        seconds += extraction.seconds;
    }
    state.counters["minutesPerSecond"] = benchmark::Counter(seconds / 60, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractHourOfAAC)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ffmpeg -threads 1 decoding the same file to 16 kHz mono float samples, thrown away.
void BM_FfmpegHourTo16kMonoAnchor(benchmark::State& state) {
    const Hour& h = hour();
    for (auto _ : state) {
        if (!runProgram({"ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", h.m4a.string(), "-ar", "16000", "-ac", "1", "-f",
                  "f32le", "/dev/null"})) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["minutesPerSecond"] =
        benchmark::Counter(kHour / 60 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegHourTo16kMonoAnchor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

runtime::Task<std::optional<ondrel::CloudHeard>> heardAtOnce(std::vector<uint8_t>, double, std::optional<std::string>) {
    co_return ondrel::CloudHeard{"zh-CN", "好的，我们继续讨论下一个问题。", "好的，我们继续讨论下一个问题。"};
}

// A whole import of the hour; the CPU counted from the start of hearing to its end.
void BM_HearHourWithInstantAnswers(benchmark::State& state) {
    const Hour& h = hour();
    auto& loop = runtime::RunLoop::main();
    ondrel::platform::storage::MemoryDefaults defaults;
    ondrel::AppSettings settings(defaults, false, [] { return std::vector<std::string>{"zh-CN"}; });
    settings.target.set("zh-CN");  // answers in the target language need no translation
    ondrel::AIKey::cache("dora", "bench-key");
    auto translator = std::make_shared<ondrel::TranslationService>(ondrel::RivoZuvizo::create());
    ondrel::Recognition::cloudHear = heardAtOnce;
    double cpu = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto store = std::make_shared<ondrel::SessionStore>(h.folder / "Sessions");
        auto importer = FileImporter::create(store, settings, translator);
        double hearingFrom = 0;
        auto watch = importer->phase.sink([&](FileImporter::Phase phase) {
            if (phase == FileImporter::Phase::transcribing) hearingFrom = processCpuSeconds();
            if (phase == FileImporter::Phase::translating) cpu += processCpuSeconds() - hearingFrom;
        });
        std::string id;
        auto adding = runtime::spawn([&]() -> runtime::Task<void> {
            std::vector<fs::path> files{h.m4a};
            auto ids = co_await importer->add(std::move(files));
            id = ids.at(0);
        });
        loop.runUntil([&] { return adding.isDone() && !importer->busy(); }, std::chrono::minutes(30));
        if (auto record = store->session(id)) lines = record->lines.size();
    }
    ondrel::Recognition::cloudHear = {};
    state.counters["cpuSecondsPerHour"] = cpu / static_cast<double>(state.iterations());
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_HearHourWithInstantAnswers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The run's diagnostic lines and its temporary audio go beside the hour, not into the development log.
    ondrel::setDebugLogPathOverride((hour().folder / "debug.log").string());
    ::setenv("TMPDIR", hour().folder.c_str(), 1);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(hour().folder, ignored);
    return 0;
}
