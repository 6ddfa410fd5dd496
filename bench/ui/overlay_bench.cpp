// The subtitle bar taking a new subtitle pair and drawing it again, for translations of 50, 500 and 5,000
// characters (a long one is fitted to its last two lines). Each pair is new, so no measurement is reused.
#include <benchmark/benchmark.h>

#include "app/live/overlay_controller.h"
#include "platform/storage/defaults.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace {

using namespace ondrel;
namespace ui = ondrel::platform::ui;

// Times one subtitle update of the bar, from handing over a new pair to the drawn bitmap, on a
// headless backend with a single screen. The text generator takes the pass number, which shifts
// its first word and is also appended, so texts stay distinct after the ten-word cycle repeats.
// The benchmark installs its own backend and puts the former one back at the end.
std::string translation(size_t characters, size_t round) {
    static const char* words[] = {"我们", "下周", "再讨论", "这个", "方案", "的", "细节", "，", "好吗", "。"};
    std::string out;
    size_t count = 0;
    for (size_t i = 0; count < characters; ++i) {
        std::string w = words[(i + round) % 10];
        out += w;
        // These characters take three bytes each in UTF-8, so 9 bytes count as 3. Whole words are
        // added, so the count can pass the target by up to two.
        count += w == "，" || w == "。" || w == "的" ? 1 : w.size() / 3;
    }
    return out + std::to_string(round);
}

void BM_SetSubtitleAndRedraw(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    auto backend = std::make_shared<ui::HeadlessBackend>();
    backend->setScreens({ui::Screen{1, {0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1}});
    auto previous = ui::Backend::install(backend);
    platform::storage::Defaults::setStandard(std::make_shared<platform::storage::MemoryDefaults>());
    OverlayController bar;
    bar.mode = [] { return OverlayController::Mode{false, 4}; };
    bar.show();
    ui::Host& host = bar.panel->host();
    auto bitmap = std::make_unique<ui::Bitmap>(1, 1);
    const size_t characters = size_t(state.range(0));
    size_t round = 0;
    for (auto _ : state) {
        ++round;
        bar.setSubtitle("Shall we talk about the details next week? " + std::to_string(round), translation(characters, round));
        ui::Size size = host.size();
        // The size is read after the new text is set, and the bitmap is replaced only when the
        // whole-pixel size differs; the 1 by 1 start is just a placeholder.
        if (bitmap->width() != int(size.width) || bitmap->height() != int(size.height))
            bitmap = std::make_unique<ui::Bitmap>(int(size.width), int(size.height));
        benchmark::DoNotOptimize(host.redraw(*bitmap, 1));
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    ui::Backend::install(previous);
}
BENCHMARK(BM_SetSubtitleAndRedraw)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
