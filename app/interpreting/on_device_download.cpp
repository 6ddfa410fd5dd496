/*
 * Ties a view to the translation engine's language downloads. The view's handlers spawn one
 * coroutine for a wanted pair; it waits for the engine, clears the binding and reports back
 * through `done`.
 */
#include "app/interpreting/on_device_download.h"

#include "app/settings/debug_log.h"
#include "platform/translation/on_device.h"

namespace ondrel {

namespace rt = platform::runtime;
using Pair = OnDeviceTranslation::Pair;

rt::Task<void> downloadTranslationPair(Pair pair, TranslationDownloadBinding binding, std::function<void()> done) {
    // The engine uses its own language names, so "zh-CN" goes in as "zh-Hans". The result holds a
    // message on failure and is empty on success.
    auto failure = co_await platform::translation::engine().prepare(OnDeviceTranslation::languageIdentifier(pair.source),
                                                                    OnDeviceTranslation::languageIdentifier(pair.target));
    if (failure) debugLog("translation download: " + *failure);
    // Cleared after a failure too, and before `done`, so that `done` already finds no pair
    // waiting.
    if (binding.set) binding.set(std::nullopt);
    if (done) done();
}

platform::ui::View onDeviceTranslationDownload(platform::ui::View content, TranslationDownloadBinding pair,
                                               std::function<void()> done) {
    if (!platform::translation::engine().downloads()) return content;
    auto run = [pair, done](const std::optional<Pair>& wanted) {
        if (wanted) rt::spawn(downloadTranslationPair(*wanted, pair, done));
    };
    // A pair set before the view appears causes no change, so it is picked up here; `onChange`
    // takes later ones. Clearing the binding also counts as a change, which `run` ignores because
    // it holds no pair.
    return content.onAppear([pair, run] { run(pair()); })
        .onChange<std::optional<Pair>>(pair(), [run](const std::optional<Pair>&, const std::optional<Pair>& now) {
            run(now);
        });
}

}  // namespace ondrel
