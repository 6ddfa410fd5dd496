// Cost on the main thread of recording one sentence (its metrics line opened, appended and closed, and its
// log line) and of the text report over a full store, beside a plain JSON dump of the same record appended
// to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/diagnostics/diagnostics.h"
#include "app/settings/debug_log.h"
#include "platform/storage/files.h"

namespace {

using namespace ondrel;
namespace fs = std::filesystem;

SentenceTiming timing(int n) {
    SentenceTiming t;
    t.id = SentenceTiming::newID();
    t.at = platform::runtime::Date(std::chrono::seconds(1767225600 + n));
    t.side = n % 2 ? "them" : "me";
    t.chars = 42;
    t.recognize = 0.35 + n % 7 * 0.01;
    t.queue = 0.02;
    t.translate = 0.8 + n % 13 * 0.05;
    t.voice = 0.4;
    t.failed = 0.0;
    t.via = n % 5 ? "openrouter/google/gemini-2.5-flash" : "live";
    t.fallbacks = {"dora:timeout"};
    t.firstAudio = 0.6 + n % 3 * 0.1;
    return t;
}

// A scratch folder for the metrics file and the log, removed at exit.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("ondrel-diagnostics-bench-" + std::to_string(::getpid()));
    Scratch() {
        fs::create_directories(dir / "live");
        setDebugLogPathOverride((dir / "debug.log").string());
    }
    ~Scratch() {
        setDebugLogPathOverride(std::nullopt);
        fs::remove_all(dir);
    }
    void truncate() {
        fs::remove(dir / "live" / Diagnostics::metricsFileName);
        fs::remove(dir / "debug.log");
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void BM_RecordSentence(benchmark::State& state) {
    Scratch& s = scratch();
    s.truncate();
    Diagnostics diag;
    diag.enabled = [] { return true; };
    diag.folder = [&s] { return std::optional(s.dir / "live"); };
    SentenceTiming t = timing(1);
    for (auto _ : state) diag.record(t);
    s.truncate();
}
BENCHMARK(BM_RecordSentence);

// The anchor: the same record dumped by the JSON library and appended to a file, opened and closed each time.
void BM_PlainDumpAppend(benchmark::State& state) {
    Scratch& s = scratch();
    s.truncate();
    const fs::path file = s.dir / "live" / "plain.jsonl";
    SentenceTiming t = timing(1);
    for (auto _ : state) {
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << t.toJson().dump() << '\n';
    }
    fs::remove(file);
}
BENCHMARK(BM_PlainDumpAppend);

// 500 sentences; argument 1 keeps every fifth on the live legs (the live series), 0 none (the listening ones).
void BM_ReportFullStore(benchmark::State& state) {
    const bool live = state.range(0) != 0;
    Diagnostics diag;
    diag.enabled = [] { return true; };
    diag.begin();
    for (std::size_t n = 0; n < Diagnostics::maxSentences; ++n) {
        SentenceTiming t = timing(static_cast<int>(n));
        if (!live && t.via == "live") t.via = "dora";
        diag.record(t);
    }
    scratch().truncate();
    for (auto _ : state) benchmark::DoNotOptimize(diag.report("1.0", live ? "live" : "free"));
}
BENCHMARK(BM_ReportFullStore)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
