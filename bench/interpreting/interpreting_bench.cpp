// The interpreter's audio feed and live text. BM_FeedPath48kStereo: a 48 kHz stereo capture (one minute of
// tone with pauses, in 10 ms buffers) copied, resampled to 16 kHz mono, cut into 1600-sample chunks and
// gated, in multiples of real time ("xRealTime"); BM_SoxResampleAnchor: sox resampling the same audio to
// 16 kHz mono in the same run. BM_FrameToLiveText: the delay from a live-service stand-in's frame
// (stamped with the steady clock as it is written) to the interpreter's published live text, over
// loopback, as median and 99th percentile, for a flooded turn of 1,000 frames; its anchor
// BM_FrameToLiveTextOneFrameTurns: the same flood as 1,000 turns of one frame, whose main-thread CPU per
// frame a path linear in the turn's length matches.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/audio/voice_mic.h"
#include "app/interpreting/interpreter.h"
#include "app/settings/debug_log.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/net/http_client.h"
#include "platform/runtime/run_loop.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ondrel;
using Clock = std::chrono::steady_clock;
using platform::audio::PCMBuffer;

constexpr double kSeconds = 60;
constexpr std::size_t kBuffer = 480;

fs::path folder() {
    static const fs::path made = [] {
        std::string pattern = (fs::temp_directory_path() / "ondrel-bench-interpreting-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return made;
}

// One minute of 440 Hz with a second of silence after every two seconds, as two float planes.
const std::vector<float>& tone() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(static_cast<std::size_t>(kSeconds * 48000));
        for (std::size_t i = 0; i < out.size(); ++i) {
            bool pause = (i / 48000) % 3 == 2;
            out[i] = pause ? 0.0f : static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * double(i) / 48000));
        }
        return out;
    }();
    return samples;
}

std::vector<PCMBufferPtr> stereoBuffers() {
    const auto& t = tone();
    auto format = platform::audio::AudioFormat{platform::audio::CommonFormat::float32, 48000, 2, false};
    std::vector<PCMBufferPtr> buffers;
    for (std::size_t at = 0; at + kBuffer <= t.size(); at += kBuffer) {
        auto b = PCMBuffer::make(format, kBuffer);
        b->setFrameLength(kBuffer);
        for (uint32_t c = 0; c < 2; ++c) std::copy_n(t.begin() + static_cast<long>(at), kBuffer, b->floatChannelData(c));
        buffers.push_back(std::move(b));
    }
    return buffers;
}

