/*
 * Splits text into comparable words in one pass over its graphemes: letters gather in a pending
 * word, and a CJK character or separator closes it.
 */
#include "app/speaking/speak_score.h"

#include <algorithm>

#include "platform/text/unicode.h"

namespace ondrel::SpeakScore {

namespace text = platform::text;

bool isCJK(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::vector<std::string> tokens(std::string_view input) {
  std::vector<std::string> out;
  std::string word;
  auto emit = [&] {
    if (!word.empty()) out.push_back(text::lowercased(word));
    word.clear();
  };
  // Whole graphemes, so a letter followed by a combining mark stays in its word: past the CJK
  // check only the first scalar decides.
  for (const std::string& character : text::graphemes(input)) {
    const std::u32string scalars = text::toCodepoints(character);
    if (scalars.empty()) continue;
    if (std::any_of(scalars.begin(), scalars.end(), isCJK)) {
      // Closes the word before it, so abc日 gives abc and then 日.
      emit();
      out.push_back(character);
    } else if (scalars[0] == U'\'' || scalars[0] == U'\u2019') {
      word += '\'';
    } else if (text::isLetterOrNumber(scalars[0])) {
      word += character;
    } else {
      emit();
    }
  }
  // The last word may have no separator after it.
  emit();
  return out;
}

}  // namespace ondrel::SpeakScore
