// The settings pane. BM_SwitchSection: one section change as the user sees it, from writing the model's
// section to the page built, laid out and drawn once (a 720 x 1400 point pane at scale 2), per section.
// BM_OpenLanguageMenu: a click on the language pill until its menu of the 79 languages is open.
// BM_DrawPlainColumn is the anchor: the same pane drawing a plain column of as many text rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app/settings/app_settings.h"
#include "app/settings/ondrel_languages.h"
#include "app/settingswindow/language_picker.h"
#include "app/settingswindow/settings_view.h"
#include "bench/simulated_app_model.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/ui/host.h"

namespace {

namespace fs = std::filesystem;
namespace ui = ondrel::platform::ui;
using namespace ondrel;

// Removed as the program exits: made before the model that writes into it, so destroyed after it.
fs::path folder() {
    static const bench::TempFolder made{"ondrel-bench-settings"};
    return made.path;
}

struct Model {
    bench::SimulatedAppModel app{folder(), std::make_shared<platform::audio::SimAudioSystem>(folder() / "root")};
    std::shared_ptr<AppModel>& model = app.model;
};

void BM_SwitchSection(benchmark::State& state) {
    Model m;
    AppModel& model = *m.model;
    const auto section = allSettingsSections[size_t(state.range(0))];
    const auto away = section == SettingsSection::records ? SettingsSection::overlay : SettingsSection::records;
    ui::Host host([&] { return ui::View(SettingsView(model, model.settings(), model.installer())); }, {720, 1400});
    ui::Bitmap target(1440, 2800);
    for (auto _ : state) {
        state.PauseTiming();
        model.setSettingsSection(away);
        host.redraw(target, 2);
        state.ResumeTiming();
        model.setSettingsSection(section);
        host.redraw(target, 2);
    }
    state.SetLabel(std::string(rawValue(section)));
}
BENCHMARK(BM_SwitchSection)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

void BM_DrawPlainColumn(benchmark::State& state) {
    ui::Host host([] { return ui::View(); }, {720, 1400});
    ui::Bitmap target(1440, 2800);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        host.setContent([flip] {
            std::vector<ui::View> rows;
            for (int i = 0; i < 24; ++i) rows.push_back(ui::Text((flip ? "行 " : "row ") + std::to_string(i)));
            return ui::VStack(ui::HorizontalAlignment::leading, 8.0, std::move(rows)).padding(40);
        });
        host.redraw(target, 2);
    }
}
BENCHMARK(BM_DrawPlainColumn)->Unit(benchmark::kMillisecond);

void BM_OpenLanguageMenu(benchmark::State& state) {
    Model m;
    ui::Host host([] { return ui::View(LanguagePicker{"en", {"ja", "de"}, std::nullopt, [](const std::string&) {}}); }, {300, 60});
    host.render();
    for (auto _ : state) {
        host.get(ui::Query::role("menu")).tap();
        benchmark::DoNotOptimize(host.openMenu());
        state.PauseTiming();
        host.dismissMenu();
        state.ResumeTiming();
    }
    state.counters["items"] = double(ondrelLanguages().size());
}
BENCHMARK(BM_OpenLanguageMenu)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
