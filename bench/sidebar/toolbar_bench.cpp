// The main toolbar above the main window's content while the listen pill listens, in a window of the
// desktop backend on a private X server (Xvfb): the CPU this process spends per second of real time as the
// breathing marks pulse, the level meter scrolls (every 0.08 s) and the meeting clock ticks (every second),
// counter "cpuMsPerSecond", less what the same model spends without the window. The X server's own CPU is
// not counted.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/ai/ai_key.h"
#include "app/coordinator/app_model.h"
#include "app/mainwindow/main_window_view.h"
#include "app/sidebar/main_toolbar.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/net/path_monitor.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/system/global_keys.h"
#include "platform/system/keychain.h"
#include "platform/system/microphone_access.h"
#include "platform/system/notifications.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/toolbar.h"
#include "platform/ui/window.h"
#include "testing/support/x_server.h"

namespace {

namespace fs = std::filesystem;
using namespace ondrel;

platform::ui::WindowOptions windowOptions(std::string title, platform::ui::Size size, bool nonActivating = false) {
    platform::ui::WindowOptions o;
    o.title = std::move(title);
    o.size = size;
    o.nonActivating = nonActivating;
    return o;
}

fs::path folder() {
    static const fs::path made = [] {
        char name[] = "/tmp/ondrel-bench-sidebar-XXXXXX";
        return fs::path(mkdtemp(name));
    }();
    return made;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of `seconds` of the main loop's real time.
double cpuOver(double seconds) {
    const double before = cpuSeconds();
    platform::runtime::RunLoop::main().runUntil([] { return false; },
                                                std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    return cpuSeconds() - before;
}

void BM_ToolbarWhileListening(benchmark::State& state) {
    ondrel::testing::XServer server;
    if (!server.running()) return state.SkipWithError("no private X server");
    auto backend = platform::ui::gtk::GtkBackend::create(platform::runtime::RunLoop::main());
    if (!backend) return state.SkipWithError("the desktop backend did not start");
    auto defaults = std::make_shared<platform::storage::MemoryDefaults>();
    platform::storage::Defaults::setStandard(defaults);
    AIKey::setKeychain(std::make_shared<platform::system::SimulatedKeychain>());
    auto previousUI = platform::ui::Backend::install(backend);
    auto system = std::make_shared<platform::audio::SimAudioSystem>(folder() / "root");
    system->setDefaultOutput(system->addDevice({"spk", "Speakers", 0, 2, 48000}));
    platform::audio::AudioSystem::setShared(system);
    AppModel::Platform p;
    p.keys = std::make_shared<platform::system::SimulatedGlobalKeys>();
    p.path = std::make_shared<platform::net::SimulatedPath>();
    p.notifications = std::make_shared<platform::system::SimulatedNotificationCenter>();
    p.microphone = std::make_shared<platform::system::SimulatedMicrophoneAccess>();
    p.installerPaths.root = folder() / "system";
    p.installerPaths.resources = folder() / "resources";
    auto model = AppModel::create(p);
    model->store()->begin();
    model->running.set(true);
    model->interpreter().phase.set(Interpreter::Phase::live());
    // The other side speaking: a new level every 20 ms chunk.
    auto speech = platform::runtime::Timer::every(std::chrono::milliseconds(20), [&model, n = 0]() mutable {
        model->interpreter().themLevel.set(0.5f + 0.3f * float((n++ % 10)) / 10);
    });
    const double seconds = 5;
    double with = 0, without = 0;
    for (auto _ : state) {
        without += cpuOver(seconds);
        auto toolbar = std::make_shared<platform::ui::Toolbar>("ondrel.main");
        MainToolbar items(*model);
        toolbar->setDelegate(&items);
        // Above the main window's own content, as the application shows it.
        auto content = std::make_shared<MainWindowState>(*model, model->store());
        platform::ui::Window window([&] { return toolbar->above(platform::ui::View(MainWindowView::make(*model, content))); },
                                    windowOptions("main", {1220, 740}));
        toolbar->attach(&window);
        window.show();
        items.align();
        // Shown and drawn once before the measuring starts.
        platform::runtime::RunLoop::main().runUntil([&] { return backend->framesDrawn(window) > 0; }, std::chrono::seconds(10));
        cpuOver(0.5);
        with += cpuOver(seconds);
    }
    state.counters["cpuMsPerSecond"] = 1000 * (with - without) / (seconds * double(state.iterations()));
    speech.cancel();
    model->stop();
    model.reset();
    platform::ui::Backend::install(previousUI);
    AIKey::setKeychain(nullptr);
    platform::storage::Defaults::setStandard(nullptr);
    std::error_code ec;
    fs::remove_all(folder(), ec);
}
BENCHMARK(BM_ToolbarWhileListening)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
