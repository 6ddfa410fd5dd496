// The real application on a private desktop (Xvfb, session bus, status-icon host), each iteration a new
// process with a home of its own:
// - "BM_StartToMainWindow/<records>": from the start of the process until its main window is on the X server
//   with its content drawn, for a user who finished the guide and keeps 0, 1,000 (60 lines each) or 5,000
//   records (200 lines each); its anchor "BM_GtkWindowAnchor" is a minimal GTK 3 window drawn the same way;
// - "BM_StartToStatusItem": until its status item registered with the host;
// - "BM_Idle": a login launch (no window, no meeting) left alone: its CPU time and wake-ups (context
//   switches of all its threads) per minute.
// Without a desktop:
// - "BM_StartToMain": `ondrel --build-identity`, whose time is nearly all the process's start before main():
//   its CPU time, and the shared libraries and relocations the dynamic loader handles; its anchor
//   "BM_GtkHelpAnchor" is a minimal GTK 3 program's `--help`.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "app/records/session.h"
#include "platform/storage/files.h"
#include "testing/support/app_on_desktop.h"
#include "testing/support/build_dir.h"

namespace {

using namespace std::chrono_literals;
using ondrel::testing::AppOnDesktop;
namespace fs = std::filesystem;

// A store of `records` records of `lines` lines each, written once per run and copied into each home; the
// stores go when the program ends (the largest is 250 MB).
struct Stores {
    std::map<std::pair<int, int>, fs::path> made;
    ~Stores() {
        std::error_code ec;
        for (auto& [_, folder] : made) fs::remove_all(folder, ec);
    }
};

const fs::path& storeOf(int records, int lines) {
    static Stores stores;
    auto& folder = stores.made[{records, lines}];
    if (!folder.empty()) return folder;
    folder = fs::temp_directory_path() / ("ondrel-bench-store-" + std::to_string(records) + "x" + std::to_string(lines));
    fs::remove_all(folder);
    for (int n = 0; n < records; ++n) {
        ondrel::Session s;
        s.id = "bench-" + std::to_string(n);
        s.startedAt = ondrel::platform::runtime::Date(std::chrono::seconds(1700000000 + n * 3600));
        s.endedAt = s.startedAt + std::chrono::hours(1);
        s.title = "会议 " + std::to_string(n);
        for (int i = 0; i < lines; ++i) {
            ondrel::TranscriptLine l;
            l.id = "l" + std::to_string(i);
            l.t = i * 4.25;
            l.speaker = i % 3 == 0 ? "me" : "them";
            l.src = "We should ship the release next week after the review.";
            l.dst = "我们应该在评审后下周发布。";
            s.lines.push_back(std::move(l));
        }
        fs::create_directories(folder / s.id);
        (void)ondrel::platform::storage::writeAtomically(folder / s.id / "session.json", *ondrel::encodeSession(s));
    }
    fs::create_directories(folder);
    return folder;
}

int linesPerRecord(int records) { return records >= 5000 ? 200 : 60; }

std::unique_ptr<AppOnDesktop> onboardedDesktop(int records) {
    const fs::path& source = storeOf(records, linesPerRecord(records));
    auto d = std::make_unique<AppOnDesktop>();
    if (!d->ready()) return nullptr;
    fs::create_directories(d->home() / ".config" / "Ondrel");
    std::ofstream(d->home() / ".config" / "Ondrel" / "defaults-dev.json") << R"({"onboarded": true})";
    const fs::path store = d->home() / ".local" / "share" / "Ondrel Dev" / "Sessions";
    fs::create_directories(store);
    fs::copy(source, store, fs::copy_options::recursive);
    return d;
}

void stop(AppOnDesktop& d, pid_t pid) {
    ::kill(pid, SIGTERM);
    (void)d.exitStatus(pid);
}

// From the start of `program` (the application when empty) until its window titled `title` is drawn.
void startToWindowDrawn(benchmark::State& state, int records, const fs::path& program, const std::string& title) {
    double total = 0;
    for (auto _ : state) {
        auto d = onboardedDesktop(records);
        if (!d) return state.SkipWithError("no private desktop");
        const auto started = AppOnDesktop::Clock::now();
        const pid_t pid = d->start({}, program);
        const bool shown = d->waitFor([&] {
            auto w = d->window(title);
            return w && d->drawn(w->id);
        });
        const auto took = AppOnDesktop::Clock::now() - started;
        stop(*d, pid);
        if (!shown) return state.SkipWithError("the window did not show");
        const double seconds = std::chrono::duration<double>(took).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["milliseconds"] = 1000 * total / double(state.iterations());
}

void BM_StartToMainWindow(benchmark::State& state) { startToWindowDrawn(state, int(state.range(0)), {}, "Ondrel"); }
BENCHMARK(BM_StartToMainWindow)->Arg(0)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GtkWindowAnchor(benchmark::State& state) {
    startToWindowDrawn(state, 0, ondrel::testing::buildDir() / "bin" / "bench_shell_gtk_anchor", "anchor");
}
BENCHMARK(BM_GtkWindowAnchor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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

// Runs `argv` to its end with its output discarded and `env` added to this process's environment: its CPU
// time (user and system) in seconds and what it wrote to standard error.
std::pair<double, std::string> runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<char*> rawArgs;
    for (auto& a : argv) rawArgs.push_back(const_cast<char*>(a.c_str()));
    rawArgs.push_back(nullptr);
    std::vector<std::string> envStrings(env);
    for (char** e = environ; e && *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> rawEnv;
    for (auto& e : envStrings) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    const fs::path errors = fs::temp_directory_path() / ("ondrel-bench-stderr-" + std::to_string(::getpid()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, rawArgs[0], &actions, nullptr, rawArgs.data(), rawEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return {-1, {}};
    int status = 0;
    rusage used{};
    if (::wait4(pid, &status, 0, &used) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, {}};
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::ifstream in(errors);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(errors);
    return {seconds(used.ru_utime) + seconds(used.ru_stime), text};
}

// Each iteration one run of `argv`; the median CPU time of a run, and from one run under the dynamic
// loader's statistics the shared libraries it loaded and the relocations it did before main().
void startCost(benchmark::State& state, const std::vector<std::string>& argv) {
    std::vector<double> runs;
    for (auto _ : state) {
        const double seconds = runToEnd(argv).first;
        if (seconds < 0) return state.SkipWithError("the program failed");
        runs.push_back(seconds);
    }
    std::sort(runs.begin(), runs.end());
    state.counters["cpuMilliseconds"] = 1000 * runs[runs.size() / 2];
    const std::string stats = runToEnd(argv, {"LD_DEBUG=statistics"}).second;
    std::smatch m;
    if (std::regex_search(stats, m, std::regex("final number of relocations: ([0-9]+)")))
        state.counters["relocations"] = std::stod(m[1]);
    // The loader maps each library it loads once, the program's own file aside.
    const std::string listed = runToEnd(argv, {"LD_DEBUG=files"}).second;
    int libraries = 0;
    for (size_t at = 0; (at = listed.find("generating link map", at)) != std::string::npos; ++at) ++libraries;
    state.counters["libraries"] = libraries;
}

void BM_StartToMain(benchmark::State& state) {
    startCost(state, {(ondrel::testing::buildDir() / "bin" / "ondrel").string(), "--build-identity"});
}
BENCHMARK(BM_StartToMain)->Iterations(21)->Unit(benchmark::kMillisecond);

void BM_GtkHelpAnchor(benchmark::State& state) {
    startCost(state, {(ondrel::testing::buildDir() / "bin" / "bench_shell_gtk_anchor").string(), "--help"});
}
BENCHMARK(BM_GtkHelpAnchor)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
