/*
 * Runs the desktop side of the app: launch, the status item and its popover, the main and
 * onboarding windows, quitting, reopening and opened files. At launch it hands the menu and the
 * model callbacks that lead back to its own methods, so other parts ask for windows without
 * knowing this class. Callbacks that use the delegate are tied to a shared flag it owns, which
 * lets them outlive it harmlessly. Windows are made on first use and then kept, and the app has a
 * regular activation policy while the main or onboarding window is visible and an accessory one
 * otherwise. The relaunching flag on the model links closing, cancelling a quit and the final
 * exit.
 */
#include "app/shell/app_delegate.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/audio/audio_devices.h"
#include "app/audio/echo_gate.h"
#include "app/coordinator/app_model.h"
#include "app/shell/about_panel.h"
#include "app/listening/listen_engine.h"
#include "app/live/brand.h"
#include "app/noteswindow/notes_window_controller.h"
#include "app/onboarding/sample_player.h"
#include "app/records/session_store.h"
#include "app/relay/relay_client.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "app/settings/localization.h"
#include "app/sidebar/main_toolbar.h"
#include "app/updates/updates.h"
#include "platform/audio/audio_system.h"
#include "platform/storage/defaults.h"
#include "platform/system/autostart.h"
#include "platform/system/detached_process.h"
#include "platform/system/notifications.h"
#include "platform/system/url_scheme.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"

namespace ondrel {

namespace ui = platform::ui;
namespace rt = platform::runtime;
namespace pa = platform::audio;
using platform::text::localized;

namespace {

constexpr const char* kOnboarded = "onboarded";

platform::storage::Defaults& defaults() { return platform::storage::Defaults::standard(); }

// Runs `fn` with the delegate while it exists.
template <class F>
auto whileAlive(const std::shared_ptr<bool>& alive, AppDelegate* self, F fn) {
    // Holds the flag weakly, so a callback stored in a timer, the model or the platform does not
    // prolong the delegate's life. Once the delegate and its flag are gone the lock fails and the
    // call does nothing. A callback that must return a value can't use this helper and does the
    // same check by hand.
    return [weak = std::weak_ptr<bool>(alive), self, fn = std::move(fn)](auto&&... args) {
        if (weak.lock()) fn(*self, std::forward<decltype(args)>(args)...);
    };
}

// The seven menus as the main window's menu bar: each title opens its menu, validated as it opens.
ui::View menuBar(const AppMenu& menu) {
    std::vector<ui::View> titles;
    for (auto& m : menu.menus())
        titles.push_back(ui::Menu(ui::Text(m.title).font(ui::Font::system(12)).padding(ui::Edges::horizontal, 8), m.submenu, false));
    // The spacer takes the remaining width, which keeps the titles at the leading edge.
    titles.push_back(ui::Spacer());
    return ui::HStack(ui::VerticalAlignment::center, 0.0, std::move(titles))
        .frame(std::nullopt, 24.0)
        .background(ui::Color::controlBackground());
}

}  // namespace

AppDelegate::AppDelegate(std::shared_ptr<AppModel> model, Options options) : model_(std::move(model)), options_(std::move(options)) {
    // An empty hook means the real detached start; a caller can pass its own to observe a relaunch
    // without starting a process.
    if (!options_.startProcess) options_.startProcess = platform::system::startDetached;
    if (options_.executable.empty()) options_.executable = "ondrel";
    AppModel* m = model_.get();
    // Copies the view factory into the popover's closure, so the closure doesn't depend on
    // options_. The model is passed as a raw pointer, valid because model_ shares ownership for
    // the delegate's lifetime.
    auto panel = options_.views.panel;
    popover_ = std::make_unique<ui::Popover>([m, panel] { return panel(*m); });
}

AppDelegate::~AppDelegate() {
    *alive_ = false;
    // This handler is set process-wide at launch, so it is taken back here along with the event
    // monitor, the device listener and the application's delegate pointer.
    platform::system::setOpenFailureHandler(nullptr);
    if (popoverClickMonitor_) ui::EventMonitor::remove(*popoverClickMonitor_);
    if (deviceListener_)
        pa::AudioSystem::shared().removePropertyListener(pa::kAudioObjectSystemObject,
                                                         pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice), deviceListener_);
    // Clears the pointer just when it is still this object, so a delegate installed later stays in
    // place.
    if (ui::Application::delegate() == this) ui::Application::setDelegate(nullptr);
}

