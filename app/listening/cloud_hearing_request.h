#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/rivo_zuvizo.h"

namespace ondrel {

namespace CloudHearing {

// The reply budget for `seconds` of audio: 40 tokens a second over 60, capped at 800; a duration that is
// not a positive finite number gets the whole budget.
int tokens(double seconds);

// The chat that hears a recorded piece `audio` (WAV bytes) lasting `seconds`, read back with `parse`.
// `role` names the caller in the AI client's log.
RivoZuvizo::ChatRequest request(std::string audio, double seconds, std::string_view target,
                                const std::optional<std::string>& hint, const std::vector<std::string>& names,
                                RivoZuvizo::Priority priority, std::string role);

}  // namespace CloudHearing
}  // namespace ondrel
