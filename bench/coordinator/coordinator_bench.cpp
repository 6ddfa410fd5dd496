// The coordinator on the paths that run all the time. BM_FrameToLivePairAndBar: the delay from a
// live-service stand-in's frame (stamped with the steady clock as it is written) through the interpreter
// and the whole AppModel to the published live pair and the subtitle bar's translation line, over loopback,
// as median and 99th percentile of 10,000 frames. BM_FloodedTurnThroughCoordinator: a flooded turn of 20,000
// frames through the same path, the main thread's CPU per frame from the bar's first line to its last (and
// over its last 1,000 frames, where a copy of the whole turn costs most); its
// anchor BM_FloodedTurnThroughCoordinator1k: the same for a turn of 1,000 frames (the least of five), whose CPU
// per frame a path linear in the turn's length matches. BM_PermissionTick: the CPU time of one
// refreshPermissions() tick (it runs every second for the life of the process) with 20 devices and 30
// processes on the simulated audio system; BM_PermissionTickOnPulse the same on a private pulseaudio daemon
// (10 null sinks and their monitors, 30 recording clients), whose state the backend keeps from the server's
// change events.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/audio/mic_users.h"
#include "app/coordinator/app_model.h"
#include "app/relay/relay_client.h"
#include "app/settings/debug_log.h"
#include "bench/app_folders.h"
#include "bench/simulated_app_model.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/pulse_daemon_fixture.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace ondrel;
using Clock = std::chrono::steady_clock;

const fs::path& folder() { return ondrel::bench::appFolder("coordinator"); }

long long nowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The model's settings at the start: in memory, with the subtitles shown as `displayMode`.
std::shared_ptr<platform::storage::MemoryDefaults> defaultsFor(const std::string& displayMode) {
    auto d = std::make_shared<platform::storage::MemoryDefaults>();
    d->setString("displayMode", displayMode);
    return d;
}

// The CPU time of one refreshPermissions() tick of a model on `system`.
void measurePermissionTicks(benchmark::State& state, std::shared_ptr<platform::audio::AudioSystem> system) {
    bench::SimulatedAppModel m(folder(), std::move(system), defaultsFor("notes"));
    const double startCpu = cpuSeconds();
    std::int64_t ticks = 0;
    for (auto _ : state) {
        m.model->refreshPermissions();
        ++ticks;
    }
    state.counters["cpu_us_per_tick"] = (cpuSeconds() - startCpu) / double(ticks) * 1e6;
}

