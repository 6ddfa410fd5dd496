// The first-run guide on a real coordinator (simulated audio and desktop services): built, laid out and drawn
// once per step change; and the sample call card redrawn at each 0.1 s tick of its player.
#include <benchmark/benchmark.h>

#include <ctime>

#include "app/coordinator/app_model.h"
#include "app/onboarding/guide/onboarding_view.h"
#include "app/onboarding/sample_call_card.h"
#include "app/onboarding/sample_player.h"
#include "app/settings/app_settings.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/net/path_monitor.h"
#include "platform/storage/defaults.h"
#include "platform/system/global_keys.h"
#include "platform/system/microphone_access.h"
#include "platform/system/notifications.h"
#include "platform/system/process_launcher.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace {

using namespace ondrel;
using namespace std::chrono_literals;
namespace ui = ondrel::platform::ui;

// A coordinator on simulated services for the length of one benchmark.
struct Services {
    // Members are built in this order and destroyed in reverse: the loop and the folders exist
    // before the audio system asks for dirs.root(), and they outlast the model.
    ondrel::testing::ScopedMainLoop loop;
    ondrel::testing::ScopedTempDirs dirs;
    std::shared_ptr<platform::audio::SimAudioSystem> audio = std::make_shared<platform::audio::SimAudioSystem>(dirs.root() / "root");
    std::shared_ptr<ui::Backend> previous;
    std::shared_ptr<AppModel> model;
    Services() {
        // The process-wide defaults, audio system, launcher and backend are replaced before the
        // model is created, so whatever it looks up through them while being built is already the
        // simulated one.
        platform::storage::Defaults::setStandard(std::make_shared<platform::storage::MemoryDefaults>());
        platform::audio::AudioSystem::setShared(audio);
        platform::system::ProcessLauncher::setShared(std::make_shared<platform::system::RecordingProcessLauncher>());
        previous = ui::Backend::install(std::make_shared<ui::HeadlessBackend>());
        AppModel::Platform services;
        services.keys = std::make_shared<platform::system::SimulatedGlobalKeys>();
        services.path = std::make_shared<platform::net::SimulatedPath>();
        services.notifications = std::make_shared<platform::system::SimulatedNotificationCenter>();
        services.microphone = std::make_shared<platform::system::SimulatedMicrophoneAccess>();
        // Both installer roots lie in the temporary folders, away from the real system paths.
        services.installerPaths.root = dirs.root() / "system";
        services.installerPaths.resources = dirs.root() / "resources";
        model = AppModel::create(services);
    }
    ~Services() {
        // The model is let go while the simulated services are still installed. Left to the member
        // destructors, this would happen only after the body below had taken them away.
        model.reset();
        ui::Backend::install(previous);
        platform::system::ProcessLauncher::setShared(nullptr);
        platform::audio::AudioSystem::setShared(nullptr);
    }
};

void BM_GuideStepChange(benchmark::State& state) {
    Services s;
    AppModel& m = *s.model;
    m.settings().speakEnabled.set(true);
    // The host gets a function that builds the view from the model, not a finished view. It refers
    // to s, which is declared first and so outlives the host.
    ui::Host host([&] { return ui::View(OnboardingView{m, m.settings(), m.installer(), m.sample(), [] {}}); },
                  {OnboardingView::kWidth, OnboardingView::kHeight});
    // Twice the view's width and height, to match the scale of 2 passed to redraw.
    auto bitmap = std::make_unique<ui::Bitmap>(int(OnboardingView::kWidth * 2), int(OnboardingView::kHeight * 2));
    int step = 0;
    for (auto _ : state) {
        // Runs through 1, 2, 3, 4, 5 and back to 1, so two passes in a row never set the same
        // step.
        m.onboardingStep.set(step % 5 + 1);
        ++step;
        benchmark::DoNotOptimize(host.redraw(*bitmap, 2));
    }
}
BENCHMARK(BM_GuideStepChange)->Unit(benchmark::kMillisecond);

// CPU time of the whole process over all threads; only the difference between two readings is of
// use.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One tick of the playing sample: the player publishes its time, the card is built, laid out and drawn.
// "cpu_share" is the share of one core that ten ticks a second take.
void BM_SampleCardTick(benchmark::State& state) {
    Services s;
    SamplePlayer& sample = s.model->sample();
    SampleCallCard card{sample, "Almost. The build passed last night", "差不多了。昨晚的构建通过了", [] {}};
    ui::Host host(ui::View(card), {600, 210});
    auto bitmap = std::make_unique<ui::Bitmap>(600 * 2, 210 * 2);
    sample.playing.set(true);
    sample.played.set(true);
    double elapsed = 0, cpu = 0;
    for (auto _ : state) {
        // Rises by 0.1 and returns to 0 once it has reached 8.7, so each pass publishes a time
        // different from the last one.
        elapsed = elapsed >= 8.7 ? 0 : elapsed + 0.1;
        // The two readings enclose both the publishing and the redraw, so work done on other
        // threads in between is counted as well.
        const double before = cpuSeconds();
        sample.elapsed.set(elapsed);
        benchmark::DoNotOptimize(host.redraw(*bitmap, 2));
        cpu += cpuSeconds() - before;
    }
    // The mean CPU seconds per tick times ten ticks: 2 ms a tick gives 0.002 * 10 = 0.02, or 2 %
    // of a core.
    state.counters["cpu_share"] = cpu / double(state.iterations()) * 10;
    sample.playing.set(false);
}
BENCHMARK(BM_SampleCardTick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
