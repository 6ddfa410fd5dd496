/*
 * Keeps the update state that views watch, and drives checking, notifying and installing from it.
 * The checker is made on first use; its callback copies each result into the published fields and
 * then decides on a notification. start() has to run before panelOpened() does anything, while a
 * manual check and an install work without it. Callbacks and coroutines that write published state
 * hold a weak alive_ token and test it first.
 */
#include "app/updates/updates.h"

#include <cstdlib>

#include "app/settings/debug_log.h"
#include "platform/storage/defaults.h"
#include "platform/system/notifications.h"
#include "platform/text/localization.h"

namespace ondrel::updates {

namespace rt = platform::runtime;
using platform::text::localized;

Updates::Updates(platform::storage::Defaults& defaults, std::string runningVersion, Hooks hooks)
    : defaults_(defaults), runningVersion_(std::move(runningVersion)), hooks_(std::move(hooks)) {}

Updates::~Updates() = default;

UpdateChecker& Updates::checker() {
    if (!checker_) {
        std::weak_ptr<bool> alive = alive_;
        checker_ = std::make_unique<UpdateChecker>(
            [this, alive](const std::optional<Update>& found) {
                if (!alive.lock()) return;
                update.set(found);
                lastChecked.set(checker_->lastChecked());
                notifyIfDue();
            },
            defaults_, runningVersion_);
    }
    return *checker_;
}

void Updates::start() {
    // Published before the development test, so the date of the last check shows even when no
    // automatic checking starts.
    lastChecked.set(checker().lastChecked());
    if (hooks_.developmentBuild && !std::getenv(UpdateChecker::feedVariable)) return;
    started_ = true;
    checker().start();
}

void Updates::panelOpened() {
    if (!started_ || check.peek() == Check::checking) return;
    rt::spawn([this]() -> rt::Task<void> { co_await checker().checkIfDue(3600); });
}

void Updates::checkNow() {
    if (check.peek() == Check::checking) return;
    check.set(Check::checking);
    std::weak_ptr<bool> alive = alive_;
    rt::spawn([this, alive]() -> rt::Task<void> {
        bool ok = co_await checker().check();
        if (!alive.lock()) co_return;
        // A known update is its own answer and puts the state back to idle, even if this check
        // failed; only without one does ok choose between upToDate and failed.
        check.set(update.peek() ? Check::idle : ok ? Check::upToDate : Check::failed);
        co_await rt::sleepFor(std::chrono::seconds(4));
        if (!alive.lock()) co_return;
        // A check begun during the pause keeps its checking state.
        if (check.peek() != Check::checking) check.set(Check::idle);
    });
}

void Updates::notifyIfDue() {
    const auto& found = update.peek();
    if (!found) {
        if (hooks_.notifications) hooks_.notifications->removeDelivered("update");
        return;
    }
    auto told = defaults_.string(notifiedKey);
    bool busy = hooks_.busy && hooks_.busy();
    // While busy the stored version is left alone, so a later call can still notify; an equal
    // version has had its turn.
    if (busy || told == found->version) {
        debugLog("update: " + found->version + " not notified (told " + told.value_or("-") + ", busy " +
                 (busy ? "true" : "false") + ")");
        return;
    }
    // Stored before permission is asked, so a refusal or a failed post also counts as told and the
    // version is not offered again.
    defaults_.setString(notifiedKey, found->version);
    if (!hooks_.notifications) return;
    platform::system::NotificationRequest request{
        "update", localized("Ondrel有新版本 %@", found->version), localized("点按安装，完成后自动重新打开"),
        {{"update", found->version}}};
    // The callbacks capture the center and the request, not this, and so need nothing from the
    // Updates object.
    auto center = hooks_.notifications;
    center->requestAuthorization([center, request](bool granted) {
        if (!granted) return debugLog("update: notification not allowed");
        center->add(request, [version = request.userInfo.at("update")](std::optional<std::string> error) {
            if (error) debugLog("update: notification not shown: " + *error);
            else debugLog("update: notified " + version);
        });
    });
}

void Updates::install() {
    // progress is tested for having a value, so 0.0 already blocks a second install.
    if (!update.peek() || progress.peek() || asking_) return;
    if (hooks_.confirmEndingMeeting) {
        // The question waits in a nested turn of the loop, where another request to install can arrive.
        asking_ = true;
        const bool go = hooks_.confirmEndingMeeting();
        asking_ = false;
        if (!go) return;
    }
    progress.set(0.0);
    failure.set(std::nullopt);
    installing = true;
    std::weak_ptr<bool> alive = alive_;
    // found is copied now, so a check that changes update meanwhile does not alter what is
    // installed or which page opens.
    rt::spawn([this, alive, found = *update.peek()]() -> rt::Task<void> {
        std::optional<std::string> error;
        try {
            InstallTarget target = hooks_.installTarget ? hooks_.installTarget() : InstallTarget{};
            target.feed = checker().feed;
            // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
            std::function<void(double)> onProgress = [this, alive](double fraction) {
                if (alive.lock()) progress.set(fraction);
            };
            co_await updates::install(found, std::move(target), std::move(onProgress));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error || !alive.lock()) co_return;  // on success the application is quitting
        debugLog("update install failed: " + *error);
        installing = false;
        progress.set(std::nullopt);
        failure.set(error);
        if (hooks_.openPage) hooks_.openPage(found.url);
    });
}

}  // namespace ondrel::updates
