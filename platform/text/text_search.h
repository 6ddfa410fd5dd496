#pragma once

#include <string_view>
#include <vector>

#include "platform/text/text_range.h"

namespace ondrel::platform::text {

// Every occurrence of `term` in `text`, left to right and not overlapping, matched by full Unicode case
// folding without a locale ("STRASSE" finds "straße"). The ranges lie on scalar boundaries of `text`
// itself, even where folding changes the length; an empty term has none. Invalid UTF-8 is matched as
// U+FFFD, one per bad byte.
std::vector<TextRange> caseInsensitiveOccurrences(std::string_view text, std::string_view term);

}  // namespace ondrel::platform::text
