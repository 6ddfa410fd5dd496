// The model menu of a service that lists 1,000 models: building the view with its items (recommended, the
// vendor groups, the typing entry) and opening it (the press that shows the menu), on the main thread;
// beside it the grouping alone.
#include <benchmark/benchmark.h>

#include "app/aisettings/ai_page_state.h"
#include "app/aisettings/view/model_menu.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace {

using namespace ondrel;
namespace ui = platform::ui;

std::vector<std::string> catalogue() {
    static const char* vendors[] = {"openai", "google", "qwen", "meta-llama", "mistralai", "anthropic", "deepseek", "x-ai"};
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i)
        ids.push_back(i % 50 == 0 ? "solo-" + std::to_string(i) : std::string(vendors[i % 8]) + "/model-" + std::to_string(i));
    return ids;
}

void BM_ModelMenuBuildAndOpen(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    auto previous = ui::Backend::install(std::make_shared<ui::HeadlessBackend>());
    const auto ids = catalogue();
    std::string picked;
    int generation = 0;
    ui::Host host(
        [&] {
            return ui::View(ModelMenu{"model-" + std::to_string(generation), AIProvider::openrouter().textModels, ids,
                                      [&](const std::string& id) { picked = id; }});
        },
        {400, 60});
    host.render();
    for (auto _ : state) {
        ++generation;  // a new value builds the menu again
        host.invalidate();
        host.render();
        host.get(ui::Query::role("menu")).tap();
        benchmark::DoNotOptimize(host.openMenu());
        host.dismissMenu();
    }
    ui::Backend::install(previous);
}
BENCHMARK(BM_ModelMenuBuildAndOpen)->Unit(benchmark::kMillisecond);

void BM_ModelGroups(benchmark::State& state) {
    const auto ids = catalogue();
    for (auto _ : state) benchmark::DoNotOptimize(modelGroups(ids));
}
BENCHMARK(BM_ModelGroups)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