void BM_FrameToLivePairAndBar(benchmark::State& state) {
    constexpr int kFrames = 10000;
    constexpr int kTurn = 100;
    std::vector<double> toPair, toBar;
    auto& loop = platform::runtime::RunLoop::main();
    auto system = std::make_shared<platform::audio::SimAudioSystem>(folder() / "root");
    auto speakers = system->addDevice({"spk", "Speakers", 0, 2, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
    system->setDefaultOutput(speakers);
    platform::audio::AudioSystem::setShared(system);
    for (auto _ : state) {
        ondrel::testing::RelayStandIn relayServer;
        ondrel::testing::GeminiLiveStandIn live("t");
        relayServer.setLivePlan(live.url("/live"), "t", "t");
        // Frames 12 ms apart (faster than speech is heard, slower than a backlog), in turns of 100 frames that
        // their turn ends close, as a talkative other side gives them.
        ondrel::testing::LiveScript script{ondrel::testing::LiveStep::awaitSetup(),
                                           ondrel::testing::LiveStep::text(ondrel::testing::live::setupComplete()),
                                           ondrel::testing::LiveStep::awaitAudio(1)};
        for (int turn = 0; turn < kFrames / kTurn; ++turn) {
            for (int i = 0; i < kTurn; ++i) {
                script.push_back(ondrel::testing::LiveStep::stampedTexts(1));
                script.push_back(ondrel::testing::LiveStep::pause(std::chrono::milliseconds(12)));
            }
            script.push_back(ondrel::testing::LiveStep::text(ondrel::testing::live::turnComplete()));
        }
        live.enqueue(script);
        setenv("ONDREL_RELAY_BASE_URL", relayServer.url().c_str(), 1);
        bench::SimulatedAppModel m(folder(), nullptr, defaultsFor("bar"));
        auto& model = *m.model;
        model.relay()->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        // The stand-in writes the steady clock's nanoseconds: as many digits as ours have now.
        const std::size_t stampLength = std::to_string(nowNanos()).size();
        auto stampOf = [&](const std::string& text) -> std::optional<long long> {
            if (text.size() < stampLength) return std::nullopt;
            const auto tail = text.substr(text.size() - stampLength);
            if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
            return std::stoll(tail);
        };
        auto pair = model.liveTranslation.sink([&](const std::string& text) {
            if (auto stamp = stampOf(text)) toPair.push_back(double(nowNanos() - *stamp) / 1000.0);
        });
        auto bar = model.overlay().view.translation.sink([&](const std::string& text) {
            if (model.overlay().view.isStatus.peek()) return;
            if (auto stamp = stampOf(text)) toBar.push_back(double(nowNanos() - *stamp) / 1000.0);
        });
        model.start(true);
        loop.runUntil([&] { return model.interpreter().phase.peek().is(Interpreter::Phase::Kind::live); },
                      std::chrono::seconds(10));
        model.interpreter().fromThem(std::vector<float>(1600, 0.1f), true);
        loop.runUntil([&] { return toBar.size() >= std::size_t(kFrames); }, std::chrono::seconds(240));
    }
    platform::audio::AudioSystem::setShared(nullptr);
    auto report = [&](std::vector<double>& delays, const std::string& name) {
        std::sort(delays.begin(), delays.end());
        if (delays.empty()) return;
        state.counters[name + "_median_us"] = delays[delays.size() / 2];
        state.counters[name + "_p99_us"] = delays[delays.size() * 99 / 100];
        state.counters[name + "_frames"] = double(delays.size());
    };
    report(toPair, "pair");
    report(toBar, "bar");
}
BENCHMARK(BM_FrameToLivePairAndBar)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Runs the stand-in's `frames` stamped texts through the interpreter and the whole AppModel with the bar
// shown, and reports the main thread's CPU per frame between the bar's first stamped line and its last.
void floodThroughCoordinator(benchmark::State& state, int frames, const std::vector<ondrel::testing::LiveStep>& flood) {
    auto& loop = platform::runtime::RunLoop::main();
    auto system = std::make_shared<platform::audio::SimAudioSystem>(folder() / "root3");
    auto speakers = system->addDevice({"spk", "Speakers", 0, 2, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
    system->setDefaultOutput(speakers);
    platform::audio::AudioSystem::setShared(system);
    double cpuPerFrame = HUGE_VAL, cpuPerLastFrame = HUGE_VAL;
    int received = 0;
    std::size_t lastSizeSeen = 0;
    for (auto _ : state) {
        ondrel::testing::RelayStandIn relayServer;
        ondrel::testing::GeminiLiveStandIn live("t");
        relayServer.setLivePlan(live.url("/live"), "t", "t");
        ondrel::testing::LiveScript script{ondrel::testing::LiveStep::awaitSetup(),
                                           ondrel::testing::LiveStep::text(ondrel::testing::live::setupComplete()),
                                           ondrel::testing::LiveStep::awaitAudio(1)};
        script.insert(script.end(), flood.begin(), flood.end());
        live.enqueue(script);
        setenv("ONDREL_RELAY_BASE_URL", relayServer.url().c_str(), 1);
        bench::SimulatedAppModel m(folder(), nullptr, defaultsFor("bar"));
        auto& model = *m.model;
        model.relay()->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        const std::size_t stampLength = std::to_string(nowNanos()).size();
        std::string stamp;
        double cpuFrom = 0, cpuLastFrom = 0;
        received = 0;
        // A frame reached the bar when its translation line ends in a new stamp.
        auto bar = model.overlay().view.translation.sink([&](const std::string& text) {
            if (model.overlay().view.isStatus.peek() || text.size() < stampLength) return;
            const std::string_view tail = std::string_view(text).substr(text.size() - stampLength);
            if (tail == stamp) return;
            stamp = tail;
            lastSizeSeen = text.size();
            if (++received == 1) cpuFrom = threadCpuMicros();
            if (received == frames - 1000) cpuLastFrom = threadCpuMicros();
            if (received == frames) {
                // The least of the iterations: a short turn's figure is otherwise the machine's noise.
                cpuPerFrame = std::min(cpuPerFrame, (threadCpuMicros() - cpuFrom) / (frames - 1));
                cpuPerLastFrame = std::min(cpuPerLastFrame, (threadCpuMicros() - cpuLastFrom) / 1000);
            }
        });
        model.start(true);
        loop.runUntil([&] { return model.interpreter().phase.peek().is(Interpreter::Phase::Kind::live); },
                      std::chrono::seconds(10));
        model.interpreter().fromThem(std::vector<float>(1600, 0.1f), true);
        loop.runUntil([&] { return received >= frames; }, std::chrono::seconds(600));
    }
    platform::audio::AudioSystem::setShared(nullptr);
    state.counters["frames"] = double(received);
    state.counters["turnBytes"] = double(lastSizeSeen);
    state.counters["cpuPerFrame_us"] = cpuPerFrame;
    if (frames > 1000) state.counters["cpuPerLast1kFrame_us"] = cpuPerLastFrame;
}

// One turn of 20,000 frames written as fast as the stand-in can; its anchor, the same at 1,000 frames: a path
// linear in the turn's length costs as much per frame at both.
void BM_FloodedTurnThroughCoordinator(benchmark::State& state) {
    floodThroughCoordinator(state, 20000, {ondrel::testing::LiveStep::stampedTexts(20000)});
}
BENCHMARK(BM_FloodedTurnThroughCoordinator)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FloodedTurnThroughCoordinator1k(benchmark::State& state) {
    floodThroughCoordinator(state, 1000, {ondrel::testing::LiveStep::stampedTexts(1000)});
}
BENCHMARK(BM_FloodedTurnThroughCoordinator1k)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PermissionTick(benchmark::State& state) {
    auto system = std::make_shared<platform::audio::SimAudioSystem>(folder() / "root2");
    for (int i = 0; i < 10; ++i) {
        system->addDevice({"in" + std::to_string(i), "Input " + std::to_string(i), 1, 0, 48000,
                           platform::audio::kAudioDeviceTransportTypeUSB});
        system->addDevice({"out" + std::to_string(i), i == 0 ? "Ondrel Microphone" : "Output " + std::to_string(i), 1,
                           2, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
    }
    const auto firstInput = system->deviceWithUID("in0");
    std::vector<MicUsers::RunningApplication> apps;
    for (int i = 0; i < 30; ++i) {
        const std::string id = i == 0 ? "us.zoom.xos" : "org.example.app" + std::to_string(i);
        system->addProcess({1000 + i, id, i % 3 == 0, {firstInput}});
        apps.push_back({id, "App " + std::to_string(i)});
    }
    MicUsers::setRunningApplicationsSource([apps] { return apps; });
    measurePermissionTicks(state, system);
    state.counters["devices"] = 20;
    state.counters["processes"] = 30;
    MicUsers::setRunningApplicationsSource(nullptr);
}
BENCHMARK(BM_PermissionTick)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_PermissionTickOnPulse(benchmark::State& state) {
    constexpr int kSinks = 10, kClients = 30;
    std::vector<std::string> devices;
    for (int i = 0; i < kSinks; ++i)
        devices.push_back("load-module module-null-sink sink_name=out" + std::to_string(i) +
                          " sink_properties=\"device.description='Output " + std::to_string(i) + "'\"");
    platform::audio::testing::PulseDaemon daemon(devices);
    if (!daemon.ready()) {
        state.SkipWithError("pulseaudio did not start");
        return;
    }
    auto system = platform::audio::PulseAudioSystem::connect("bench");
    if (!system) {
        state.SkipWithError("no connection to the daemon");
        return;
    }
    auto processes = [&] {
        return platform::audio::readObjectList(*system, platform::audio::kAudioObjectSystemObject,
                                               platform::audio::propertyAddress(
                                                   platform::audio::kAudioHardwarePropertyProcessObjectList))
            .size();
    };
    // One client at a time: a burst of connections overflows the daemon's listening queue.
    const auto before = processes();
    for (int i = 0; i < kClients; ++i) {
        daemon.run({"parec", "--raw", "--device=out" + std::to_string(i % kSinks) + ".monitor"}, "/dev/null");
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (processes() < before + size_t(i) + 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    measurePermissionTicks(state, system);
    state.counters["devices"] = double(2 * kSinks);
    state.counters["processes"] = double(processes());
}
BENCHMARK(BM_PermissionTickOnPulse)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return ondrel::bench::runInAppFolder(argc, argv, folder()); }
