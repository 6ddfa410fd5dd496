// The diagnostics page on the main thread: building, laying out and drawing it again at scale 2 after one
// more sentence with a full store (500 sentences, 1,000 requests held), and, with nothing held, one frame of
// the pipeline's running dot (its CPU share at 30 frames per second is 30 × the time per frame).
#include <benchmark/benchmark.h>

#include "app/diagnostics/view/diagnostics_view.h"
#include "platform/ui/graphics.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace {

using namespace ondrel;
namespace ui = platform::ui;

SentenceTiming timing(int n) {
    SentenceTiming t;
    t.id = SentenceTiming::newID();
    t.side = n % 2 ? "them" : "me";
    t.chars = 42;
    t.recognize = 0.35 + n % 7 * 0.01;
    t.translate = 0.8 + n % 13 * 0.05;
    t.voice = 0.4;
    t.via = n % 5 ? "openrouter" : "live";
    t.firstAudio = 0.6 + n % 3 * 0.1;
    return t;
}

void BM_PageAfterNewSentence(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    Diagnostics diag;
    diag.enabled = [] { return true; };
    diag.begin();
    for (int i = 0; i < 500; ++i) diag.record(timing(i));
    for (int i = 0; i < 1000; ++i) {
        AICall call;
        call.provider = "openrouter";
        call.model = "m";
        call.role = "translate";
        diag.record(call);
    }
    ui::Host host([&] { return ui::View(DiagnosticsView{&diag, {}}); }, {640, 1100});
    ui::Bitmap target(1280, 2200);
    host.redraw(target, 2);
    int n = 500;
    for (auto _ : state) {
        diag.record(timing(n++));
        host.redraw(target, 2);
    }
}
BENCHMARK(BM_PageAfterNewSentence)->Unit(benchmark::kMillisecond);

void BM_PipelineFrame(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    Diagnostics diag;
    ui::Date now = ui::Date(std::chrono::seconds(1767225600));
    ui::Host host([&] { return ui::View(DiagnosticsView{&diag, {}}); }, {640, 700});
    host.setClock([&] { return now; });
    ui::Bitmap target(1280, 1400);
    host.redraw(target, 2);
    for (auto _ : state) {
        now += std::chrono::microseconds(33'333);
        host.timeChanged();
        host.redraw(target, 2);
    }
}
BENCHMARK(BM_PipelineFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
