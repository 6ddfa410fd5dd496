// The desktop backend on a private X server (Xvfb):
// - "BM_SubtitleTextToPixels": a published text change of a subtitle-bar-like panel until the new pixels
//   can be read back from the X server (median and 99th percentile in counters, milliseconds);
// - "BM_SubtitleBarTextToPixels": the same for the application's own subtitle bar taking a new pair;
// - "BM_ScrollFrame": one scroll-wheel step of a long window until its frame is on the server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "app/live/overlay_controller.h"
#include "platform/runtime/published.h"
#include "platform/storage/defaults.h"
#include "platform/runtime/run_loop.h"
#include "testing/support/gtk_on_x_server.h"

namespace {

using namespace ondrel::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Desktop {
    runtime::RunLoop loop;
    std::optional<ondrel::testing::GtkOnXServer> gtk;
    std::shared_ptr<ui::gtk::GtkBackend> backend;
    Display* x = nullptr;
    Desktop() {
        runtime::RunLoop::setMain(&loop);
        gtk.emplace(loop, true);
        backend = gtk->backend();
        x = gtk->x();
    }
    bool ready() const { return gtk->problem().empty(); }
    // Turns the loop until `done`, looking again at least every millisecond.
    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline)
            if (loop.runUntil(done, 1ms)) return true;
        return false;
    }
    // A checksum of the window's pixels as the server holds them.
    std::uint64_t pixels(ui::Window& w, int width, int height) {
        XImage* image = XGetImage(x, backend->xWindowOf(w), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image) return 0;
        std::uint64_t h = 1469598103934665603ull;
        const size_t bytes = size_t(image->bytes_per_line) * size_t(height);
        for (size_t i = 0; i < bytes; i += 4) h = (h ^ *reinterpret_cast<std::uint32_t*>(image->data + i)) * 1099511628211ull;
        XDestroyImage(image);
        return h;
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

// Each iteration reads `before()` untimed, then times `change()` until `done(what before read)` holds with the
// server's answer, and reports the median and 99th percentile.
template <class Before, class Change, class Done>
void timeToServer(benchmark::State& state, Desktop& d, Before before, Change change, Done done, const char* never) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto seen = before();
        const auto start = Clock::now();
        change();
        const bool reached = d.waitFor([&] { return done(seen); });
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!reached) return state.SkipWithError(never);
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
}

void BM_SubtitleTextToPixels(benchmark::State& state) {
    Desktop& d = desktop();
    if (!d.ready()) return state.SkipWithError("no private X server");
    runtime::Published<std::string> line("第一句 the first line of subtitles");
    ui::WindowOptions o;
    o.title = "Subtitles";
    o.size = {720, 110};
    o.titled = false;
    o.panel = o.nonActivating = o.canJoinAllSpaces = o.transparent = true;
    o.level = ui::WindowLevel::floating;
    ui::Window bar(
        [&] {
            return ui::VStack({ui::Text(line.get()).font(ui::Font::system(26)).foregroundColor(ui::Color::whiteColor()),
                               ui::Text("翻译 translation").font(ui::Font::system(20)).foregroundColor(ui::Color::whiteColor())})
                .padding(12)
                .background(ui::RoundedRectangle(12), ui::Fill(ui::Color::black().opacity(0.75)));
        },
        o);
    bar.show();
    d.waitFor([&] { return d.backend->framesDrawn(bar) > 0; });
    int n = 0;
    timeToServer(
        state, d, [&] { return d.pixels(bar, 720, 110); },
        [&] { line.set("第 " + std::to_string(++n) + " 句 a new line of subtitles arrives"); },
        [&](std::uint64_t before) { return d.pixels(bar, 720, 110) != before; }, "the change never reached the server");
}
BENCHMARK(BM_SubtitleTextToPixels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ScrollFrame(benchmark::State& state) {
    Desktop& d = desktop();
    if (!d.ready()) return state.SkipWithError("no private X server");
    std::vector<ui::View> rows;
    for (int i = 0; i < 2000; ++i)
        rows.push_back(ui::Text("第 " + std::to_string(i) + " 行 a transcript line that goes on for a while").id(std::to_string(i)));
    ui::WindowOptions o;
    o.title = "Long";
    o.size = {600, 800};
    ui::Window w([&] { return ui::ScrollView(ui::LazyVStack(ui::HorizontalAlignment::leading, 4.0, rows).padding(10)); }, o);
    w.show();
    d.waitFor([&] { return d.backend->framesDrawn(w) > 0; });
    int step = 0;
    timeToServer(
        state, d, [&] { return d.backend->framesDrawn(w); },
        [&] {
            ui::Event e;
            e.type = ui::Event::Type::scrollWheel;
            e.location = {300, 400};
            // Down the list and back, so every step moves the content.
            e.deltaY = (step++ / 100) % 2 == 0 ? 40 : -40;
            w.sendEvent(e);
        },
        [&](int frames) {
            XSync(d.x, False);
            return d.backend->framesDrawn(w) > frames;
        },
        "no frame after a scroll step");
}
BENCHMARK(BM_ScrollFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(400);

// Last: frames of the windows measured after it come several times slower (cause not found yet).
void BM_SubtitleBarTextToPixels(benchmark::State& state) {
    Desktop& d = desktop();
    if (!d.ready()) return state.SkipWithError("no private X server");
    storage::Defaults::setStandard(std::make_shared<storage::MemoryDefaults>());
    ondrel::OverlayController bar;
    bar.mode = [] { return ondrel::OverlayController::Mode{false, 4}; };
    bar.show();
    ui::Window& panel = *bar.panel;
    d.waitFor([&] { return d.backend->framesDrawn(panel) > 0; });
    auto size = [&] { return std::pair(int(panel.host().size().width), int(panel.host().size().height)); };
    int n = 0;
    timeToServer(
        state, d,
        [&] {
            const auto [width, height] = size();
            return d.pixels(panel, width, height);
        },
        [&] {
            ++n;
            bar.setSubtitle("Shall we go over line " + std::to_string(n) + " again?",
                            "我们再过一遍第 " + std::to_string(n) + " 行吧？");
        },
        [&](std::uint64_t before) {
            const auto [w, h] = size();
            return d.pixels(panel, w, h) != before;
        },
        "the change never reached the server");
}
BENCHMARK(BM_SubtitleBarTextToPixels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
