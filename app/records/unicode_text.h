#pragma once

// Small Unicode helpers over UTF-8 text for the record labels and titles.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::unicode {

std::vector<char32_t> scalars(std::string_view utf8);
std::string utf8(const std::vector<char32_t>& scalars);

bool isWhitespaceOrNewline(char32_t c);  // White_Space property
bool isBlank(char32_t c);                // white space without line breaks
bool isLetter(char32_t c);               // letters, ideographs included
bool isAlphabetic(char32_t c);
bool isIdeographic(char32_t c);

// Lower-cased for case-insensitive comparison.
std::string foldCase(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace ondrel::unicode
