// A whole meeting of the application itself on a private desktop (Xvfb, its GTK backend) and a private
// pulseaudio daemon, signed in to a relay stand-in whose live service stand-in answers both legs: the
// subtitle bar and the main window shown, speaking on and the other side's voice translated. Counter
// "coreShare" is the process's CPU (every thread, user and system) over a window of real time, as a share
// of one core; "mainThread" and "otherThreads" split it. The anchor is one core itself: "BM_OneCoreAnchor"
// is a child process that only spins, measured the same way (1.0 on an idle machine).
// - "BM_MeetingSilent": nobody speaks, the service sends nothing after its setup.
// - "BM_MeetingSpeaking": a voice on the speakers (the other side, heard through the system audio) and in
//   the room microphone (the user speaking), while the service streams its texts word by word with 0.2 s
//   of translated voice every 0.25 s, a sentence every 3 s.
// The room microphone is a pipe source the bench writes at the pace of real time: a player stream into a
// sink whose monitor the microphone hears would be one the muting tap moves away with the other side's
// voice, and the microphone would hear nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include "bench/process_usage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse_daemon_fixture.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/app_on_desktop.h"
#include "testing/support/debug_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ondrel::platform::audio::testing::PulseDaemon;
using ondrel::testing::AppOnDesktop;
using ondrel::testing::LiveStep;

constexpr auto kWindow = 20s;

