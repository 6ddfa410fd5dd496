// Loading a large record store and exporting a long record to every format.
#include <benchmark/benchmark.h>
#include "bench/process_usage.h"
#include <malloc.h>
#include <simdjson.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/records/head_index.h"
#include "app/records/record_digest.h"
#include "app/records/session_store.h"
#include "app/records/transcript_export.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"

namespace {

using namespace ondrel;
namespace fs = std::filesystem;

constexpr int kRecords = 5000;
constexpr int kLinesPerRecord = 200;
constexpr int kExportLines = 2000;

Session makeRecord(int n, int lines) {
  Session s;
  s.id = "bench-" + std::to_string(n);
  s.startedAt = Date(std::chrono::seconds(1700000000 + n * 3600));
  s.endedAt = s.startedAt + std::chrono::hours(1);
  s.title = "会议 " + std::to_string(n);
  s.hasAudio = true;
  for (int i = 0; i < lines; ++i) {
    TranscriptLine l;
    l.id = "l" + std::to_string(i);
    l.t = i * 4.25;
    l.speaker = i % 3 == 0 ? "me" : "them";
    l.src = "We should ship the release next week after the review.";
    l.dst = "我们应该在评审后下周发布。";
    l.srcLang = "en";
    l.dstLang = "zh-CN";
    if (l.speaker == "them") l.voice = i % 4;
    s.lines.push_back(std::move(l));
  }
  s.voiceNames = VoiceNames{{"1", "Ann"}};
  return s;
}

// When the store folder was written.
std::chrono::system_clock::time_point storeWritten;

// The store folder, written once per process.
const fs::path& storeFolder() {
  static const fs::path folder = [] {
    fs::path root = platform::storage::temporaryFolder() / ("ondrel-records-bench-" + std::to_string(::getpid()));
    for (int n = 0; n < kRecords; ++n) {
      Session s = makeRecord(n, kLinesPerRecord);
      fs::create_directories(root / s.id);
      (void)platform::storage::writeAtomically(root / s.id / "session.json", *encodeSession(s));
    }
    storeWritten = std::chrono::system_clock::now();
    return root;
  }();
  return folder;
}

// CPU seconds of every thread of the process so far.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

using ondrel::bench::residentBytes;

// Bytes the allocator has handed out and not had back, in every arena.
double heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks) + double(info.hblkhd);
}

