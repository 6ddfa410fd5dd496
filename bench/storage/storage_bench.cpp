// Cost of the JSON encoder on record-sized documents and of a settings save burst on the defaults file.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "platform/storage/defaults.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"

namespace storage = ondrel::platform::storage;
using nlohmann::json;

namespace {

// Times JSON encoding and decoding of a synthetic record, and bursts of string writes through
// file-backed defaults. The encode and decode benchmarks share one record builder, whose argument
// sets the number of transcript lines, and they call it before the timed loop so that only the
// conversion is measured. Both report throughput in bytes of the encoded text. The defaults
// benchmark works apart from them, in a temporary folder named after the process id.
json recordWithLines(int count) {
    json lines = json::array();
    for (int i = 0; i < count; ++i) {
        // The remainders vary the lines: 0 and 3 are "me", 1 and 2 are "them", and voice runs 0,
        // 1, 2, 3 and starts over.
        lines.push_back({{"id", "line-" + std::to_string(i)},
                         {"t", i * 2.75},
                         {"speaker", i % 3 ? "them" : "me"},
                         {"src", "这是一句用来测量编码速度的中文句子，带一点 English words."},
                         {"dst", "A sentence used to measure how fast records are encoded."},
                         {"srcLang", "zh-CN"},
                         {"dstLang", "en"},
                         {"voice", i % 4}});
    }
    return {{"id", "20260301-093000"},
            {"title", "会议 3月1日 09:30"},
            {"startedAt", "2026-03-01T09:30:00Z"},
            {"hasAudio", true},
            {"sourcePath", "/home/user/.local/share/Ondrel/Sessions/20260301-093000/system.m4a"},
            {"lines", lines}};
}

void BM_EncodeRecord(benchmark::State& state) {
    json record = recordWithLines(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = storage::encodeJson(record, {.escapeSlashes = true});
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    // Every pass encodes the same record, so the size of the last text times the number of passes
    // is the total.
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_EncodeRecord)->Arg(100)->Arg(1000)->Arg(5000);

void BM_DecodeRecord(benchmark::State& state) {
    std::string text = *storage::encodeJson(recordWithLines(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(storage::decodeJson(text));
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_DecodeRecord)->Arg(1000);

// One settings assignment rewrites every key: 39 writes of the defaults file.
void BM_DefaultsSaveBurst(benchmark::State& state) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ondrel-bench-" + std::to_string(::getpid()));
    (void)storage::createPrivateFolder(dir);
    storage::FileDefaults defaults(dir / "defaults.json");
    for (auto _ : state) {
        // The first pass adds key0 to key38; later passes set the same keys to the same value, so
        // the set of keys stops growing.
        for (int key = 0; key < 39; ++key) defaults.setString("key" + std::to_string(key), "value");
    }
    (void)storage::removeItem(dir);
}
BENCHMARK(BM_DefaultsSaveBurst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
