/*
 * Switches the desktop's autostart entry on or off and publishes the outcome; each change, failed
 * or not, ends with a fresh read of the entry, so the published flag reports what is there rather
 * than what was asked.
 */
#include "app/updates/login_item.h"

#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"

namespace ondrel {

LoginItem::LoginItem()
    : LoginItem(platform::system::AutostartEntry::forRunningExecutable(DevBuild::isDevelopment() ? "ondrel-dev" : "ondrel")) {}

LoginItem::LoginItem(platform::system::AutostartEntry entry) : entry_(std::move(entry)) { refresh(); }

void LoginItem::refresh() {
    enabled.set(entry_.enabled());
    needsApproval.set(false);
}

void LoginItem::set(bool on) {
    error.set(std::nullopt);
    auto failure = on ? entry_.registerEntry() : entry_.unregisterEntry();
    if (failure) {
        error.set(*failure);
        debugLog((on ? "login item register failed: " : "login item unregister failed: ") + *failure);
    }
    refresh();
}

}  // namespace ondrel
