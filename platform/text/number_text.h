#pragma once

#include <string>

namespace ondrel::platform::text {

// A number as the app's log and messages print it: the shortest text that reads back as the same value,
// with ".0" after a whole number ("48000.0", "2.5", "1e+21", "inf").
std::string decimalText(double value);
// The same at float precision, so 0.1f reads "0.1".
std::string decimalText(float value);

}  // namespace ondrel::platform::text
