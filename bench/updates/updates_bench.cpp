// Update checks on a 200 MB release archive: the SHA-256 of the file in 1 MiB reads and the in-process
// unpacking with its safety checks (counter "MBPerSecond"), beside `sha256sum` and `unzip` on the same
// file in the same run.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "app/updates/unpack.h"
#include "app/updates/updater.h"
#include "testing/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using ondrel::testing::runProgram;

constexpr std::size_t kFiles = 82;
// The letters are 16 equally likely ones, 4 bits of information in each 8-bit char, so these 344
// MB cannot shrink much below 172 MB.
constexpr std::size_t kFileBytes = 4 << 20;  // 82 × 4 MiB, deflated to about 200 MB

// The size is that of the zip file in units of 1e6 bytes. All four counters use it, so the
// unpacking speeds are also in compressed megabytes, not unpacked ones.
struct Archive {
    fs::path folder, zip;
    double megabytes = 0;
};

// Half-compressible content (random words over a small alphabet), deflated.
const Archive& archive() {
    // Made once, on the first call, and shared by all the benchmarks. They call archive() before
    // their loops, so making it is not timed.
    static const Archive made = [] {
        Archive a;
        std::string pattern = (fs::temp_directory_path() / "ondrel-bench-updates-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so the pattern holds the real
        // folder afterwards.
        if (!mkdtemp(pattern.data())) std::abort();
        a.folder = pattern;
        a.zip = a.folder / "Ondrel-9.0.0-Linux.zip";
        int error = 0;
        zip_t* z = zip_open(a.zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!z) std::abort();
        // The fixed seed gives the same contents on every run, which keeps results comparable.
        std::mt19937 random(7);
        // libzip does not copy these buffers and reads them only in zip_close, so they must stay
        // alive and unmoved until then. The vector has its full size from the start for that
        // reason.
        std::vector<std::string> contents(kFiles);
        for (std::size_t i = 0; i < kFiles; ++i) {
            auto& c = contents[i];
            c.resize(kFileBytes);
            for (auto& ch : c) ch = static_cast<char>('a' + random() % 16);
            auto name = "share/ondrel/data-" + std::to_string(i);
            auto index = zip_file_add(z, name.c_str(), zip_source_buffer(z, c.data(), c.size(), 0), 0);
            if (index < 0) std::abort();
            zip_set_file_compression(z, index, ZIP_CM_DEFLATE, 1);
        }
        // The deflating and writing happen here, so the file size can only be taken afterwards.
        if (zip_close(z) != 0) std::abort();
        a.megabytes = double(fs::file_size(a.zip)) / 1e6;
        return a;
    }();
    return made;
}

void BM_Sha256OfArchive(benchmark::State& state) {
    const auto& a = archive();
    for (auto _ : state) benchmark::DoNotOptimize(ondrel::updates::sha256OfFile(a.zip));
    state.counters["MBPerSecond"] =
        benchmark::Counter(a.megabytes * double(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, as for the anchors: their work runs in a child process, whose CPU time this process's
// clock would miss. The rate counter then divides by wall time too.
BENCHMARK(BM_Sha256OfArchive)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumAnchor(benchmark::State& state) {
    const auto& a = archive();
    // Starting the process is part of each measurement. A failure leaves the loop at once and
    // reports an error without a speed.
    for (auto _ : state)
        if (!runProgram({"sha256sum", a.zip.string()})) return state.SkipWithError("sha256sum failed");
    state.counters["MBPerSecond"] =
        benchmark::Counter(archive().megabytes * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256sumAnchor)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnpackArchive(benchmark::State& state) {
    const auto& a = archive();
    for (auto _ : state) {
        auto out = a.folder / "unpacked";
        // Each pass unpacks into a fresh folder. The delete is timed, but BM_UnzipAnchor does the
        // same, so it weighs on both.
        fs::remove_all(out);
        ondrel::updates::unpackArchive(a.zip, out);
    }
    state.counters["MBPerSecond"] =
        benchmark::Counter(a.megabytes * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnpackArchive)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipAnchor(benchmark::State& state) {
    const auto& a = archive();
    for (auto _ : state) {
        auto out = a.folder / "unzipped";
        fs::remove_all(out);
        // With -o unzip overwrites without asking, so it cannot stop at a prompt.
        if (!runProgram({"unzip", "-q", "-o", a.zip.string(), "-d", out.string()})) return state.SkipWithError("unzip failed");
    }
    state.counters["MBPerSecond"] =
        benchmark::Counter(archive().megabytes * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnzipAnchor)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the temporary folder, with the archive and the
// unpacked trees, is deleted after the last benchmark. A failed delete does not change the exit
// status.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ignored;
    if (!archive().folder.empty()) fs::remove_all(archive().folder, ignored);
    return 0;
}
