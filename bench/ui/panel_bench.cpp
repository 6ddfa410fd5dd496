// The menu-bar panel's live page on a real coordinator (simulated audio and desktop services): built, laid
// out and drawn once per new piece of the other side's sentence.
#include <benchmark/benchmark.h>

#include "app/coordinator/app_model.h"
#include "app/panel/ondrel_panel_view.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/net/path_monitor.h"
#include "platform/storage/defaults.h"
#include "platform/system/global_keys.h"
#include "platform/system/microphone_access.h"
#include "platform/system/notifications.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace {

using namespace ondrel;
namespace ui = ondrel::platform::ui;

// Times redraws of the panel while a live sentence changes above a session already filled with 200
// lines. The simulated services are put in place first, then the model is created on them, marked
// as running and given its transcript, all outside the timed loop. Each pass publishes a new live
// pair and draws the panel into one reused bitmap. The former backend returns, and the shared
// audio system is cleared, only after the model's scope has closed.
void BM_PanelLivePageRender(benchmark::State& state) {
    ondrel::testing::ScopedMainLoop loop;
    ondrel::testing::ScopedTempDirs dirs;
    platform::storage::Defaults::setStandard(std::make_shared<platform::storage::MemoryDefaults>());
    auto audio = std::make_shared<platform::audio::SimAudioSystem>(dirs.root() / "root");
    platform::audio::AudioSystem::setShared(audio);
    auto previous = ui::Backend::install(std::make_shared<ui::HeadlessBackend>());
    AppModel::Platform services;
    services.keys = std::make_shared<platform::system::SimulatedGlobalKeys>();
    services.path = std::make_shared<platform::net::SimulatedPath>();
    services.notifications = std::make_shared<platform::system::SimulatedNotificationCenter>();
    services.microphone = std::make_shared<platform::system::SimulatedMicrophoneAccess>();
    services.installerPaths.root = dirs.root() / "system";
    services.installerPaths.resources = dirs.root() / "resources";
    {
        // The inner scope destroys the bitmap, the host and this reference to the model, in that
        // order, before the services are taken away below.
        auto model = AppModel::create(services);
        model->settings().speakEnabled.set(true);
        model->running.set(true);
        model->store()->begin();
        for (int i = 0; i < 200; ++i) {
            TranscriptLine line;
            line.id = std::to_string(i);
            // Even lines come from "them" and odd ones from "me", so the speaker changes at every
            // line.
            line.speaker = i % 2 ? "me" : "them";
            line.src = "Line " + std::to_string(i) + " of what was said in the meeting so far";
            line.dst = "会议里到目前为止说过的第 " + std::to_string(i) + " 句话";
            model->store()->append(line);
        }
        // The view is built from the model by reference, so the host has to be declared after it
        // and go first.
        ui::Host host([&] { return ui::View(PanelRoot{*model, model->ondrel()}); }, {356, 640});
        auto bitmap = std::make_unique<ui::Bitmap>(356 * 2, 640 * 2);
        int round = 0;
        for (auto _ : state) {
            ++round;
            // The round number is in both texts, so each pass publishes a pair unlike the one
            // before.
            model->interpreter().liveThem.set({"We should ship it on Friday " + std::to_string(round),
                                               "我们应该在周五发布 " + std::to_string(round)});
            benchmark::DoNotOptimize(host.redraw(*bitmap, 2));
        }
        // Passes divided by measured time: at 4 ms a pass this shows 250.
        state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
        model->running.set(false);
    }
    ui::Backend::install(previous);
    platform::audio::AudioSystem::setShared(nullptr);
}
BENCHMARK(BM_PanelLivePageRender)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
