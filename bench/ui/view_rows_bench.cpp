// Building, laying out and rendering a window-sized tree of 500 settings rows, and a lazy list of 10 000.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/live/status_views.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace {

using namespace ondrel;
namespace ui = ondrel::platform::ui;

// Row i takes its id from its index. Rows 0, 3, 6 and so on carry the detail text, which is 167 of
// 500, and the others get nullopt.
ui::View rows(int n) {
    std::vector<ui::View> items;
    items.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        std::string title = "第 " + std::to_string(i) + " 行 settings row";
        items.push_back(ui::View(SettingsRow{title, i % 3 == 0 ? std::optional<std::string>("说明文字 detail text that wraps") : std::nullopt,
                                             true, std::nullopt, ui::View(SoftButton{"打开", i % 2 == 0, false, [] {}})})
                            .id(std::to_string(i)));
    }
    // A plain VStack, so the whole list goes through build and layout; BM_LazyRowsScroll gives its
    // rows to a lazy stack instead.
    return ui::ScrollView(ui::View(SettingsCard{ui::VStack(ui::HorizontalAlignment::center, 0.0, std::move(items))}));
}

const ui::Size kWindow{720, 900};

void BM_BuildAndLayout(benchmark::State& state) {
    // Declared before the host, so it is destroyed after it; the other benchmarks here keep the
    // same order.
    ondrel::testing::ScopedMainLoop loop;
    ui::Host host([] { return rows(500); }, kWindow);
    for (auto _ : state) {
        // The rows are the same on each pass, so the invalidation is what asks for a new build;
        // without it render() would have no change to act on.
        host.invalidate();
        host.render();
        benchmark::DoNotOptimize(host.root());
    }
    // The library divides a rate counter by CPU time unless UseRealTime is set: 100 iterations in
    // 2 s of CPU time read as 50.
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildAndLayout)->Unit(benchmark::kMillisecond);

void BM_BuildLayoutAndRender(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    ui::Host host([] { return rows(500); }, kWindow);
    for (auto _ : state) {
        host.invalidate();
        // Each pass takes a new bitmap and drops it at the end of the loop body, so allocating and
        // freeing it is part of the measured time.
        auto bitmap = host.snapshot(2);
        benchmark::DoNotOptimize(bitmap);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildLayoutAndRender)->Unit(benchmark::kMillisecond);

void BM_TreeMemory(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    for (auto _ : state) {
        // The heap bookkeeping stays outside the clock; only making the host and its first render
        // are timed.
        state.PauseTiming();
        malloc_trim(0);
        size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        auto host = std::make_unique<ui::Host>([] { return rows(500); }, kWindow);
        host->render();
        state.PauseTiming();
        // Read while the host is still alive, so the difference covers the host and whatever the
        // render left allocated. It is assigned, not added up, so the report shows the last pass.
        state.counters["tree_bytes"] = double(mallinfo2().uordblks - before);
        // Freed by hand while the clock is stopped. Left to the end of the scope, the tree would
        // be destroyed after ResumeTiming and counted.
        host.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TreeMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// A long list in a lazy stack: only the rows near the visible area are built, so a render costs about
// the same whatever the list's length.
void BM_LazyRowsScroll(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    const int n = int(state.range(0));
    ui::Host host([n] {
        // All n row values are still made whenever this closure runs; the laziness lies in the
        // stack that receives them.
        std::vector<ui::View> items;
        items.reserve(size_t(n));
        for (int i = 0; i < n; ++i)
            items.push_back(ui::View(SettingsRow{"第 " + std::to_string(i) + " 行", std::nullopt, true, std::nullopt, ui::View()})
                                .id(std::to_string(i)));
        return ui::ScrollView(ui::LazyVStack(ui::HorizontalAlignment::leading, 0.0, std::move(items)));
    }, kWindow);
    // The first build stays out of the timing, and the loop's query needs a tree with a scroll
    // view in it.
    host.render();
    double dy = 37;
    for (auto _ : state) {
        // A false result turns the direction round, so the next pass scrolls by -37 instead of 37
        // and the loop can run for any number of iterations.
        if (!host.rootElement().get(ui::Query::role("scrollView")).scroll(dy)) dy = -dy;
        benchmark::DoNotOptimize(host.root());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LazyRowsScroll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
