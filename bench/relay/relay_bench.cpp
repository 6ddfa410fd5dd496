// Live-leg costs: the delay from a stand-in's frame to the leg's text hook over loopback, the CPU time of
// encoding and parsing frames, and the main-thread cost of one 100 ms chunk in the caption transcriber leg.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "app/relay/gemini_live_leg.h"
#include "app/relay/gemini_live_messages.h"
#include "app/relay/zuzi_caption_leg.h"
#include "platform/runtime/run_loop.h"
#include "testing/gemini_live/gemini_live_stand_in.h"

namespace {

using namespace ondrel;
using ondrel::testing::LiveStep;
using Clock = std::chrono::steady_clock;

long long nowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The stand-in stamps each frame with the steady clock as it writes it; the leg's hook reads the stamp.
void BM_FrameToText(benchmark::State& state) {
    constexpr int kFrames = 10000;
    std::vector<double> delays;
    delays.reserve(kFrames);
    auto& loop = platform::runtime::RunLoop::main();
    for (auto _ : state) {
        ondrel::testing::GeminiLiveStandIn server("t");
        server.enqueue({LiveStep::awaitSetup(), LiveStep::text(ondrel::testing::live::setupComplete()),
                        LiveStep::awaitAudio(1), LiveStep::stampedTexts(kFrames)});
        GeminiLiveLeg::Plan plan;
        plan.wsURL = *platform::net::Url::parse(server.url("/ws"));
        plan.model = "m";
        plan.targetLanguageCode = "zh-Hans";
        plan.ephemeralToken = "t";
        auto leg = GeminiLiveLeg::make(plan);
        int received = 0;
        leg->onTranscript = [&](GeminiLiveLeg::TextKind, const std::string& text, bool) {
            delays.push_back(double(nowNanos() - std::stoll(text)) / 1000.0);
            ++received;
        };
        bool connected = false;
        auto task = platform::runtime::spawn([&]() -> platform::runtime::Task<void> {
            co_await leg->connect();
            connected = true;
        });
        loop.runUntil([&] { return connected; }, std::chrono::seconds(10));
        leg->push(std::vector<float>(1600, 0.0f));
        loop.runUntil([&] { return received == kFrames; }, std::chrono::seconds(60));
        leg->close();
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        state.counters["median_us"] = delays[delays.size() / 2];
        state.counters["p99_us"] = delays[delays.size() * 99 / 100];
        state.counters["frames"] = double(delays.size());
    }
}
BENCHMARK(BM_FrameToText)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EncodeAudioFrame(benchmark::State& state) {
    std::vector<float> samples(1600);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 200) / 200.0f - 0.5f;
    for (auto _ : state) benchmark::DoNotOptimize(gemini::audioInput(samples));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAudioFrame);

void BM_ParseSpeechFrame(benchmark::State& state) {
    auto frame = ondrel::testing::live::modelAudio(std::vector<int16_t>(2400, 1234));
    for (auto _ : state) {
        auto m = gemini::parseServerMessage(frame);
        benchmark::DoNotOptimize(gemini::floatsFromPcm16(*m->content->parts[0].data));
    }
}
BENCHMARK(BM_ParseSpeechFrame);

// Speech and pauses, cut into pieces as they come; the transcriber never answers, so pieces queue and drop
// as they would behind a slow relay.
void BM_CaptionLegChunk(benchmark::State& state) {
    auto& loop = platform::runtime::RunLoop::main();
    auto leg = ZuziCaptionLeg::make([](std::vector<uint8_t>) -> platform::runtime::Task<std::optional<RelayClient::CaptionTranscription>> {
        co_await platform::runtime::sleepFor(std::chrono::hours(1));
        co_return std::nullopt;
    });
    std::vector<float> audio;
    for (int frame = 0; frame < 3000; ++frame) {
        float level = frame % 100 < 60 ? 0.05f + 0.02f * float((frame * 37) % 11) : 0.0f;
        for (int k = 0; k < 480; ++k) audio.push_back(k % 2 ? level : -level);
    }
    std::size_t at = 0;
    for (auto _ : state) {
        leg->push(std::span<const float>(audio.data() + at, 1600));
        at = (at + 1600) % (audio.size() - 1600);
        loop.runUntilIdle();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = leg->dropped();
    leg->close();
}
BENCHMARK(BM_CaptionLegChunk);

}  // namespace

BENCHMARK_MAIN();
