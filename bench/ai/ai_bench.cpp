// Scheduler overhead per request and speech-event decoding throughput.
#include "app/ai/ai_key.h"
#include "platform/storage/base64.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/ai/speech_decoder.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"
#include "platform/system/keychain.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

using namespace ondrel;
using platform::storage::base64Encode;
namespace rt = platform::runtime;

// The order of the members matters: the loop is built on the clock, and `previous` is filled last,
// when the loop exists to be made the main one. The destructor puts the earlier main loop back
// before this one goes.
struct VirtualMain {
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    rt::RunLoop loop{clock};
    rt::RunLoop* previous = rt::RunLoop::setMain(&loop);
    ~VirtualMain() { rt::RunLoop::setMain(previous); }
};

std::shared_ptr<RivoZuvizo> makeClient() {
    // Keep the user's key files and keychain out of it.
    static bool isolated = [] {
        static struct Folder {  // removed as the program exits
            std::string path = (std::filesystem::temp_directory_path() / "ondrel-bench-ai-XXXXXX").string();
            ~Folder() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } folder;
        // mkdtemp writes the final name into `path` itself, so the variable and the removal at
        // exit both use the folder it made. As part of a static's initializer this runs once,
        // however many clients are made.
        if (::mkdtemp(folder.path.data())) ::setenv("XDG_DATA_HOME", folder.path.c_str(), 1);
        AIKey::setKeychain(std::make_shared<platform::system::SimulatedKeychain>());
        return true;
    }();
    (void)isolated;
    auto client = RivoZuvizo::create(nullptr);
    client->config = [] {
        AIConfig c = AIConfig::defaultConfig();
        c.provider = AIProvider::openrouter();
        return c;
    };
    return client;
}

// Counts a request once its turn has come. The task keeps plain pointers, so the client and the
// counter must outlive it.
rt::Task<void> acquireOnce(RivoZuvizo* client, RivoZuvizo::Priority p, int* started) {
    co_await client->acquire(p, std::nullopt);
    ++*started;
}

// A start granted at once (nothing waits, spacing elapsed): the common path.
void BM_SchedulerImmediateStart(benchmark::State& state) {
    VirtualMain main;
    auto client = makeClient();
    int started = 0;
    for (auto _ : state) {
        // Time moves on before each request, so the spacing since the last start has passed and
        // the request needn't wait.
        main.loop.advance(std::chrono::milliseconds(200));
        (void)rt::spawn(acquireOnce(client.get(), RivoZuvizo::Priority::translate, &started));
        main.loop.runUntilIdle();
    }
    benchmark::DoNotOptimize(started);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchedulerImmediateStart);

// A burst of queued requests of mixed priority, served one spacing apart on the virtual clock.
void BM_SchedulerQueuedBurst(benchmark::State& state) {
    VirtualMain main;
    auto client = makeClient();
    const int burst = static_cast<int>(state.range(0));
    int started = 0;
    for (auto _ : state) {
        // i % 3 goes through the priorities 0, 1 and 2 in turn; a burst of 4 has 0, 1, 2, 0.
        for (int i = 0; i < burst; ++i)
            (void)rt::spawn(acquireOnce(client.get(), static_cast<RivoZuvizo::Priority>(i % 3), &started));
        main.loop.runUntilIdle();
        // Time for one start per 100 ms and one more to spare: 500 ms for a burst of 4, 1,700 ms
        // for 16. The next burst then finds an empty queue.
        main.loop.advance(std::chrono::milliseconds(100) * (burst + 1));
    }
    if (started != burst * static_cast<int>(state.iterations())) state.SkipWithError("requests left waiting");
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_SchedulerQueuedBurst)->Arg(4)->Arg(16);

// Server-sent speech events: line splitting, JSON and Base64 decoding of 100 ms PCM pieces.
void BM_SpeechEventDecoding(benchmark::State& state) {
    // 4,800 bytes are 2,400 16-bit samples, 100 ms at 24 kHz, and become 6,400 characters of
    // Base64.
    std::string pcm(4800, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 31);
    std::string body;
    for (int i = 0; i < 200; ++i)
        body += "data: " + nlohmann::json{{"type", "speech.audio.delta"}, {"audio", base64Encode(pcm)}}.dump() + "\n\n";
    body += "data: {\"type\":\"speech.audio.done\"}\n\n";
    // An event is about 6,450 bytes long, so a piece holds some two and a half of them and the
    // decoder has to carry an unfinished line over to the next piece.
    const size_t piece = 16 * 1024;
    size_t base64Bytes = 200 * base64Encode(pcm).size();
    size_t decoded = 0;
    for (auto _ : state) {
        // A new decoder for each pass, so nothing is carried over from the stream before.
        SpeechDecoder d;
        d.mode = SpeechDecoder::Mode::events;
        d.deliver = [&](std::string bytes) { decoded += bytes.size(); };
        for (size_t at = 0; at < body.size(); at += piece) d.data(body.substr(at, piece));
        d.finish();
    }
    benchmark::DoNotOptimize(decoded);
    // Counts the Base64 text alone, 1,280,000 bytes a pass, without the JSON around it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * base64Bytes));
    state.SetLabel("bytes/s of Base64 PCM");
}
BENCHMARK(BM_SpeechEventDecoding);

}  // namespace

BENCHMARK_MAIN();
