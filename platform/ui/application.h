#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace ondrel::platform::ui {

// How the application shows itself: a regular one while it has windows that count, an accessory (no
// task-bar presence of its own) otherwise. A desktop has no dock: the policy is state its owner reads.
enum class ActivationPolicy { regular, accessory };

enum class TerminateReply { now, cancel };

// The application's answers to the desktop (one object, set by the shell; all calls on the main thread).
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // A quit the user asked for (menu, keys): may be declined.
    virtual TerminateReply shouldTerminate() { return TerminateReply::now; }
    // The last word before the process ends, also when it ends without asking.
    virtual void willTerminate() {}
    // The application was started again while it runs; false: it does nothing more of its own.
    virtual bool shouldHandleReopen(bool hasVisibleWindows) { return !hasVisibleWindows; }
    // URLs (and file URLs) opened with the application.
    virtual void open(const std::vector<std::string>& /*urls*/) {}
};

namespace Application {
// The delegate (not owned); null removes it.
void setDelegate(ApplicationDelegate* delegate);
ApplicationDelegate* delegate();

// A quit the user asked for: the delegate may cancel it; otherwise `willTerminate` runs and the process
// ends with status 0 through the exit handler.
void terminate();
// A quit that asks nobody (a signal, the session ending): `willTerminate`, then the exit handler.
void terminateWithoutAsking();
// What ends the process (`status`); by default it flushes the standard streams and exits at once, so no
// static object is torn down behind the run loop. Tests install their own.
void setExitHandler(std::function<void(int status)> handler);
// True once a termination went past the delegate (the process is ending).
bool isTerminating();

// The application was started again: the delegate's reopen answer.
void reopen();
// URLs handed to the application, in order.
void open(const std::vector<std::string>& urls);

ActivationPolicy activationPolicy();
void setActivationPolicy(ActivationPolicy policy);

// Orders every visible window out and remembers them; `unhide` brings those back in their order.
void hide();
void unhide();
bool isHidden();

// The application's windows, front-most first (hidden ones included).
std::vector<Window*> orderedWindows();
}  // namespace Application

}  // namespace ondrel::platform::ui