void BM_FeedPath48kStereo(benchmark::State& state) {
    auto buffers = stereoBuffers();
    auto& loop = platform::runtime::RunLoop::main();
    std::size_t delivered = 0;
    for (auto _ : state) {
        InterpreterFeed feed;
        feed.deliver = [&](std::vector<float>, bool) { ++delivered; };
        for (const auto& b : buffers) feed.take(b);  // the capture thread's copy and hand-off
        feed.drain();
        loop.runUntilIdle();
    }
    state.counters["xRealTime"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["chunks"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FeedPath48kStereo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SoxResampleAnchor(benchmark::State& state) {
    const auto& t = tone();
    auto in = folder() / "tone-48k-stereo.f32";
    {
        std::vector<float> interleaved;
        interleaved.reserve(t.size() * 2);
        for (float v : t) interleaved.insert(interleaved.end(), {v, v});
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(interleaved.data()),
                                                  static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    }
    auto out = folder() / "out.f32";
    for (auto _ : state) {
        std::vector<std::string> args{"sox", "-t", "raw", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point",
                                      in.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "32", "-e",
                                      "floating-point", out.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("sox could not be started");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sox failed");
            return;
        }
    }
    state.counters["xRealTime"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SoxResampleAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

long long nowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Runs the stand-in's `frames` (its stamped texts) through a live interpreter session and reports the
// delay from each frame's stamp to its published live text, and the main thread's CPU time per frame
// between the first published text and the last.
void frameToLiveText(benchmark::State& state, int frames, const std::vector<ondrel::testing::LiveStep>& script) {
    std::vector<double> delays;
    double cpuPerFrame = 0;
    auto& loop = platform::runtime::RunLoop::main();
    auto system = std::make_shared<platform::audio::SimAudioSystem>(folder() / "root");
    auto speakers = system->addDevice({"spk", "Speakers", 0, 2, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
    system->setDefaultOutput(speakers);
    platform::audio::AudioSystem::setShared(system);
    for (auto _ : state) {
        ondrel::testing::RelayStandIn relayServer;
        ondrel::testing::GeminiLiveStandIn live("t");
        relayServer.setLivePlan(live.url("/live"), "t", "t");
        std::vector<ondrel::testing::LiveStep> steps{ondrel::testing::LiveStep::awaitSetup(),
                                                     ondrel::testing::LiveStep::text(ondrel::testing::live::setupComplete()),
                                                     ondrel::testing::LiveStep::awaitAudio(1)};
        steps.insert(steps.end(), script.begin(), script.end());
        live.enqueue(steps);
        platform::net::HttpClient http([&loop](std::function<void()> fn) { loop.post(std::move(fn)); },
                                       platform::net::ProxySettings{});
        auto relay = RelayClient::make(*platform::net::Url::parse(relayServer.url()), &http);
        relay->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        auto interp = Interpreter::make(relay, std::make_shared<VoiceMic>());
        std::size_t stampLength = 0;
        int received = 0;
        double cpuFrom = 0;
        interp->onWords = [&] {
            const auto& dst = interp->liveThem.peek().dst;
            if (stampLength == 0) stampLength = dst.size();
            if (dst.size() < stampLength) return;
            delays.push_back(double(nowNanos() - std::stoll(dst.substr(dst.size() - stampLength))) / 1000.0);
            if (++received == 1) cpuFrom = threadCpuMicros();
            if (received == frames && frames > 1) cpuPerFrame = (threadCpuMicros() - cpuFrom) / (frames - 1);
        };
        interp->start({"zh-CN", "en", false, false});
        loop.runUntil([&] { return interp->phase.peek().is(Interpreter::Phase::Kind::live); }, std::chrono::seconds(10));
        interp->fromThem(std::vector<float>(1600, 0.1f), true);
        loop.runUntil([&] { return received == frames; }, std::chrono::seconds(60));
        interp->stop();
    }
    platform::audio::AudioSystem::setShared(nullptr);
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        state.counters["median_us"] = delays[delays.size() / 2];
        state.counters["p99_us"] = delays[delays.size() * 99 / 100];
        state.counters["frames"] = double(delays.size());
        state.counters["cpuPerFrame_us"] = cpuPerFrame;
    }
}

// One turn of 1,000 frames written as fast as the stand-in can.
void BM_FrameToLiveText(benchmark::State& state) {
    constexpr int kFrames = 1000;
    frameToLiveText(state, kFrames, {ondrel::testing::LiveStep::stampedTexts(kFrames)});
}
BENCHMARK(BM_FrameToLiveText)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same flood in turns of one frame each, each ended by the service: what a path linear in the turn's
// length costs per frame at any length.
void BM_FrameToLiveTextOneFrameTurns(benchmark::State& state) {
    constexpr int kTurns = 1000;
    std::vector<ondrel::testing::LiveStep> script;
    for (int i = 0; i < kTurns; ++i) {
        script.push_back(ondrel::testing::LiveStep::stampedTexts(1));
        script.push_back(ondrel::testing::LiveStep::text(ondrel::testing::live::turnComplete()));
    }
    frameToLiveText(state, kTurns, script);
}
BENCHMARK(BM_FrameToLiveTextOneFrameTurns)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    setenv("XDG_DATA_HOME", (folder() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder() / "config").c_str(), 1);
    ondrel::setDebugLogPathOverride((folder() / "debug.log").string());
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}