// What the loaded store keeps, over its records' JSON bytes: resident memory and the allocator's bytes in
// use. First of the program's rows, so that no memory freed by an earlier row is reused unseen.
void BM_StoreMemory(benchmark::State& state) {
  const fs::path& root = storeFolder();
  uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(root)) bytes += fs::file_size(entry.path() / "session.json");
  double resident = 0, heap = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double residentBefore = residentBytes(), heapBefore = heapBytes();
    SessionStore store(root);
    resident = residentBytes() - residentBefore;
    heap = heapBytes() - heapBefore;
    if (store.sessions.peek().size() != size_t(kRecords)) state.SkipWithError("not every record loaded");
  }
  state.counters["residentOverJson"] = resident / double(bytes);
  state.counters["heapOverJson"] = heap / double(bytes);
  state.counters["jsonMB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_StoreMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LoadStore(benchmark::State& state) {
  const fs::path& root = storeFolder();
  size_t loaded = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuSeconds();
    SessionStore store(root);
    cpu += processCpuSeconds() - before;
    loaded = store.sessions.peek().size();
    benchmark::DoNotOptimize(loaded);
  }
  if (loaded != size_t(kRecords)) state.SkipWithError("not every record loaded");
  state.counters["records_per_second"] =
      benchmark::Counter(double(kRecords), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpuSeconds"] = cpu / double(state.iterations());
}
// CPU time of every thread: the load on one core, whatever the machine has.
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// A reading begun ahead, as at the application's start: until its store lists the newest records (the
// newest section and the first record after it), in wall time and CPU time of every thread.
void BM_ListNewest(benchmark::State& state) {
  const fs::path& root = storeFolder();
  size_t listed = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuSeconds();
    SessionStore::startReading(root);
    auto store = std::make_unique<SessionStore>(root);
    cpu += processCpuSeconds() - before;
    listed = store->sessions.peek().size();
    state.PauseTiming();
    store->finishReading();
    if (store->sessions.peek().size() != size_t(kRecords)) state.SkipWithError("not every record listed");
    store.reset();
    state.ResumeTiming();
  }
  if (listed == 0 || listed >= size_t(kRecords)) state.SkipWithError("the newest records were not listed first");
  state.counters["listed"] = double(listed);
  state.counters["cpuSeconds"] = cpu / double(state.iterations());
}
BENCHMARK(BM_ListNewest)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The store loaded as at the application's start, to its last record: the reading begun ahead, the newest
// listed, the others read by the reading's own threads and listed on the main loop. CPU seconds of every
// thread; `digests`: on to what the store's own thread makes of the listed records for a search; `kept`: with
// the heads an earlier start kept (every start but the first, or the first after the cache is cleared).
double loadAheadOnce(bool digests, bool kept, bool& all) {
  const fs::path& root = storeFolder();
  const fs::path heads = HeadIndex::fileFor(root);
  if (kept && !fs::exists(heads)) {
    // As a store written before the start: a folder changed in the last seconds is looked through again.
    std::this_thread::sleep_until(storeWritten + std::chrono::seconds(3));
    SessionStore::startReading(root);
    SessionStore store(root);
    store.finishReading();
    store.waitForSaves();
  }
  std::error_code ec;
  if (!kept) fs::remove(heads, ec);
  const double before = processCpuSeconds();
  SessionStore::startReading(root);
  SessionStore store(root);
  platform::runtime::RunLoop::main().runUntil([&] { return store.sessions.peek().size() == size_t(kRecords); },
                                             std::chrono::seconds(120));
  if (digests) store.awaitDigests();
  const double cpu = processCpuSeconds() - before;
  all = store.sessions.peek().size() == size_t(kRecords);
  return cpu;
}

void loadAhead(benchmark::State& state, bool digests, bool kept = true) {
  double cpu = 0;
  for (auto _ : state) {
    bool all = false;
    cpu += loadAheadOnce(digests, kept, all);
    if (!all) state.SkipWithError("not every record loaded");
  }
  state.counters["cpuSeconds"] = cpu / double(state.iterations());
}
void BM_LoadStoreAhead(benchmark::State& state) { loadAhead(state, false); }
BENCHMARK(BM_LoadStoreAhead)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
void BM_LoadStoreAheadFirst(benchmark::State& state) { loadAhead(state, false, false); }
BENCHMARK(BM_LoadStoreAheadFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
void BM_LoadStoreAheadDigested(benchmark::State& state) { loadAhead(state, true); }
BENCHMARK(BM_LoadStoreAheadDigested)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// The store's files, each parsed by simdjson's DOM parser on one thread as read from disk: CPU seconds.
double simdjsonOnce(simdjson::dom::parser& parser, size_t& parsed) {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(storeFolder())) made.push_back(entry.path() / "session.json");
    return made;
  }();
  const double before = processCpuSeconds();
  parsed = 0;
  for (const auto& file : files) {
    simdjson::dom::element doc;
    parsed += !parser.load(file.string()).get(doc);
  }
  return processCpuSeconds() - before;
}

