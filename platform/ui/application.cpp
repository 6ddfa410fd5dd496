/*
 * Keeps the application's process-wide state in file-level variables and passes desktop requests
 * on to the delegate. A quit runs from `terminate`, which may be cancelled, through
 * `terminateWithoutAsking` to `end`, which hands the status to the exit handler. The state is not
 * locked.
 */
#include "platform/ui/application.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace ondrel::platform::ui {

namespace {
ApplicationDelegate* delegateSlot = nullptr;
bool terminating = false;
ActivationPolicy policy = ActivationPolicy::accessory;
std::vector<Window*> hiddenWindows;
bool hidden = false;

std::function<void(int)>& exitHandler() {
    static std::function<void(int)> handler;
    return handler;
}

// An installed handler replaces the default completely and may return, in which case control goes
// back to the caller. `_exit` does not flush stdio, hence the explicit flush first.
void end(int status) {
    if (auto& handler = exitHandler()) return handler(status);
    std::fflush(nullptr);
    _exit(status);
}
}  // namespace

void Application::setDelegate(ApplicationDelegate* d) {
    delegateSlot = d;
    // A new delegate also rearms termination, which matters after an exit handler that returned.
    terminating = false;
}
ApplicationDelegate* Application::delegate() { return delegateSlot; }

void Application::terminate() {
    if (terminating) return;
    if (delegateSlot && delegateSlot->shouldTerminate() == TerminateReply::cancel) return;
    terminateWithoutAsking();
}

void Application::terminateWithoutAsking() {
    if (terminating) return;
    // Set before the delegate is told, so a quit requested from inside `willTerminate` returns at
    // once instead of recursing.
    terminating = true;
    if (delegateSlot) delegateSlot->willTerminate();
    end(0);
}

void Application::setExitHandler(std::function<void(int)> handler) { exitHandler() = std::move(handler); }
bool Application::isTerminating() { return terminating; }

void Application::reopen() {
    if (!delegateSlot) return;
    auto all = Window::all();
    bool visible = std::any_of(all.begin(), all.end(), [](Window* w) { return w->isVisible(); });
    delegateSlot->shouldHandleReopen(visible);
}

void Application::open(const std::vector<std::string>& urls) {
    if (delegateSlot && !urls.empty()) delegateSlot->open(urls);
}

ActivationPolicy Application::activationPolicy() { return policy; }
void Application::setActivationPolicy(ActivationPolicy p) { policy = p; }

void Application::hide() {
    if (hidden) return;
    hiddenWindows.clear();
    for (Window* w : Window::all())
        if (w->isVisible()) hiddenWindows.push_back(w);
    hidden = true;
    for (Window* w : hiddenWindows) w->orderOut();
}

void Application::unhide() {
    if (!hidden) return;
    hidden = false;
    auto all = Window::all();
    // The remembered pointers are not owned. Each is looked up among the current windows before
    // use, so one no longer listed is skipped without being dereferenced.
    for (Window* w : hiddenWindows)
        if (std::find(all.begin(), all.end(), w) != all.end()) w->show();
    hiddenWindows.clear();
}

bool Application::isHidden() { return hidden; }

std::vector<Window*> Application::orderedWindows() {
    auto all = Window::all();
    std::reverse(all.begin(), all.end());
    return all;
}

}  // namespace ondrel::platform::ui