AppMenu& AppDelegate::menu() {
    // Created on first use, so launch can set its callbacks before install() and later callers get
    // the same menu.
    if (!menu_) menu_ = std::make_unique<AppMenu>(model_);
    return *menu_;
}

MainToolbar& AppDelegate::mainToolbar() {
    // Created on first use, which can be before the main window exists: the pill's offset and the
    // click check both come through here.
    if (!mainToolbar_) mainToolbar_ = std::make_unique<MainToolbar>(*model_);
    return *mainToolbar_;
}

bool AppDelegate::launchedAsLoginItem(const std::vector<std::string>& args) {
    // Skips the program name in args[0]. An empty list gets an offset of 0, since begin() + 1
    // would pass its end. With {"ondrel", X} just X is compared.
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), platform::system::AutostartEntry::loginArgument) != args.end();
}

std::vector<std::string> AppDelegate::relaunchWatcher(int pid, const std::string& executable) {
    // The shell polls every 0.2 seconds; kill -0 sends no signal and succeeds while the process
    // can be signalled. When it fails, exec replaces the shell with the app. The executable is
    // passed as the argument after the script, which sh makes $0, so a path with spaces or quotes
    // needs no escaping.
    return {"/bin/sh", "-c", "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.2; done; exec \"$0\"", executable};
}

