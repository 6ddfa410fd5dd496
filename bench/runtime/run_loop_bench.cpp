// Run-loop costs: posting and running closures, timer dispatch on the virtual clock, and cross-thread
// posts on the real clock. Items per second are the tasks-per-second figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/published.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

using namespace ondrel::platform::runtime;
using namespace std::chrono_literals;

namespace {

// Each iteration queues the whole batch, then drains it. With a batch of 1 every closure carries a
// full runUntilIdle call; with 4096 that call is shared by the whole batch.
void BM_PostAndRun(benchmark::State& state) {
    RunLoop loop(std::make_shared<VirtualClock>());
    const auto batch = state.range(0);
    std::int64_t counter = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) loop.post([&counter] { ++counter; });
        loop.runUntilIdle();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAndRun)->Arg(1)->Arg(64)->Arg(4096);

void BM_OneShotTimerDispatch(benchmark::State& state) {
    RunLoop loop(std::make_shared<VirtualClock>());
    const auto count = state.range(0);
    std::int64_t fired = 0;
    std::vector<Timer> timers;
    // Reserved before timing starts; clear() keeps the capacity, so no iteration pays for the
    // vector growing.
    timers.reserve(count);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < count; ++i) {
            // Delays run from 0 to 999 microseconds, all below the 1 ms advance that follows. With
            // 4096 timers, delays 0 to 95 are used five times and the rest four times, so many
            // timers share a due time.
            timers.push_back(Timer::after(std::chrono::microseconds(i % 1000), [&fired] { ++fired; }, loop));
        }
        loop.advance(1ms);
        timers.clear();
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_OneShotTimerDispatch)->Arg(64)->Arg(4096);

void BM_RepeatingTimerDispatch(benchmark::State& state) {
    RunLoop loop(std::make_shared<VirtualClock>());
    std::int64_t fired = 0;
    std::vector<Timer> timers;
    for (int i = 0; i < state.range(0); ++i) timers.push_back(Timer::every(1ms, [&fired] { ++fired; }, loop));
    for (auto _ : state) loop.advance(100ms);
    // Counts the callbacks that ran instead of working the number out from period and timer count.
    // The timers are made once, outside the timed loop.
    state.SetItemsProcessed(fired);
}
BENCHMARK(BM_RepeatingTimerDispatch)->Arg(1)->Arg(100);

// Another thread posts; the loop thread runs them on the real clock, waking from its condition variable.
void BM_CrossThreadPost(benchmark::State& state) {
    const std::int64_t batch = 10000;
    for (auto _ : state) {
        RunLoop loop;
        std::int64_t ran = 0;
        std::thread producer([&] {
            // A plain integer is enough for the count: the producer only posts, and the closures
            // change it on the thread inside run().
            for (std::int64_t i = 0; i < batch; ++i) loop.post([&ran] { ++ran; });
            // Posted last, because the item count relies on the whole batch running before the
            // loop stops.
            loop.post([&loop] { loop.stop(); });
        });
        loop.run();
        // The producer holds references to this iteration's loop, so it must be joined before the
        // loop is destroyed.
        producer.join();
        benchmark::DoNotOptimize(ran);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CrossThreadPost)->Unit(benchmark::kMillisecond);

void BM_SpawnAndSleepTask(benchmark::State& state) {
    auto clock = std::make_shared<VirtualClock>();
    RunLoop loop(clock);
    const auto count = state.range(0);
    std::int64_t finished = 0;
    // A coroutine lambda's captures live in the closure object, not in the coroutine frame.
    // Keeping it in a named variable outside the loop lets suspended tasks still reach the counter
    // after sleepFor; a temporary would be gone by then.
    auto body = [&finished]() -> Task<void> {
        co_await sleepFor(1ms);
        ++finished;
    };
    for (auto _ : state) {
        for (std::int64_t i = 0; i < count; ++i) spawn(body(), loop);
        // Matches the sleep in the body, so one advance brings every task of this iteration to its
        // wake time.
        loop.advance(1ms);
    }
    benchmark::DoNotOptimize(finished);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SpawnAndSleepTask)->Arg(256);

void BM_PublishedSet(benchmark::State& state) {
    Published<int> value(0);
    std::int64_t seen = 0;
    std::vector<Subscription> subs;
    for (int i = 0; i < state.range(0); ++i) subs.push_back(value.sink([&seen](const int& v) { seen += v; }));
    int v = 0;
    // Each set carries a value different from the last. One set counts as one item however many
    // sinks it reaches, so the 16-sink row shows the cost of the whole fan-out.
    for (auto _ : state) value.set(++v);
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishedSet)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
