// The application itself on a private desktop (Xvfb, its GTK backend) and a private pulseaudio daemon:
// - "BM_IdleAfterMicTest": the virtual microphone installed and its self-test run through the debug
//   channel, then the process's CPU while it is left alone, as a share of one core (the anchor: one core
//   is 1.0; goal <= 0.005), and the streams of its client the server still holds (goal 0); then the daemon
//   is killed and started again, and "secondsToVirtualMicBack" is how long until the application has made
//   "Ondrel Microphone" again on the new server.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include "bench/process_usage.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/audio/pulse_daemon_fixture.h"
#include "testing/support/app_on_desktop.h"
#include "testing/support/debug_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ondrel::testing::AppOnDesktop;

// User and system CPU seconds of a process so far.
using ondrel::bench::cpuSeconds;

// Record and playback streams of clients (the remapping modules' own have none).
int clientStreams(ondrel::platform::audio::testing::PulseDaemon& daemon) {
  std::istringstream all(daemon.output({"pactl", "list", "short", "source-outputs"}) +
                         daemon.output({"pactl", "list", "short", "sink-inputs"}));
  int count = 0;
  for (std::string line; std::getline(all, line);) {
    std::istringstream fields(line);
    std::string index, device, client;
    if (fields >> index >> device >> client && client != "-") ++count;
  }
  return count;
}

void BM_IdleAfterMicTest(benchmark::State& state) {
  constexpr auto kWindow = 20s;
  for (auto _ : state) {
    ondrel::platform::audio::testing::PulseDaemon daemon;
    if (!daemon.ready()) return state.SkipWithError("no private pulseaudio");
    AppOnDesktop d;
    if (!d.ready()) return state.SkipWithError("no private desktop");
    d.useAudio("pulse");
    fs::create_directories(d.home() / ".config" / "Ondrel");
    std::ofstream(d.home() / ".config" / "Ondrel" / "defaults-dev.json") << R"({"onboarded": true})";
    const pid_t pid = d.start({"--launched-as-login-item"});
    if (!d.waitFor([&] { return !d.watcher().registered.empty(); })) return state.SkipWithError("no status item");
    const ondrel::testing::DebugClient client(
        d.home() / "run" / "Ondrel" / ("app.ondrel.desktop.debug." + d.channel() + ".sock"),
        "/tmp/ondrel-dev-debug-" + d.channel() + ".log");
    // Installing loads the devices and runs the self-test after them.
    if (!client.ask("micNext", "virtual mic test: mic=", 60s)) return state.SkipWithError("no self-test");
    d.waitFor([] { return false; }, 3s);  // what the test leaves settles
    const double cpu0 = cpuSeconds(pid);
    d.waitFor([] { return false; }, kWindow);
    const double cpu = cpuSeconds(pid) - cpu0;
    state.counters["coreShare"] = cpu / std::chrono::duration<double>(kWindow).count();
    state.counters["streamsLeft"] = clientStreams(daemon);
    const auto restarted = std::chrono::steady_clock::now();
    if (!daemon.restart()) return state.SkipWithError("the daemon did not start again");
    const bool back = d.waitFor(
        [&] { return daemon.output({"pactl", "list", "short", "sources"}).find("ondrel_microphone_input") != std::string::npos; },
        30s);
    state.counters["secondsToVirtualMicBack"] =
        back ? std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count() : -1;
    ::kill(pid, SIGTERM);
    (void)d.exitStatus(pid);
  }
}
BENCHMARK(BM_IdleAfterMicTest)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
