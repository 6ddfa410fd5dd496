/*
 * Gives the keyboard back through the installed activator or, when none is set, by making a
 * non-activating key window resign it.
 */
#include "platform/ui/frontmost.h"

#include "platform/ui/window.h"

namespace ondrel::platform::ui::Application {

namespace {
// A function-local static is ready at its first use, whatever the start-up order.
std::function<void()>& activator() {
    static std::function<void()> f;
    return f;
}
}  // namespace

void activateFrontmost() {
    if (activator()) return activator()();
    if (Window* key = Window::keyWindow(); key && key->options().nonActivating) key->resignKey();
}

void setFrontmostActivator(std::function<void()> activate) { activator() = std::move(activate); }

}  // namespace ondrel::platform::ui::Application
