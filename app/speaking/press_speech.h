#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ondrel {

// Two checks that keep empty push-to-talk presses from being sent and spoken.
namespace PressSpeech {

// Whether 16 kHz mono samples hold at least 0.3 s of voiced audio (30 ms frames above an adaptive noise floor).
bool spoken(std::span<const int16_t> samples);
// Whether a sentence is only hesitation sounds ("嗯", "um", "えー", …), or has no words at all.
bool filler(std::string_view text);

}  // namespace PressSpeech

}  // namespace ondrel
