// A window of 2,000 transcript rows with a spinner and a breathing dot running, drawn the way a desktop
// backend draws it: a render when something changed, then a redraw of what the host reports as damaged.
//   BM_IdleAnimation    one second of the run loop's clock with nothing but the two animations moving;
//                       its CPU time per iteration is the share of one core, `frames` the redraws per second
//   BM_RowTextChange    one row's text changes: build, layout and draw until the window is current again
//   BM_ScrollOneScreen  the transcript scrolls by one screen
//   BM_WheelStepsPerFrame/N  N wheel notches (40 points each) arrive between two frames, as a fast wheel
//                       gives them: `frame_ms` is what is left after them until the frame is drawn; the lazy stack
//   BM_WheelStepsPerFrameAsOne/N  the same distance as one wheel event per frame, the frame's cost to match
// `index_percent` is the share of the measured time spent keeping the event index up to date after each
// layout.
// Arg 0 lays the rows out in a plain stack, arg 1 in a lazy stack.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "app/live/breathing.h"
#include "app/live/marks.h"
#include "platform/runtime/published.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace {

using namespace ondrel;
namespace ui = ondrel::platform::ui;
using ui::View;

constexpr int kRows = 2000;
const ui::Size kWindow{720, 900};

struct Transcript {
    std::vector<std::unique_ptr<platform::runtime::Published<std::string>>> lines;
    Transcript() {
        for (int i = 0; i < kRows; ++i)
            lines.push_back(std::make_unique<platform::runtime::Published<std::string>>(
                "第 " + std::to_string(i) + " 句：我们下周把发布计划再过一遍 — let us go over the release plan again next week."));
    }
};

// One row reads its own line, as the transcript's segments are published one by one.
struct Row {
    const platform::runtime::Published<std::string>* line;
    int index;
    View body() const {
        return ui::HStack(ui::VerticalAlignment::top, 10.0,
                          {ui::Text(index % 2 ? "Speaker 2" : "Speaker 1").fontWeight(ui::FontWeight::semibold).frame(80, std::nullopt,
                                                                                                   ui::Alignment::topLeading()),
                           ui::VStack(ui::HorizontalAlignment::leading, 2.0,
                                      {ui::Text(line->get()), ui::Text("translated line " + std::to_string(index)).foregroundColor(ui::Color::secondary())}),
                           ui::Spacer(),
                           ui::Text("00:" + std::to_string(10 + index % 50)).monospacedDigit().foregroundColor(ui::Color::secondary())})
            .padding(ui::EdgeInsets{6, 16, 6, 16});
    }
};

View window(const Transcript& t, bool lazy) {
    std::vector<View> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.push_back(View(Row{t.lines[size_t(i)].get(), i}).id(std::to_string(i)));
    View list = lazy ? ui::LazyVStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))
                     : ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows));
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                      {ui::HStack({View(Spinner{16, ui::Color::srgb(0, 0, 0, 0.1)}), ui::Text("Listening…"), ui::Spacer(),
                                   View(BreathingDot{6})})
                           .padding(12),
                       ui::ScrollView(list)});
}

// Renders when the host asks and redraws the damaged area into a kept bitmap, as a window would.
struct Screen {
    ui::Host host;
    std::unique_ptr<ui::Bitmap> backing;
    int frames = 0;
    explicit Screen(std::function<View()> content) : host(std::move(content), kWindow) {
        host.onInvalidate = [this] {
            platform::runtime::RunLoop::main().post([this] {
                host.render();
                draw();
            });
        };
        host.onAnimationFrame = [this] { draw(); };
        host.render();
        draw();
    }
    void draw() {
        if (!backing) backing = host.snapshot(2);
        else host.redraw(*backing, 2);
        ++frames;
    }
};

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_IdleAnimation(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    Transcript t;
    bool lazy = state.range(0) != 0;
    Screen screen([&] { return window(t, lazy); });
    loop.advance(std::chrono::seconds(1));  // the animations start
    int frames = 0, seconds = 0;
    double cpu = 0, index0 = screen.host.indexSeconds();
    for (auto _ : state) {
        int before = screen.frames;
        double c0 = cpuSeconds();
        loop.advance(std::chrono::seconds(1));
        cpu += cpuSeconds() - c0;
        frames += screen.frames - before;
        ++seconds;
    }
    state.counters["frames_per_s"] = double(frames) / seconds;
    state.counters["core_percent"] = 100 * cpu / seconds;
    state.counters["full_builds"] = screen.host.fullBuilds();
    state.counters["index_percent"] = 100 * (screen.host.indexSeconds() - index0) / std::max(cpu, 1e-9);
}
BENCHMARK(BM_IdleAnimation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RowTextChange(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    Transcript t;
    bool lazy = state.range(0) != 0;
    Screen screen([&] { return window(t, lazy); });
    int n = 0;
    double index0 = screen.host.indexSeconds(), c0 = cpuSeconds();
    for (auto _ : state) {
        t.lines[3]->set("第 3 句，改过 " + std::to_string(++n) + " 次");
        loop.runUntilIdle();
    }
    state.counters["index_percent"] = 100 * (screen.host.indexSeconds() - index0) / std::max(cpuSeconds() - c0, 1e-9);
}
BENCHMARK(BM_RowTextChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ScrollOneScreen(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    Transcript t;
    bool lazy = state.range(0) != 0;
    Screen screen([&] { return window(t, lazy); });
    double dy = kWindow.height;
    for (auto _ : state) {
        if (!screen.host.scrollAt({360, 450}, dy)) {
            dy = -dy;
            screen.host.scrollAt({360, 450}, dy);
        }
        loop.runUntilIdle();
        screen.draw();
    }
}
BENCHMARK(BM_ScrollOneScreen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// `steps` wheel events of `notch` points each, then one frame; back up once the end is reached.
void wheelFrames(benchmark::State& state, int steps, double notch) {
    ondrel::testing::ScopedMainLoop loop;
    Transcript t;
    Screen screen([&] { return window(t, true); });
    double dy = notch, frameSeconds = 0;
    for (auto _ : state) {
        for (int i = 0; i < steps; ++i)
            if (!screen.host.scrollAt({360, 450}, dy)) {
                dy = -dy;
                screen.host.scrollAt({360, 450}, dy);
            }
        // What the events left to do (they may have asked for a render and a redraw of their own) and the
        // frame's redraw.
        const auto started = std::chrono::steady_clock::now();
        loop.runUntilIdle();
        screen.draw();
        frameSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["frame_ms"] = 1000 * frameSeconds / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

constexpr double kNotch = 40;

void BM_WheelStepsPerFrame(benchmark::State& state) { wheelFrames(state, int(state.range(0)), kNotch); }
BENCHMARK(BM_WheelStepsPerFrame)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_WheelStepsPerFrameAsOne(benchmark::State& state) { wheelFrames(state, 1, kNotch * double(state.range(0))); }
BENCHMARK(BM_WheelStepsPerFrameAsOne)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
