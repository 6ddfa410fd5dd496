#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/runtime/clock.h"

namespace ondrel {

// Timing records of the engines: times and counts only, never meeting text. Durations are seconds.
// JSON: one object per record, keys equal to the field names, optional fields left out when absent,
// dates as ISO 8601 text. Decoding fails on a missing required key or a value of the wrong type.

struct TranslateAttempt {
    std::string provider;
    double seconds = 0;
    std::optional<std::string> failure;  // none when this attempt produced the translation

    bool operator==(const TranslateAttempt&) const = default;
    nlohmann::json toJson() const;
    static std::optional<TranslateAttempt> fromJson(const nlohmann::json& object);
};

// All translation attempts of one sentence; shared by reference between the engine and the translation
// service. Not encoded.
class TranslateTrace {
public:
    std::vector<TranslateAttempt> attempts;
    double doraQueue = 0;  // summed waits of the sentence's AI requests in the AI client's queue

    // Seconds spent in attempts that failed.
    double failedSeconds() const;
    // "provider:failure" for each failed attempt, in order.
    std::vector<std::string> fallbacks() const;
    // The provider of the first attempt that succeeded, else "none".
    std::string via() const;
};

struct SentenceTiming {
    std::string id;  // UUID text
    platform::runtime::Date at{};
    std::string side;  // "me" or "them"
    std::int64_t chars = 0;
    std::optional<double> recognize;
    double queue = 0;
    double translate = 0;
    std::optional<double> voice;
    double failed = 0;
    std::string via;
    std::vector<std::string> fallbacks;
    std::optional<double> firstAudio;

    bool operator==(const SentenceTiming&) const = default;
    nlohmann::json toJson() const;
    static std::optional<SentenceTiming> fromJson(const nlohmann::json& object);
    // A fresh random (version 4) UUID in its standard upper-case text form.
    static std::string newID();
};

struct AICall {
    platform::runtime::Date at{};
    std::string provider;
    std::string model;
    std::string role;
    std::string priority;
    double queue = 0;
    double seconds = 0;
    std::string outcome;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::int64_t chars = 0;
    std::optional<double> firstAudio;

    bool operator==(const AICall&) const = default;
    nlohmann::json toJson() const;
    static std::optional<AICall> fromJson(const nlohmann::json& object);
};

}  // namespace ondrel