// ---- launch ------------------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    // The steps below are in order: the callbacks are in place before the menu is installed, and
    // the status item exists before its icon is updated and before a launch without windows is
    // considered.
    ui::Application::setDelegate(this);
    // A link, a log or a folder that nothing on the desktop opens says so instead of doing nothing.
    platform::system::setOpenFailureHandler([](const std::string& target) {
        debugLog("open: nothing opened " + target);
        ui::Alert alert;
        alert.messageText = localized("打不开“%@”", platform::system::localFilePath(target).value_or(target));
        alert.informativeText = localized("这台电脑上没有能打开它的程序。");
        (void)ui::runAlert(alert);
    });
    // 1. No window yet.
    ui::Application::setActivationPolicy(ui::ActivationPolicy::accessory);
    // 2. The main menu.
    menu().showMainWindow = whileAlive(alive_, this, [](AppDelegate& d) { d.showMainWindow(); });
    menu().showOnboarding = whileAlive(alive_, this, [](AppDelegate& d) { d.showOnboarding(); });
    // Needs no lifetime guard, because the About window is static and doesn't use the delegate.
    menu().showAbout = [] { AboutPanel::show(); };
    // Gives a record just while the main window is visible on its meetings pane. With the window
    // closed or settings showing it answers nullopt, so a menu command has no record to act on.
    menu().mainWindowRecord = [weak = std::weak_ptr<bool>(alive_), this]() -> std::optional<std::string> {
        if (!weak.lock() || !mainWindow_ || !mainWindow_->isVisible() || model_->mainPane.peek() != MainPane::meetings)
            return std::nullopt;
        return options_.views.mainWindowRecord();
    };
    menu().install();
    // 3. The status item and its popover.
    setupStatusItem();
    // 4. The coordinator's window hooks.
    AppModel& m = *model_;
    m.openMainWindow = whileAlive(alive_, this, [](AppDelegate& d) { d.showMainWindow(); });
    m.openSettingsWindow = whileAlive(alive_, this, [](AppDelegate& d) {
        // The pane is chosen before the window is shown, so it opens on settings rather than
        // switching to it.
        d.model().mainPane.set(MainPane::settings);
        d.showMainWindow();
    });
    m.showPanel = whileAlive(alive_, this, [](AppDelegate& d) { d.togglePopover(); });
    // Differs from showPanel: a request to open leaves a panel that is already open alone, where a
    // toggle would close it.
    m.openPanel = whileAlive(alive_, this, [](AppDelegate& d) {
        if (!d.popover().isShown()) d.togglePopover();
    });
    m.openSetup = whileAlive(alive_, this, [](AppDelegate& d) { d.showPanelUnderPill(); });
    // Written out with its own check because it returns a number; 0 stands in once the delegate is
    // gone.
    m.pillOffset = [weak = std::weak_ptr<bool>(alive_), this] { return weak.lock() ? mainToolbar().pillOffset() : 0.0; };
    m.openOnboarding = whileAlive(alive_, this, [](AppDelegate& d) { d.showOnboarding(); });
    // 5. The status icon follows the meeting, the update and the problem.
    auto icon = whileAlive(alive_, this, [](AppDelegate& d, const auto&) { d.updateStatusIcon(); });
    // The three subscriptions are stored with the delegate and share one handler, which ignores
    // the new value and reads the whole state again. The direct call after them sets the first
    // icon.
    runningObserver_.push_back(m.running.sink(icon));
    runningObserver_.push_back(m.updates().update.sink(icon));
    runningObserver_.push_back(m.problem.sink(icon));
    updateStatusIcon();
    // 6. The permission and device poll.
    pollTimer_ = rt::Timer::every(std::chrono::seconds(1), whileAlive(alive_, this, [](AppDelegate& d) { d.model().refreshPermissions(); }));
    // 7. The guide on a first launch, else the main window unless the system started us at login.
    if (!defaults().boolean(kOnboarded).value_or(false)) {
        onboardingDelay_ = rt::Timer::after(std::chrono::milliseconds(800), whileAlive(alive_, this, [](AppDelegate& d) { d.showOnboarding(); }));
    } else if (!options_.launchedAsLoginItem || !statusItemHosted_) {
        showMainWindow();
    } else {
        // Remembers that nothing was opened. This needs both a login start and a hosted status
        // item; if the host then disappears, statusItemHostChanged opens the main window.
        windowlessLaunch_ = true;
    }
    // 8. The developer debug channel.
    if (options_.installDebugControl) options_.installDebugControl(*this);
    // 9. Notification clicks.
    if (auto& center = m.platformServices().notifications)
        center->onClick = whileAlive(alive_, this, [](AppDelegate& d, const platform::system::NotificationRequest& r) { d.notificationClicked(r); });
    // 10. The default output device.
    installDeviceListener();
    // 11. The start-up work, after this turn of the loop; 12. the update checks before it.
    std::weak_ptr<AppModel> weak = model_;
    // The task captures the model weakly, so a launch that hasn't begun doesn't keep it alive.
    // Once locked, the strong pointer stays in the coroutine until launch() completes.
    launchTask_ = rt::spawn([weak]() -> rt::Task<void> {
        if (auto model = weak.lock()) co_await model->launch();
    });
    m.updates().start();
}

// ---- status item and popover ---------------------------------------------------------------------------

void AppDelegate::setupStatusItem() {
    statusItem_ = std::make_unique<ui::StatusItem>();
    statusItem_->setImage(BrandImage::menuBar(false, BrandImage::Badge::none));
    if (DevBuild::label()) statusItem_->setTitle(" DEV");
    // The left button opens the panel; the desktop's context menu is the application menu.
    statusItem_->onClick = whileAlive(alive_, this, [](AppDelegate& d, bool right) {
        // A right click opens the first menu's submenu at the button; a left click toggles the
        // panel.
        if (!right) return d.togglePopover();
        auto menus = d.menu().menus();
        ui::popUpContextMenu(menus.front().submenu, d.statusItem()->buttonFrame().origin());
    });
    popover_->transient = true;
    // Sees presses of both buttons and returns each event unchanged, so a click that closes the
    // panel still reaches the control under it.
    popoverClickMonitor_ = ui::EventMonitor::addLocal(
        ui::maskOf(ui::Event::Type::leftMouseDown) | ui::maskOf(ui::Event::Type::rightMouseDown),
        [weak = std::weak_ptr<bool>(alive_), this](const ui::Event& e) -> std::optional<ui::Event> {
            if (weak.lock()) popoverClick(e);
            return e;
        });
}

