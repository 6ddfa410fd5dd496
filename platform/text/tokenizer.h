#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/text/text_range.h"

namespace ondrel::platform::text {

// The texts given below must be valid UTF-8 (see isValidUtf8).

// The words of a text in order, without the blanks and punctuation between them (numbers are words).
// Chinese and Japanese runs are split into words with a dictionary. `languageHint` ("zh-Hans", "ja",
// "en"...) may refine the rules; empty uses the root rules.
std::vector<TextRange> wordTokens(std::string_view text, std::string_view languageHint = {});

// The sentences of a text in order; each range keeps its trailing blanks and line break.
std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view languageHint = {});

// Byte offsets where user-visible characters (grapheme clusters) start, followed by text.size().
std::vector<std::size_t> characterOffsets(std::string_view text);

}  // namespace ondrel::platform::text
