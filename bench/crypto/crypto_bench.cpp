// SHA-256 throughput over a large buffer (counter "MBps", 10^6 bytes per second). The anchor in the same
// bench/run is `openssl dgst -sha256` over a file of the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/crypto/crypto.h"

namespace {

void BM_Sha256_64MiB(benchmark::State& state) {
    std::vector<std::uint8_t> data(64u << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    for (auto _ : state) benchmark::DoNotOptimize(ondrel::platform::crypto::sha256(ondrel::platform::crypto::ByteView(data.data(), data.size())));
    state.counters["MBps"] = benchmark::Counter(static_cast<double>(data.size()) * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
