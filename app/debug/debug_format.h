#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"

namespace ondrel::debugcmd {

// Numbers of the debug channel's arguments: decimal notation only ("nan", "inf", "0x10" are not numbers),
// independent of the process locale.
std::optional<double> number(std::string_view text);
// A whole number: an optional sign and decimal digits.
std::optional<long long> whole(std::string_view text);

// Splits at every `separator`, dropping empty pieces.
std::vector<std::string> items(std::string_view text, char separator);
// Splits at the first `separator` into at most two pieces, dropping empty pieces; the second keeps any
// further separators.
std::vector<std::string> twoPieces(std::string_view text, char separator);

// Whether `name` contains `part`, ASCII letters compared without case (device names).
bool containsIgnoringCase(std::string_view name, std::string_view part);

// The report notations.
std::string flag(bool value);
// The shortest text that reads back as the value, with ".0" on whole values: "60.0", "0.25".
std::string decimal(double value);
// "%.1f".
std::string fixed1(double value);
// A text in double quotes, with quotes and backslashes escaped.
std::string inQuotes(std::string_view text);
// ["a", "b"]; [] when empty.
std::string array(const std::vector<std::string>& texts);
// Items already written, between square brackets: [1, 2].
std::string list(const std::vector<std::string>& written);
// A case alone, or with its values: moved(to: "USB").
std::string caseText(std::string_view name, const std::vector<std::pair<std::string, std::string>>& values = {});
// "Optional((x, y, w, h))", or "nil".
std::string optionalRect(const std::optional<std::vector<double>>& rect);
// "yyyy-MM-dd HH:mm:ss +0000".
std::string dateText(platform::runtime::Date date);

}  // namespace ondrel::debugcmd
