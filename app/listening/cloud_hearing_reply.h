#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/ai_failure.h"
#include "app/audio/cloud_hearing.h"

namespace ondrel {

// What hearing one speech piece gave: the spoken language, what was said and its translation (equal to
// `original` when the spoken language is the target; none when no usable translation came back).
struct CloudHeard {
    std::string lang;
    std::string original;
    std::optional<std::string> translation;
    bool operator==(const CloudHeard&) const = default;
};

// The prompt sent with every piece and the reading of the model's reply. Pure; any thread. Replies are
// outside input: anything unusable gives none.
namespace CloudHearing {

// The system prompt: interpret into `target`, keep `hint` as the language unless clearly another, spell
// `names` as given.
std::string prompt(std::string_view target, const std::optional<std::string>& hint,
                   const std::vector<std::string>& names);
// The reply-format instruction sent as the user text next to the audio.
std::string instruction(std::string_view target);
// The three-line reply (LANG / ORIGINAL / TRANSLATION) of a chat with the audio.
std::optional<CloudHeard> parse(std::string_view reply, std::string_view target,
                                const std::optional<std::string>& hint, double seconds);
// A plain transcription and the language the service reported.
std::optional<CloudHeard> transcript(std::string_view text, const std::optional<std::string>& reported,
                                     const std::optional<std::string>& hint, std::string_view target,
                                     double seconds);
// True when the text is no speech: a no-speech phrase, only annotations or fillers, a repetition, or more
// tokens than `seconds` of speech can hold.
bool isNoise(std::string_view text, double seconds);
// A BCP-47-like code ("en", "zh-CN", "zh-TW") from what a model wrote, or the fallback.
std::string normalize(const std::optional<std::string>& value, std::string_view fallback);
// The user message for a hearing failure with the service's display name.
std::string trouble(const AIError& error, std::string_view service);

}  // namespace CloudHearing
}  // namespace ondrel