void AppDelegate::popoverClick(const ui::Event& e) {
    if (!popover_->isShown() || !e.window) return;
    // The panel's own content and the status item are no windows of ours here (the panel draws in a
    // popup of its own, the desktop's panel hosts the item), so their presses never carry one; the pill
    // opens and closes the panel itself.
    if (inPill(e)) return;
    popover_->close();
}

bool AppDelegate::inPill(const ui::Event& e) {
    const auto& pill = mainToolbar().pillItem();
    // The window check comes first because the pill's frame is in its own window's coordinates;
    // the same point in another window would match by accident.
    if (!pill || !e.window || e.window != pill->window()) return false;
    auto frame = pill->frameInWindow();
    return frame && frame->contains(e.location);
}

void AppDelegate::updateStatusIcon() {
    if (!statusItem_) return;
    AppModel& m = *model_;
    const auto& problem = m.problem.peek();
    const auto& update = m.updates().update.peek();
    // A problem outranks an update, and both the badge and the tooltip follow that order. With
    // both present the icon shows the problem and its text, and the update shows once the problem
    // clears.
    auto badge = problem ? BrandImage::Badge::problem : update ? BrandImage::Badge::update : BrandImage::Badge::none;
    statusItem_->setImage(BrandImage::menuBar(m.running.peek(), badge));
    statusItem_->setToolTip(problem ? *problem : update ? localized("有新版本 %@", update->version) : std::string());
    // Indexed by the badge's numeric value, so the order of these names is tied to the order of
    // the enum.
    static const char* names[] = {"none", "update", "live", "problem"};
    debugLog(std::string("menu bar: badge=") + names[int(badge)] + " tooltip=" + (problem ? *problem : "-"));
}

void AppDelegate::showPopover(ui::Rect anchor, ui::RectEdge edge) {
    AppModel& m = *model_;
    // The device list and the model's state are renewed before the popover appears, so the panel
    // opens on current values. Both ways of opening it, from the status item and from the pill,
    // pass through here.
    m.outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
    m.refresh();
    m.updates().panelOpened();
    popover_->show(anchor, edge);
}

void AppDelegate::togglePopover() {
    if (!statusItem_) return;
    // Closing skips the refresh in showPopover, which matters just for a panel about to be seen.
    if (popover_->isShown()) return popover_->close();
    showPopover(statusItem_->buttonFrame(), ui::RectEdge::minY);
}

void AppDelegate::showPanelUnderPill() {
    const auto& pill = mainToolbar().pillItem();
    ui::Window* window = pill ? pill->window() : nullptr;
    auto frame = pill ? pill->frameInWindow() : std::nullopt;
    // Without a visible window and a laid-out pill there is nothing to anchor to, so the panel
    // falls back to the status item.
    if (!window || !window->isVisible() || !frame) return togglePopover();
    if (popover_->isShown()) return popover_->close();
    // The pill's box on the screen, whose y runs up: its bottom edge is the one below it.
    const ui::Rect w = window->frame();
    // The pill's frame counts down from the window's top, the screen's y counts up. For a window
    // at y 100 with height 740, maxY is 840; a pill with y 10 and height 28 ends at 38, so the
    // anchor's y is 840 - 38 = 802.
    showPopover({w.x + frame->x, w.maxY() - frame->maxY(), frame->width, frame->height}, ui::RectEdge::minY);
}

