#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_menu.h"
#include "app/shell/shell_views.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"
#include "platform/ui/application.h"
#include "platform/ui/toolbar.h"
#include "platform/ui/window.h"

namespace ondrel::platform::system {
struct NotificationRequest;
}

namespace ondrel {

class AppModel;
class MainToolbar;

// The menu-bar application: the coordinator, the status item with the panel's popover, the main and
// onboarding windows, the main menu, the launch sequence and the answers to the desktop (quit, reopen,
// opened files and URLs, notification clicks, the default output device). Main thread only.
class AppDelegate final : public platform::ui::ApplicationDelegate {
public:
    using Starter = std::function<std::optional<std::string>(const std::vector<std::string>&)>;
    struct Options {
        // The system started this launch at login (the autostart entry's argument).
        bool launchedAsLoginItem = false;
        ShellViews views = ShellViews::standard();
        // What a relaunch starts once this process is gone.
        std::filesystem::path executable;
        // Starts a detached process (`startDetached` unless a test gives another).
        Starter startProcess;
        // The developer debug channel, installed at its step of the launch sequence.
        std::function<void(AppDelegate&)> installDebugControl;
    };

    AppDelegate(std::shared_ptr<AppModel> model, Options options);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence; makes this the application's delegate.
    void applicationDidFinishLaunching();
    void showMainWindow();
    void showOnboarding();
    void togglePopover();
    void showPanelUnderPill();
    // Whether a mouse event lies inside the main toolbar's listen pill.
    bool inPill(const platform::ui::Event& event);
    void updateActivationPolicy(platform::ui::Window* closing);
    // The desktop's status-icon host appeared (true) or there is none (false).
    void statusItemHostChanged(bool hosted);
    void notificationClicked(const platform::system::NotificationRequest& request);
    // The default output device changed: one reaction 0.6 s after the last change.
    void outputDeviceChanged();

    platform::ui::TerminateReply shouldTerminate() override;
    void willTerminate() override;
    bool shouldHandleReopen(bool hasVisibleWindows) override;
    void open(const std::vector<std::string>& urls) override;

    // The waiting process a relaunch starts: once `pid` has gone, it runs `executable` in its place.
    static std::vector<std::string> relaunchWatcher(int pid, const std::string& executable);
    static bool launchedAsLoginItem(const std::vector<std::string>& args);

    AppModel& model() { return *model_; }
    platform::ui::Window* mainWindow() { return mainWindow_.get(); }
    platform::ui::Window* onboardingWindow() { return onboardingWindow_.get(); }
    platform::ui::StatusItem* statusItem() { return statusItem_.get(); }
    platform::ui::Popover& popover() { return *popover_; }
    AppMenu& menu();
    MainToolbar& mainToolbar();
    platform::ui::View mainWindowContent();

private:
    void setupStatusItem();
    void installDeviceListener();
    void updateStatusIcon();
    void windowWillClose(platform::ui::Window& window);
    void showPopover(platform::ui::Rect anchor, platform::ui::RectEdge edge);
    // The local click monitor: a press elsewhere in our windows closes the panel.
    void popoverClick(const platform::ui::Event& event);
    void finishOnboarding();

    std::shared_ptr<AppModel> model_;
    Options options_;
    std::unique_ptr<platform::ui::StatusItem> statusItem_;
    std::unique_ptr<platform::ui::Popover> popover_;
    // The row above the main window's content; its delegate outlives it, and it outlives the window.
    std::unique_ptr<MainToolbar> mainToolbar_;
    std::unique_ptr<platform::ui::Toolbar> toolbar_;
    std::unique_ptr<platform::ui::Window> mainWindow_;
    std::uint64_t deviceListener_ = 0;
    platform::runtime::Timer deviceWork_;
    std::unique_ptr<platform::ui::Window> onboardingWindow_;
    platform::runtime::Timer pollTimer_;
    std::vector<platform::runtime::Subscription> runningObserver_;
    std::optional<std::uint64_t> popoverClickMonitor_;
    std::unique_ptr<AppMenu> menu_;
    platform::runtime::Timer onboardingDelay_;
    platform::runtime::TaskHandle launchTask_;
    // Whether the desktop shows the status item; until it says, it is taken to.
    bool statusItemHosted_ = true;
    // A login launch that opened no window, waiting to hear whether the status item can be seen.
    bool windowlessLaunch_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondrel
