// The transcript list of a 2,000-line bilingual record with 25 topics and 5 numbered speakers in a 960×720
// window, drawn the way a desktop backend draws it (a render when something changed, then a redraw of the
// damaged area into a kept bitmap at scale 2):
//   BM_FirstFrame             build, layout and the first full render
//   BM_WheelScrollWholeList   the whole list in 60-pt wheel steps; median_ms and p99_ms are the frame times,
//                             cpu_median_ms and cpu_p99_ms the CPU they took (steadier on a busy machine)
//   BM_AppendWhileFollowing   a line appended to the live list: time until the frame that shows it
//   BM_UnbreakableLine        a list holding a 20,000-letter line without a break: first frame, wheel steps
// `rss_mb` is the memory the window took (resident set growth while it was built and drawn).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/notesviews/transcript_list.h"
#include "platform/runtime/run_loop.h"
#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "testing/support/main_loop_fixture.h"

namespace {

using namespace ondrel;
namespace ui = ondrel::platform::ui;
using Clock = std::chrono::steady_clock;
const ui::Size kWindow{960, 720};

TranscriptListView record(int lines) {
    TranscriptListView list;
    list.bilingual = true;
    for (int k = 0; k < 25; ++k) {
        NoteTopic t;
        t.start = k * 80 * 6.0;
        t.title = "第 " + std::to_string(k + 1) + " 个议题：发布计划与预算";
        list.topics.push_back(t);
    }
    for (int i = 0; i < lines; ++i) {
        TranscriptLine l;
        l.id = "line-" + std::to_string(i);
        l.t = i * 6.0;
        const bool me = i % 7 == 3;
        l.speaker = me ? "me" : "them";
        l.src = me ? "好的，我们下周把发布计划再过一遍，预算的部分我会再确认。"
                   : "Let us go over the release plan again next week, line " + std::to_string(i) + ".";
        l.dst = me ? "OK, we will go over the release plan next week; I will check the budget again."
                   : "我们下周把发布计划再过一遍，第 " + std::to_string(i) + " 句。";
        if (!me) {
            l.voice = (i / 3) % 5;
            list.speakers[l.id] = int(*l.voice) + 1;
        }
        list.lines.push_back(std::move(l));
    }
    for (int v = 0; v < 5; ++v) list.voices[v] = v + 1;
    return list;
}

struct Screen {
    TranscriptListView list;
    ui::Host host;
    std::unique_ptr<ui::Bitmap> backing;
    explicit Screen(TranscriptListView l) : list(std::move(l)), host([this] { return ui::View(list); }, kWindow) {}
    void frame() {
        host.render();
        if (!backing) backing = host.snapshot(2);
        else host.redraw(*backing, 2);
    }
};

double rssMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// This thread's CPU time in milliseconds.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void report(benchmark::State& state, std::vector<double> ms, const std::string& prefix = "") {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[prefix + "median_ms"] = ms[ms.size() / 2];
    state.counters[prefix + "p99_ms"] = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    if (prefix.empty()) state.counters["frames"] = double(ms.size());
}

void BM_FirstFrame(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    const TranscriptListView list = record(2000);
    // The first window's growth of the resident set; later ones reuse what the first freed.
    const double before = rssMB();
    auto first = std::make_unique<Screen>(list);
    first->frame();
    state.counters["rss_mb"] = rssMB() - before;
    first.reset();
    for (auto _ : state) {
        auto screen = std::make_unique<Screen>(list);
        screen->frame();
        benchmark::DoNotOptimize(screen->backing.get());
    }
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WheelScrollWholeList(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    std::vector<double> ms, cpu;
    for (auto _ : state) {
        Screen screen(record(2000));
        screen.frame();
        for (int step = 0; step < 100000; ++step) {
            const auto t0 = Clock::now();
            const double c0 = cpuMs();
            if (!screen.host.scrollAt({480, 360}, 60)) break;
            screen.frame();
            cpu.push_back(cpuMs() - c0);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    report(state, ms);
    report(state, cpu, "cpu_");
}
BENCHMARK(BM_WheelScrollWholeList)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AppendWhileFollowing(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    TranscriptListView list = record(2000);
    list.live = true;
    Screen screen(list);
    screen.frame();
    loop.runUntilIdle();
    screen.frame();
    std::vector<double> ms;
    int n = 2000;
    for (auto _ : state) {
        TranscriptLine l = screen.list.lines.back();
        l.id = "line-" + std::to_string(n);
        l.t += 6;
        l.src = "The newest words, number " + std::to_string(n++);
        const auto t0 = Clock::now();
        screen.list.lines.push_back(l);
        screen.host.invalidate();
        screen.frame();
        // The list follows on the next turn of the main loop; the frame after it shows the new line.
        while (loop.runUntilIdle() > 0 || screen.host.needsRender()) screen.frame();
        if (!screen.host.find(ui::Query::containing(l.src))) state.SkipWithError("the new line is not on screen");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    report(state, ms);
}
BENCHMARK(BM_AppendWhileFollowing)->Unit(benchmark::kMillisecond)->Iterations(30);

// A 20,000-letter line without a break point among a few ordinary ones: the first frame, then wheel steps
// over it (median_ms and p99_ms).
void BM_UnbreakableLine(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    TranscriptListView list = record(6);
    list.lines[2].src = std::string(20000, 'a');
    list.lines[2].dst = std::string(20000, 'b');
    std::vector<double> ms;
    for (auto _ : state) {
        Screen screen(list);
        screen.frame();
        for (int step = 0; step < 40; ++step) {
            const auto t0 = Clock::now();
            if (!screen.host.scrollAt({480, 360}, 60)) break;
            screen.frame();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    report(state, ms);
}
BENCHMARK(BM_UnbreakableLine)->Unit(benchmark::kMillisecond)->Iterations(3);

// The list's items alone: topic groups, speaker paragraphs and labels, computed at every build.
void BM_Items(benchmark::State& state) {
    const TranscriptListView list = record(2000);
    for (auto _ : state) benchmark::DoNotOptimize(list.items());
}
BENCHMARK(BM_Items)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