// ---- windows -------------------------------------------------------------------------------------------

ui::View AppDelegate::mainWindowContent() {
    // The page is moved into the toolbar's wrapper when there is a toolbar and straight into the
    // stack otherwise; just one branch runs, so it is moved once.
    auto content = options_.views.mainWindow(*model_);
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                      {menuBar(menu()), toolbar_ ? toolbar_->above(std::move(content)) : std::move(content)});
}

void AppDelegate::showMainWindow() {
    // The panel is closed first so that it doesn't stay open over the window about to take the
    // front.
    popover_->close();
    if (!mainWindow_) {
        ui::WindowOptions o;
        o.title = appDisplayName();
        o.size = {1220, 740};
        o.minSize = ui::Size{820, 520};
        o.fullSizeContentView = true;
        o.toolbar = true;
        // Centred, unless a frame saved by an earlier run replaces it; one saved on a monitor that is
        // gone opens centred again.
        o.frameAutosaveName = "OndrelMain";
        // The toolbar is made before the window, because the window's content function looks at
        // toolbar_ and leaves the toolbar out when it is null. It can be attached after the window
        // exists.
        toolbar_ = std::make_unique<ui::Toolbar>("ondrel.main");
        toolbar_->setDelegate(&mainToolbar());
        mainWindow_ = std::make_unique<ui::Window>([this] { return mainWindowContent(); }, o);
        toolbar_->attach(mainWindow_.get());
        // A null screen means the restored frame lies on no monitor.
        if (!mainWindow_->screen()) mainWindow_->center();
        mainWindow_->onClose = whileAlive(alive_, this, [](AppDelegate& d) { d.windowWillClose(*d.mainWindow()); });
        // A resize moves the toolbar's items relative to the window, so the alignment is computed
        // again on each frame change.
        mainWindow_->onFrameChange = whileAlive(alive_, this, [](AppDelegate& d, ui::Rect) { d.mainToolbar().align(); });
    }
    // Set before the window is shown, since the app may be an accessory at this point, as it is
    // after launch or after its last counted window closed.
    ui::Application::setActivationPolicy(ui::ActivationPolicy::regular);
    mainWindow_->show();
    ui::Application::activate();
    // Once the window has its final size.
    rt::RunLoop::main().post(whileAlive(alive_, this, [](AppDelegate& d) { d.mainToolbar().align(); }));
}

void AppDelegate::showOnboarding() {
    popover_->close();
    if (!onboardingWindow_) {
        ui::WindowOptions o;
        o.title = localized("欢迎使用%@", appDisplayName());
        o.size = {860, 640};
        o.resizable = false;
        o.miniaturizable = false;
        o.fullSizeContentView = true;
        AppModel* m = model_.get();
        auto view = options_.views.onboarding;
        // The guide gets this callback for its last step. It is copied into the window's content
        // function, so it stays valid each time the view is rebuilt.
        auto finish = whileAlive(alive_, this, [](AppDelegate& d) { d.finishOnboarding(); });
        onboardingWindow_ = std::make_unique<ui::Window>([m, view, finish] { return view(*m, finish); }, o);
        onboardingWindow_->center();
        onboardingWindow_->onClose = whileAlive(alive_, this, [](AppDelegate& d) { d.windowWillClose(*d.onboardingWindow()); });
    }
    ui::Application::setActivationPolicy(ui::ActivationPolicy::regular);
    onboardingWindow_->show();
    // The notes window, if there is one, is told to keep clear of the guide; windowWillClose lifts
    // this with a null pointer.
    if (auto* notes = NotesWindowController::of(*model_)) notes->avoid(onboardingWindow_.get());
    ui::Application::activate();
}

void AppDelegate::finishOnboarding() {
    // Saved before the window closes. The remaining steps, stopping the sample and bringing up the
    // main window, are in windowWillClose, which also serves a guide closed by hand.
    defaults().setBool(kOnboarded, true);
    if (onboardingWindow_) onboardingWindow_->close();
}

