#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

namespace SpeakScore {

// Whether a Unicode scalar is a CJK character for word counting (kana, ideographs, hangul syllables).
bool isCJK(char32_t scalar);
// Words of any language: every CJK character is a token of its own; other words are runs of letters, digits
// and apostrophes (’ stored as '), lower-cased; everything else separates.
std::vector<std::string> tokens(std::string_view text);

}  // namespace SpeakScore

}  // namespace ondrel
