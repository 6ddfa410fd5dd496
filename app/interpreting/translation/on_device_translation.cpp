/*
 * Answers whether the device itself can translate one language direction, by asking the platform
 * engine and turning its availability into one of four cases. The single question is the base; the
 * settled check calls it and consults a stored list of pairs once found ready, to decide whether
 * `needsDownload` is worth asking again. That list lives in the standard defaults and links one
 * check to the next: pairs are added here and none is taken out.
 */
#include "app/interpreting/translation/on_device_translation.h"

#include <algorithm>
#include <set>

#include "app/settings/debug_log.h"
#include "platform/storage/defaults.h"
#include "platform/translation/on_device.h"

namespace ondrel {

namespace {

namespace rt = platform::runtime;
constexpr std::string_view kInstalledPairs = "free.installedPairs";
constexpr int kMaxRechecks = 3;

}  // namespace

std::string_view OnDeviceTranslation::name() const {
    switch (value) {
        case ready: return "ready";
        case needsDownload: return "needsDownload";
        case unsupported: return "unsupported";
        case needsNewerMac: return "needsNewerMac";
    }
    return "unsupported";
}

std::string OnDeviceTranslation::languageIdentifier(std::string_view code) {
    if (code == "zh-CN") return "zh-Hans";
    if (code == "zh-TW") return "zh-Hant";
    return std::string(code);
}

std::string OnDeviceTranslation::key(const Pair& pair) { return pair.source + "\u2192" + pair.target; }

rt::Task<OnDeviceTranslation> OnDeviceTranslation::state(std::string source, std::string target) {
    // Must come before the engine check: "en" to "en" is ready even on a system that cannot
    // translate.
    if (source == target) co_return ready;
    auto& engine = platform::translation::engine();
    if (!engine.translates()) co_return needsNewerMac;
    switch (co_await engine.status(languageIdentifier(source), languageIdentifier(target))) {
        case platform::translation::Availability::installed: co_return ready;
        case platform::translation::Availability::supported: co_return needsDownload;
        case platform::translation::Availability::unsupported: break;
    }
    co_return unsupported;
}

rt::Task<OnDeviceTranslation> OnDeviceTranslation::settledState(Pair pair) {
    auto& defaults = platform::storage::Defaults::standard();
    auto pairKey = key(pair);
    auto stored = defaults.stringArray(kInstalledPairs).value_or(std::vector<std::string>{});
    std::set<std::string> installed(stored.begin(), stored.end());
    auto result = co_await state(pair.source, pair.target);
    // Only a pair remembered as ready is doubted; for any other, `needsDownload` is returned at
    // once without a wait.
    if (result == needsDownload && installed.contains(pairKey)) {
        int rechecks = 0;
        do {
            // A wait cut short by cancellation is no failure: the next question follows at once.
            (void)co_await rt::sleepFor(std::chrono::seconds(1));
            result = co_await state(pair.source, pair.target);
            // The question before the loop is not counted, so a limit of 3 means at most four
            // questions. `ready` or `unsupported` ends the loop early.
            ++rechecks;
        } while (result == needsDownload && rechecks < kMaxRechecks);
        debugLog("free translation: " + pairKey + " read " + std::string(result.name()) + " after " +
                 std::to_string(rechecks) + " more tries");
    }
    if (result == ready && !installed.contains(pairKey)) {
        // The set writes the list back sorted and free of duplicates.
        installed.insert(pairKey);
        defaults.setStringArray(kInstalledPairs, std::vector<std::string>(installed.begin(), installed.end()));
    }
    co_return result;
}

}  // namespace ondrel