void AppDelegate::windowWillClose(ui::Window& window) {
    // The window may still report itself visible while it closes, so it is passed along to be left
    // out of the count.
    updateActivationPolicy(&window);
    if (&window != onboardingWindow_.get()) return;
    if (auto* notes = NotesWindowController::of(*model_)) notes->avoid(nullptr);
    // During a restart the guide is closing with the app, not because the user is done. Returning
    // before the flag is saved lets the new copy open the guide again.
    if (model_->relaunching) return;
    model_->sample().stop();
    // Closing the guide early counts as finishing it, so it won't open by itself at the next
    // launch.
    defaults().setBool(kOnboarded, true);
    if (mainWindow_ && mainWindow_->isVisible()) return;
    // Posted to the next turn of the loop, so the main window opens after this close has run its
    // course.
    rt::RunLoop::main().post(whileAlive(alive_, this, [](AppDelegate& d) { d.showMainWindow(); }));
}

void AppDelegate::updateActivationPolicy(ui::Window* closing) {
    bool counts = false;
    // Just these two windows count; the popover, the notes and the About window don't change the
    // policy. If the main window closes while the guide is visible, the guide still counts and the
    // app stays regular.
    for (ui::Window* w : {mainWindow_.get(), onboardingWindow_.get()})
        if (w && w != closing && w->isVisible()) counts = true;
    auto wanted = counts ? ui::ActivationPolicy::regular : ui::ActivationPolicy::accessory;
    // Returning when nothing changes avoids setting the same policy again and keeps the log to
    // real switches.
    if (wanted == ui::Application::activationPolicy()) return;
    ui::Application::setActivationPolicy(wanted);
    debugLog(std::string("activation policy → ") + (counts ? "regular" : "accessory"));
}

void AppDelegate::statusItemHostChanged(bool hosted) {
    statusItemHosted_ = hosted;
    if (hosted) {
        // Once an item is hosted the windowless start is settled, so a host that disappears later
        // doesn't open a window by itself.
        windowlessLaunch_ = false;
    } else if (windowlessLaunch_) {
        // Nothing on the desktop shows the item: the main window is the way in.
        windowlessLaunch_ = false;
        showMainWindow();
    }
}

// ---- quit, reopen, open ----------------------------------------------------------------------------------

ui::TerminateReply AppDelegate::shouldTerminate() {
    AppModel& m = *model_;
    auto now = [] { return ui::TerminateReply::now; };
    // Quits without asking when an update is being installed, as a question would hold it up, or
    // when no meeting is running.
    if (m.updates().installing || !m.running.peek()) return now();
    auto id = m.store()->liveID.peek();
    auto record = id ? m.store()->session(id) : std::nullopt;
    // A meeting with no record or no lines yet has nothing to lose, so it ends without a question.
    if (!record || record->lines.empty()) return now();
    ui::Application::activate();
    ui::Alert alert;
    alert.messageText = localized("正在记录会议");
    alert.informativeText = localized("退出会结束这场记录，已记下的内容会保存。");
    alert.buttons = {localized("退出"), localized("取消")};
    // The result is the index of the pressed button: 0 is the first in the list, the one that
    // quits. Other results fall through to the cancel.
    if (ui::runAlert(alert) == 0) return now();
    // A restart that the user called off is off: no later exit starts a new copy.
    m.relaunching = false;
    return ui::TerminateReply::cancel;
}

void AppDelegate::willTerminate() {
    // The meeting is stopped first, so its last writes are queued before the wait below. The new
    // copy is arranged last, after the records are saved and the microphone is released.
    model_->stop(std::nullopt);
    // The process ends without tearing the store down: record writes already due land first.
    model_->store()->waitForSaves();
    model_->systemMic().release();
    if (!model_->relaunching) return;
    // The helper is given this process's id and starts the app after it has exited, so the two
    // copies don't run side by side.
    if (auto error = options_.startProcess(relaunchWatcher(int(::getpid()), options_.executable.string())))
        debugLog("relaunch: the waiting process did not start: " + *error);
}

