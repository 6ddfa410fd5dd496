#include "app/shell/application_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/audio/desktop_audio.h"
#include "app/coordinator/app_model.h"
#include "app/records/session_store.h"
#include "app/shell/app_delegate.h"
#include "app/noteswindow/notes_window_controller.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/storage/paths.h"
#include "platform/system/termination_signals.h"
#include "platform/ui/application.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/text_layout.h"

namespace ondrel {

namespace ui = platform::ui;
namespace sys = platform::system;

namespace {

// The process ends without tearing its objects down: the settings reach their file first.
void endProcess(int status) {
    if (auto* file = dynamic_cast<platform::storage::FileDefaults*>(&platform::storage::Defaults::standard())) file->flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

std::shared_ptr<ui::gtk::GtkBackend> openDesktop(platform::runtime::RunLoop& loop) {
    // GDK reads GDK_GL once, as GTK initialises.
    const bool userChose = std::getenv("GDK_GL") != nullptr;
    if (!userChose) ::setenv("GDK_GL", "disable", 1);
    auto desktop = ui::gtk::GtkBackend::create(loop);
    if (!userChose) ::unsetenv("GDK_GL");
    return desktop;
}

std::filesystem::path instanceSocket() {
    return sys::instanceFolder() / sys::instanceSocketName(DevBuild::isDevelopment(), DevBuild::channel());
}

int runApplication(const std::vector<std::string>& args, const sys::InstanceMessage& first,
                   const DebugControlInstaller& debugControl) {
    auto& loop = platform::runtime::RunLoop::main();
    // A signal or the session's end quits without asking. Until the main loop runs, which waits for every
    // record to load, a signal ends the process there and then: nothing has started that would need
    // stopping, and before the settings are open there is nothing to write.
    auto signals = sys::TerminationSignals::watch(loop, [](int) { ui::Application::terminateWithoutAsking(); });
    if (signals) signals->handleAtOnce([](int) {
        std::fflush(nullptr);
        _exit(0);
    });
    // The records are read and the fonts loaded while the window system opens: the coordinator's store
    // takes what was read, the first window's texts the fonts.
    SessionStore::startReading();
    ui::text::prepareFonts();
    auto desktop = openDesktop(loop);
    if (!desktop) {
        std::fputs("ondrel: cannot open display\n", stderr);
        return 1;
    }
    useBuildDefaults();
    if (signals) signals->handleAtOnce([](int) { endProcess(0); });
    desktop->log = [](const std::string& line) { debugLog(line); };
    ui::Backend::install(desktop);

    // A second start of this build and channel hands over what it was given; this instance takes it.
    std::string channelError;
    auto channel = sys::InstanceChannel::start(
        sys::instanceFolder(), instanceSocket().filename().string(), loop,
        {[] { ui::Application::reopen(); }, [](const std::vector<std::string>& items) { ui::Application::open(items); },
         [](const std::string& line) { debugLog(line); }},
        &channelError);
    if (!channel) debugLog("instance channel: " + channelError);
    ui::Application::setExitHandler(endProcess);

    installDesktopAudio();
    auto model = AppModel::create();
    NotesWindowController::install(*model);
    AppDelegate::Options options;
    options.launchedAsLoginItem = AppDelegate::launchedAsLoginItem(args);
    options.executable = platform::storage::executablePath();
    if (debugControl) options.installDebugControl = [model, debugControl](AppDelegate& d) { debugControl(model, d); };
    AppDelegate delegate(model, std::move(options));
    desktop->onStatusItemHost = [&delegate](bool hosted) { delegate.statusItemHostChanged(hosted); };
    delegate.applicationDidFinishLaunching();
    if (signals) signals->handleAtOnce({});
    if (first.kind == sys::InstanceMessage::Kind::open)
        loop.post([items = first.items] { ui::Application::open(items); });
    loop.run();
    return 0;
}

}  // namespace ondrel
