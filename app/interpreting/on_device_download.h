#pragma once

#include <functional>
#include <optional>

#include "app/interpreting/translation/on_device_translation.h"
#include "platform/runtime/task.h"
#include "platform/ui/view.h"

namespace ondrel {

using TranslationDownloadBinding = platform::ui::Binding<std::optional<OnDeviceTranslation::Pair>>;

// While `pair` holds a pair, lets the system download its languages, then clears it and calls `done`.
// A system that offers no downloads gets `content` back unchanged.
platform::ui::View onDeviceTranslationDownload(platform::ui::View content, TranslationDownloadBinding pair,
                                               std::function<void()> done);

// The modifier's action for one pair: the download, its failure logged, then the pair cleared and `done`.
platform::runtime::Task<void> downloadTranslationPair(OnDeviceTranslation::Pair pair, TranslationDownloadBinding binding,
                                                      std::function<void()> done);

}  // namespace ondrel
