// The real application on a private desktop (Xvfb, session bus, status-icon host), each iteration a new
// process with a home of its own:
// - "BM_StartToMainWindow/<records>": from the start of the process until its main window is on the X server
//   with its content drawn, for a user who finished the guide and keeps 0 or 1,000 records;
// - "BM_StartToStatusItem": until its status item registered with the host;
// - "BM_Idle": a login launch (no window, no meeting) left alone: its CPU time and wake-ups (context
//   switches of all its threads) per minute.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "app/records/session.h"
#include "platform/storage/files.h"
#include "testing/support/app_on_desktop.h"

namespace {

using namespace std::chrono_literals;
using ondrel::testing::AppOnDesktop;
namespace fs = std::filesystem;

std::unique_ptr<AppOnDesktop> onboardedDesktop(int records) {
    auto d = std::make_unique<AppOnDesktop>();
    if (!d->ready()) return nullptr;
    fs::create_directories(d->home() / ".config" / "Ondrel");
    std::ofstream(d->home() / ".config" / "Ondrel" / "defaults-dev.json") << R"({"onboarded": true})";
    const fs::path store = d->home() / ".local" / "share" / "Ondrel Dev" / "Sessions";
    for (int n = 0; n < records; ++n) {
        ondrel::Session s;
        s.id = "bench-" + std::to_string(n);
        s.startedAt = ondrel::platform::runtime::Date(std::chrono::seconds(1700000000 + n * 3600));
        s.endedAt = s.startedAt + std::chrono::hours(1);
        s.title = "会议 " + std::to_string(n);
        for (int i = 0; i < 60; ++i) {
            ondrel::TranscriptLine l;
            l.id = "l" + std::to_string(i);
            l.t = i * 4.25;
            l.speaker = i % 3 == 0 ? "me" : "them";
            l.src = "We should ship the release next week after the review.";
            l.dst = "我们应该在评审后下周发布。";
            s.lines.push_back(std::move(l));
        }
        fs::create_directories(store / s.id);
        (void)ondrel::platform::storage::writeAtomically(store / s.id / "session.json", *ondrel::encodeSession(s));
    }
    return d;
}

void stop(AppOnDesktop& d, pid_t pid) {
    ::kill(pid, SIGTERM);
    (void)d.exitStatus(pid);
}

void BM_StartToMainWindow(benchmark::State& state) {
    for (auto _ : state) {
        auto d = onboardedDesktop(int(state.range(0)));
        if (!d) return state.SkipWithError("no private desktop");
        const auto started = AppOnDesktop::Clock::now();
        const pid_t pid = d->start();
        const bool shown = d->waitFor([&] {
            auto w = d->window("Ondrel");
            return w && d->drawn(w->id);
        });
        const auto took = AppOnDesktop::Clock::now() - started;
        stop(*d, pid);
        if (!shown) return state.SkipWithError("the main window did not show");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_StartToMainWindow)->Arg(0)->Arg(1000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StartToStatusItem(benchmark::State& state) {
    for (auto _ : state) {
        auto d = onboardedDesktop(0);
        if (!d) return state.SkipWithError("no private desktop");
        const auto started = AppOnDesktop::Clock::now();
        const pid_t pid = d->start({"--launched-as-login-item"});
        const bool registered = d->waitFor([&] { return !d->watcher().registered.empty(); });
        const auto took = AppOnDesktop::Clock::now() - started;
        stop(*d, pid);
        if (!registered) return state.SkipWithError("the status item did not register");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_StartToStatusItem)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// CPU time (clock ticks) and context switches of all the process's threads so far.
std::pair<long, long> usage(pid_t pid) {
    long ticks = 0, switches = 0;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(base.c_str()), ::closedir);
    if (!tasks) return {0, 0};
    while (dirent* e = ::readdir(tasks.get())) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(base + "/" + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 1; i <= 13 && rest >> field; ++i)
            if (i >= 12) ticks += std::stol(field);
        std::ifstream status(base + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                switches += std::stol(line.substr(line.find(':') + 1));
    }
    return {ticks, switches};
}

void BM_Idle(benchmark::State& state) {
    constexpr auto kWindow = 20s;
    for (auto _ : state) {
        auto d = onboardedDesktop(0);
        if (!d) return state.SkipWithError("no private desktop");
        const pid_t pid = d->start({"--launched-as-login-item"});
        if (!d->waitFor([&] { return !d->watcher().registered.empty(); })) return state.SkipWithError("no status item");
        // The start-up work settles first.
        d->waitFor([] { return false; }, 5s);
        const auto [ticks0, switches0] = usage(pid);
        d->waitFor([] { return false; }, kWindow);
        const auto [ticks1, switches1] = usage(pid);
        stop(*d, pid);
        const double perMinute = 60.0 / std::chrono::duration<double>(kWindow).count();
        state.counters["cpu_percent"] = 100.0 * double(ticks1 - ticks0) / double(::sysconf(_SC_CLK_TCK)) /
                                        std::chrono::duration<double>(kWindow).count();
        state.counters["wakeups_per_minute"] = double(switches1 - switches0) * perMinute;
    }
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
