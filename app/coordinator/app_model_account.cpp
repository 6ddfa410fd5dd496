/*
 * Handles sign-in, account refresh and the readiness of on-device translation. Work that waits
 * runs in spawned coroutines that never own the model: they hold the relay, or a weak pointer that
 * is locked only once results are in. Readiness starts from the two language settings, which
 * freePair turns into pairs; refreshFreeTranslation checks those and publishes two states. The gap
 * and download methods then read the published state and start no check of their own.
 */
#include "app/coordinator/app_model.h"
#include "app/relay/relay_client.h"
#include "app/relay/relay_errors.h"
#include "app/settings/debug_log.h"
#include "app/settings/ondrel_settings.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace runtime = platform::runtime;
using runtime::Task;

void AppModel::signIn() {
    runtime::spawn([weak = weak_from_this(), relay = relay_]() -> Task<void> {
        std::exception_ptr failure;
        try {
            co_await relay->signIn(180);
        } catch (...) {
            failure = std::current_exception();
        }
        // Only a successful sign-in gets here. The bootstrap is refreshed before
        // interpreterProblem is cleared, so the old problem stays visible until the relay has its
        // new data.
        if (!failure) {
            co_await relay->refreshBootstrap();
            if (auto m = weak.lock()) m->interpreterProblem.set(std::nullopt);
            co_return;
        }
        try {
            // Rethrown so that the exception's type picks the outcome: a cancellation leaves
            // lastError as it was, and other standard exceptions put their text there.
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            // A called-off sign-in changes nothing.
        } catch (const std::exception& error) {
            relay->lastError.set(std::string(error.what()));
        }
    });
}

void AppModel::refreshAccount() {
    runtime::spawn([relay = relay_]() -> Task<void> {
        co_await relay->refreshBootstrap();
        co_await relay->refreshAccount();
    });
}

// Translation runs from the speaker's language to the listener's. With mine "zh-CN" and theirs
// "en", false gives en to zh-CN and true gives the reverse. If either side has no on-device
// language, there is no pair.
std::optional<OnDeviceTranslation::Pair> AppModel::freePair(bool speaking) const {
    const auto& from = speaking ? ondrel_->mine.peek() : ondrel_->theirs.peek();
    const auto& to = speaking ? ondrel_->theirs.peek() : ondrel_->mine.peek();
    auto source = OndrelSettings::onDeviceSource(from);
    auto target = OndrelSettings::onDeviceTarget(to);
    if (!source || !target) return std::nullopt;
    return OnDeviceTranslation::Pair{source->code, *target};
}

void AppModel::refreshFreeTranslation() {
    // Numbers each check so that only the newest publishes. If a second call raises the counter to
    // 2 while check 1 is waiting, check 1 finds 2 instead of 1 and returns without touching the
    // model. The pairs are taken at the call, so a later language change needs a new call.
    const int generation = ++freeTranslationCheck;
    runtime::spawn([weak = weak_from_this(), generation, listening = freePair(false),
                    speaking = freePair(true)]() -> Task<void> {
        // A missing pair counts as unsupported without being checked. The two checks run one after
        // the other, and both results are published together after the second.
        const auto heard = listening ? co_await OnDeviceTranslation::settledState(*listening)
                                     : OnDeviceTranslation(OnDeviceTranslation::unsupported);
        const auto spoken = speaking ? co_await OnDeviceTranslation::settledState(*speaking)
                                     : OnDeviceTranslation(OnDeviceTranslation::unsupported);
        auto m = weak.lock();
        if (!m || m->freeTranslationCheck != generation) co_return;
        m->freeTranslation.setIfChanged(heard);
        m->freeSpeakTranslation.setIfChanged(spoken);
        auto written = [](const std::optional<OnDeviceTranslation::Pair>& pair) {
            return pair ? OnDeviceTranslation::key(*pair) : std::string("-");
        };
        debugLog("free translation: " + written(listening) + " " + std::string(heard.name()) + ", speak " +
                 written(speaking) + " " + std::string(spoken.name()));
    });
}

// An empty result means that nothing is in the way, either because another engine is chosen or
// because the listening pair is ready.
std::optional<OnDeviceTranslation> AppModel::freeTranslationGap() const {
    if (ondrel_->engine.peek() != OndrelSettings::Engine::onDevice) return std::nullopt;
    if (freeTranslation.peek() == OnDeviceTranslation::ready) return std::nullopt;
    return freeTranslation.peek();
}

void AppModel::downloadFreeTranslation() {
    // The listening pair goes first if it needs a download; in any other state the speaking pair
    // is offered. The value may be empty when freePair finds no pair.
    translationDownload.set(freePair(!(freeTranslation.peek() == OnDeviceTranslation::needsDownload)));
    if (openMainWindow) openMainWindow();
}

std::string AppModel::captionTranslation(const std::string& text) {
    return text == platform::text::localized("翻译暂不可用") ? std::string() : text;
}

}  // namespace ondrel