// User and system CPU seconds of a process, or of one of its threads, so far.
using ondrel::bench::cpuSeconds;
using ondrel::bench::cpuSecondsOf;
double mainThreadSeconds(pid_t pid) {
    return cpuSecondsOf("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

// The devices: the standard speakers, and a microphone fed through `fifo` (mono s16 at 48 kHz).
std::vector<std::string> devices(const fs::path& fifo) {
    return {
        "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
        "sink_properties=\"device.description='Test Speakers'\"",
        "load-module module-pipe-source source_name=test_mic file=" + fifo.string() +
            " format=s16le rate=48000 channels=1 source_properties=\"device.description='Test Microphone'\"",
        "set-default-sink speakers",
        "set-default-source test_mic",
    };
}

// Writes raw mono s16 samples at 48 kHz into the microphone's pipe, 20 ms at a time on the clock, until told
// to stop. The pipe source hands each write on as it comes, whatever latency its streams ask for; a sound
// card's source under the 40 ms that the application's microphone stream asks wakes about every 20 ms (the
// latency less the server's wake-up margin).
class RoomVoice {
 public:
    RoomVoice(const fs::path& fifo, const fs::path& raw) {
        std::ifstream in(raw, std::ios::binary);
        samples_.assign(std::istreambuf_iterator<char>(in), {});
        samples_.resize(samples_.size() - samples_.size() % kBlock);  // whole blocks, played round
        fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 || samples_.empty()) return;
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (std::size_t at = 0; !stop_; at = (at + kBlock) % samples_.size()) {
                // A full pipe (the source behind) drops the block, as a late microphone would.
                (void)!::write(fd_, samples_.data() + at, kBlock);
                next += kBlockTime;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~RoomVoice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool playing() const { return thread_.joinable(); }

 private:
    static constexpr auto kBlockTime = std::chrono::milliseconds(20);
    static constexpr std::size_t kBlock = 48 * kBlockTime.count() * 2;  // bytes of mono s16 at 48 kHz
    std::vector<char> samples_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The service's answer to each leg: after its setup either nothing, or sentences streamed as a live service
// streams them, a piece of the transcription and of its translation with 0.2 s of translated voice every
// 0.25 s, the turn complete after 12 pieces (3 s of speech).
constexpr int kPiecesATurn = 12;
ondrel::testing::LiveScript service(bool talking) {
    ondrel::testing::LiveScript script{LiveStep::awaitSetup(), LiveStep::text(ondrel::testing::live::setupComplete())};
    if (!talking) return script;
    std::vector<int16_t> voice(4800);
    for (std::size_t i = 0; i < voice.size(); ++i)
        voice[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 24000));
    for (int i = 0; i < 600; ++i) {
        script.push_back(LiveStep::text(ondrel::testing::live::inputTranscription(" word " + std::to_string(i))));
        script.push_back(LiveStep::text(ondrel::testing::live::outputTranscription("词" + std::to_string(i))));
        script.push_back(LiveStep::text(ondrel::testing::live::modelAudio(voice)));
        if (i % kPiecesATurn == kPiecesATurn - 1) script.push_back(LiveStep::text(ondrel::testing::live::turnComplete()));
        script.push_back(LiveStep::pause(250ms));
    }
    return script;
}

void runMeeting(benchmark::State& state, bool speech) {
    for (auto _ : state) {
        char room[] = "/tmp/ondrel-bench-room-XXXXXX";
        if (!::mkdtemp(room)) return state.SkipWithError("no folder for the microphone's pipe");
        const fs::path fifo = fs::path(room) / "mic.fifo";
        struct Removed {
            fs::path folder;
            ~Removed() { std::error_code ec; fs::remove_all(folder, ec); }
        } removed{room};
        PulseDaemon daemon(devices(fifo));
        if (!daemon.ready()) return state.SkipWithError("no private pulseaudio");
        ondrel::testing::RelayStandIn relay;
        ondrel::testing::GeminiLiveStandIn live;
        AppOnDesktop d;
        if (!d.ready()) return state.SkipWithError("no private desktop");
        live.setDefault(service(speech));
        relay.setLivePlan(live.url(), "live-token", "live-token");
        d.useAudio("pulse");
        d.useRelay(relay.url());
        const fs::path config = d.home() / ".config" / "Ondrel";
        fs::create_directories(config);
        std::ofstream(config / "defaults-dev.json") << R"({"onboarded": true, "displayMode": "bar"})";
        const fs::path support = d.home() / ".local" / "share" / "Ondrel Dev";
        fs::create_directories(support);
        fs::permissions(support, fs::perms::owner_all);
        std::ofstream(support / "ondrel-auth.json")
            << R"({"userId": "user-1", "deviceSecret": "secret-1", "relayBaseUrl": ")" << relay.url() << R"("})";
        fs::permissions(support / "ondrel-auth.json", fs::perms::owner_read | fs::perms::owner_write);

        const pid_t pid = d.start({"--launched-as-login-item"});
        if (!d.waitFor([&] { return !d.watcher().registered.empty(); })) return state.SkipWithError("no status item");
        const ondrel::testing::DebugClient client(
            d.home() / "run" / "Ondrel" / ("app.ondrel.desktop.debug." + d.channel() + ".sock"),
            "/tmp/ondrel-dev-debug-" + d.channel() + ".log");
        // Sends a line and waits for the log line it brings, turning the desktop's stand-ins meanwhile.
        auto ask = [&](const std::string& line, const std::string& match, std::chrono::seconds limit = 30s) {
            const auto from = client.size();
            if (client.send(line)) return false;
            return d.waitFor(
                [&] {
                    for (const auto& l : client.linesFrom(from))
                        if (l.find(match) != std::string::npos) return true;
                    return false;
                },
                limit);
        };
        if (!client.await(0, "debug control ready", 20s)) return state.SkipWithError("no debug channel");
        if (!ask("micNext", "virtual mic test: mic=", 60s)) return state.SkipWithError("no virtual microphone");
        if (!ask("speakOn", "debug command: speakOn") || !ask("remoteVoice:on", "debug command: remoteVoice:on") ||
            !ask("start:user", "interpreter: live"))
            return state.SkipWithError("the meeting did not go live");
        if (!ask("pillClick", "debug command: pillClick") || !ask("overlayState", "overlay shown=true"))
            return state.SkipWithError("no subtitle bar");
        // The bar and the main window.
        if (!ask("open", "debug command: open") || !d.waitFor([&] { return d.windows().size() >= 2; }, 10s))
            return state.SkipWithError("no main window");

        std::vector<pid_t> voices;
        std::optional<RoomVoice> user;
        if (speech) {
            const char* source = std::getenv("ONDREL_SOURCE_DIR");
            const fs::path sentence = fs::path(source ? source : ONDREL_SOURCE_ROOT) / "app/speakers/testdata/lj-0.flac";
            const fs::path speaking = daemon.folder() / "speaking.wav", raw = daemon.folder() / "speaking.raw";
            if (daemon.wait(daemon.run({"sox", sentence.string(), speaking.string(), "repeat", "40"}), 60s) != 0 ||
                daemon.wait(daemon.run({"sox", sentence.string(), "-r", "48000", "-c", "1", "-b", "16", "-e", "signed",
                                        "-t", "raw", raw.string()}),
                            60s) != 0)
                return state.SkipWithError("sox did not make the speech");
            voices.push_back(daemon.run({"paplay", "--device=speakers", speaking.string()}));
            if (!user.emplace(fifo, raw).playing()) return state.SkipWithError("the microphone's pipe did not open");
        }
        d.waitFor([] { return false; }, 5s);  // the streams and the windows settle
        // For a profiler to attach to the window (perf record -p).
        if (std::getenv("ONDREL_BENCH_SHOW_PID")) std::fprintf(stderr, "measuring pid %d\n", int(pid));
        const double cpu0 = cpuSeconds(pid), main0 = mainThreadSeconds(pid);
        d.waitFor([] { return false; }, kWindow);
        const double cpu = cpuSeconds(pid) - cpu0, mainCpu = mainThreadSeconds(pid) - main0;
        if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "ended: %s %d\n%s\n", WIFSIGNALED(status) ? "signal" : "status",
                         WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), d.output().c_str());
            return state.SkipWithError("the application ended during the meeting");
        }
        const double seconds = std::chrono::duration<double>(kWindow).count();
        state.counters["coreShare"] = cpu / seconds;
        state.counters["mainThread"] = mainCpu / seconds;
        state.counters["otherThreads"] = (cpu - mainCpu) / seconds;
        for (pid_t v : voices) daemon.terminate(v);
        user.reset();
        ::kill(pid, SIGTERM);
        (void)d.exitStatus(pid);
    }
}

void BM_MeetingSilent(benchmark::State& state) { runMeeting(state, false); }
void BM_MeetingSpeaking(benchmark::State& state) { runMeeting(state, true); }
BENCHMARK(BM_MeetingSilent)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MeetingSpeaking)->Iterations(1)->Unit(benchmark::kSecond);

// One core's worth: a child that spins for the window, measured as the meetings are.
void BM_OneCoreAnchor(benchmark::State& state) {
    constexpr auto kSpin = 5s;
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child == 0) {
            const auto end = std::chrono::steady_clock::now() + kSpin + 2s;
            volatile unsigned long n = 0;
            while (std::chrono::steady_clock::now() < end) ++n;
            ::_exit(0);
        }
        if (child < 0) return state.SkipWithError("fork failed");
        const double cpu0 = cpuSeconds(child);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kSpin);
        const double cpu = cpuSeconds(child) - cpu0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        state.counters["coreShare"] = cpu / seconds;
    }
}
BENCHMARK(BM_OneCoreAnchor)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
