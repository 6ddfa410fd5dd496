#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/task.h"

namespace ondrel {

// Whether the device can translate one language direction itself: a value of four cases
// (`OnDeviceTranslation::ready`, ...) with the operations on them.
struct OnDeviceTranslation {
    enum Case { ready, needsDownload, unsupported, needsNewerMac };

    // One direction, as language codes of the language tables ("zh-CN", "en").
    struct Pair {
        std::string source;
        std::string target;
        bool operator==(const Pair&) const = default;
    };

    Case value = ready;

    constexpr OnDeviceTranslation() = default;
    constexpr OnDeviceTranslation(Case c) : value(c) {}
    bool operator==(const OnDeviceTranslation&) const = default;

    // The case name, as log lines write it.
    std::string_view name() const;

    // The engine's identifier of a language code: "zh-CN" is "zh-Hans", "zh-TW" is "zh-Hant", every other
    // code stays as it is.
    static std::string languageIdentifier(std::string_view code);
    // "en→zh-CN": how a pair is written in "free.installedPairs" and in log lines.
    static std::string key(const Pair& pair);

    // The state of one direction given as two codes.
    static platform::runtime::Task<OnDeviceTranslation> state(std::string source, std::string target);
    // The state of one pair, asked again (up to three times, a second apart) while a pair that was once
    // found installed answers `needsDownload`; a pair found ready is remembered under "free.installedPairs".
    static platform::runtime::Task<OnDeviceTranslation> settledState(Pair pair);
};

}  // namespace ondrel