// The anchor of BM_LoadStore and BM_LoadStoreAhead.
void BM_SimdjsonDomAnchor(benchmark::State& state) {
  simdjson::dom::parser parser;
  size_t parsed = 0;
  double cpu = 0;
  for (auto _ : state) {
    cpu += simdjsonOnce(parser, parsed);
    benchmark::DoNotOptimize(parsed);
  }
  if (parsed != size_t(kRecords)) state.SkipWithError("not every file parsed");
  state.counters["cpuSeconds"] = cpu / double(state.iterations());
}
BENCHMARK(BM_SimdjsonDomAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// BM_LoadStoreAhead over its anchor, each load run beside an anchor run: the median of their ratios, which a
// machine whose speed drifts from one row to the next moves less than the rows' own ratio.
void BM_LoadStoreAheadOverAnchor(benchmark::State& state) {
  simdjson::dom::parser parser;
  std::vector<double> ratios;
  for (auto _ : state) {
    size_t parsed = 0;
    bool all = false;
    const double anchor = simdjsonOnce(parser, parsed);
    const double load = loadAheadOnce(false, true, all);
    if (!all || parsed != size_t(kRecords)) state.SkipWithError("not every record loaded");
    ratios.push_back(load / anchor);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["ratioMax"] = ratios.back();
}
BENCHMARK(BM_LoadStoreAheadOverAnchor)->Unit(benchmark::kMillisecond)->Iterations(7)->MeasureProcessCPUTime();

// One record of 10^6 lines (about 270 MB) loaded by the store: its time and the memory it takes over its
// JSON bytes.
void BM_LoadHugeRecord(benchmark::State& state) {
  constexpr int kHugeLines = 1'000'000;
  const fs::path root = storeFolder().parent_path() / (storeFolder().filename().string() + "-huge");
  uintmax_t bytes = 0;
  {
    Session s = makeRecord(0, kHugeLines);
    fs::create_directories(root / s.id);
    (void)platform::storage::writeAtomically(root / s.id / "session.json", *encodeSession(s));
    bytes = fs::file_size(root / s.id / "session.json");
  }
  malloc_trim(0);
  double memory = 0, heap = 0;
  for (auto _ : state) {
    const double before = residentBytes(), heapBefore = heapBytes();
    SessionStore store(root);
    memory = residentBytes() - before;
    heap = heapBytes() - heapBefore;
    if (store.sessions.peek().size() != 1) state.SkipWithError("the record did not load");
  }
  state.counters["memoryOverJson"] = memory / double(bytes);
  state.counters["heapOverJson"] = heap / double(bytes);
  state.counters["jsonMB"] = double(bytes) / 1e6;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_LoadHugeRecord)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The store's record files decoded from memory: the decoding share of a load.
void BM_DecodeRecords(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(storeFolder()))
    texts.push_back(platform::storage::readFile(entry.path() / "session.json").value_or(""));
  size_t decoded = 0;
  for (auto _ : state) {
    decoded = 0;
    for (const auto& text : texts) decoded += decodeSession(text).has_value();
    benchmark::DoNotOptimize(decoded);
  }
  if (decoded != size_t(kRecords)) state.SkipWithError("not every record decoded");
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the store's records give a search, made of the records decoded: the digest's share of a load.
void BM_DigestRecords(benchmark::State& state) {
  std::vector<Session> records;
  for (const auto& entry : fs::directory_iterator(storeFolder()))
    records.push_back(*decodeSession(platform::storage::readFile(entry.path() / "session.json").value_or("")));
  for (auto _ : state)
    for (const auto& s : records) benchmark::DoNotOptimize(RecordDigest::of(s));
}
BENCHMARK(BM_DigestRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

const Session& exportRecord() {
  static const Session s = [] {
    Session r = makeRecord(0, kExportLines);
    MeetingNotes n;
    n.summary = "说话人 1 提议发布";
    NoteTopic t;
    t.start = 60;
    t.title = "发布";
    t.points = {"下周", "先灰度"};
    n.topics = {t};
    r.notes = n;
    return r;
  }();
  return s;
}

void BM_ExportMarkdown(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TranscriptExport::markdown(exportRecord()));
}
BENCHMARK(BM_ExportMarkdown)->Unit(benchmark::kMillisecond);

void BM_ExportSrt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TranscriptExport::srt(exportRecord()));
}
BENCHMARK(BM_ExportSrt)->Unit(benchmark::kMillisecond);

void BM_ExportDocx(benchmark::State& state) {
  for (auto _ : state) {
    auto result = TranscriptExport::docx(exportRecord());
    if (!result.data) state.SkipWithError(result.error.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExportDocx)->Unit(benchmark::kMillisecond);

void BM_EncodeRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encodeSession(exportRecord()));
}
BENCHMARK(BM_EncodeRecord)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The heads the store keeps go to a cache folder of the run's own.
  const fs::path cache = platform::storage::temporaryFolder() / ("ondrel-records-bench-cache-" + std::to_string(::getpid()));
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(cache, ec);
  fs::remove_all(platform::storage::temporaryFolder() /
                     ("ondrel-records-bench-" + std::to_string(::getpid())),
                 ec);
  return 0;
}