bool AppDelegate::shouldHandleReopen(bool) {
    std::vector<ui::Window*> shown;
    // Minimized windows count as shown, so a reopen restores them instead of opening the main
    // window over them.
    for (ui::Window* w : {mainWindow_.get(), onboardingWindow_.get()})
        if (w && (w->isVisible() || w->isMiniaturized())) shown.push_back(w);
    // Without a status icon on the desktop, a reopen is the way to the main window.
    if (shown.empty() || (!statusItemHosted_ && !(mainWindow_ && mainWindow_->isVisible()))) {
        showMainWindow();
        return false;
    }
    for (ui::Window* w : shown)
        if (w->isMiniaturized()) w->show();
    ui::Application::activate();
    // False on both paths: the reopen is fully handled here.
    return false;
}

void AppDelegate::open(const std::vector<std::string>& urls) {
    std::vector<std::filesystem::path> files;
    for (const auto& url : urls) {
        // Three forms are accepted, tested in this order: the app's own scheme, a plain absolute
        // path, and a URL that names a local file. Anything else is dropped.
        auto scheme = platform::system::splitURL(url).scheme;
        if (scheme == platform::system::kAppURLScheme) {
            if (model_->relay()->handle(url)) ui::Application::activate();
        } else if (!url.empty() && url.front() == '/') {
            files.emplace_back(url);
        } else if (auto path = platform::system::localFilePath(url)) {
            files.emplace_back(*path);
        }
    }
    // Files are gathered first and passed in one call, so several opened together arrive as one
    // import. A list of app links alone imports nothing.
    if (!files.empty()) model_->importFiles(files);
}

// ---- notifications and the output device -----------------------------------------------------------------

void AppDelegate::notificationClicked(const platform::system::NotificationRequest& request) {
    auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = request.userInfo.find(key);
        return it == request.userInfo.end() ? std::nullopt : std::optional(it->second);
    };
    // A missing key gives nullopt, which compares unequal to "mic", so no separate check is
    // needed. The keys are tried in order, and a problem or an update returns before the main
    // window is opened.
    if (value("problem") == "mic") return model_->openSettingsPane("Privacy_Microphone");
    if (value("update")) {
        // The panel is opened before the install starts and is left alone if it is already open,
        // since a toggle would close it.
        if (!popover_->isShown()) togglePopover();
        return model_->updates().install();
    }
    showMainWindow();
    // A notification without a session still brings up the main window, on whatever it last
    // showed.
    if (auto session = value("session")) model_->mainShow.set(*session);
}

void AppDelegate::installDeviceListener() {
    pa::ListenerID id = 0;
    // Zero means the listener was registered. On failure the id is not stored, so the destructor
    // has nothing to remove. The callback is delivered on the main queue, where the model and
    // timers are used.
    if (pa::AudioSystem::shared().addPropertyListener(
            pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice), pa::Dispatch::main(),
            whileAlive(alive_, this, [](AppDelegate& d, const auto&) { d.outputDeviceChanged(); }), &id) == 0)
        deviceListener_ = id;
}

void AppDelegate::outputDeviceChanged() {
    // The work waits 600 ms, which gives the new device time to settle. Storing the timer replaces
    // the one from an earlier change, so deviceWork_ refers to the latest change.
    deviceWork_ = rt::Timer::after(std::chrono::milliseconds(600), whileAlive(alive_, this, [](AppDelegate& d) {
        debugLog("default output device changed → reconnecting tap");
        AppModel& m = d.model();
        m.listen().reconnectAudio();
        // The echo gate is reset because what it learned belongs to the sound path of the previous
        // device.
        m.roomListen().echoGate->reset();
        m.outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
    }));
}

}  // namespace ondrel
