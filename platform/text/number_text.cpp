/*
 * Prints numbers with std::to_chars at the argument's own precision and marks whole ones with
 * ".0".
 */
#include "platform/text/number_text.h"

#include <charconv>

namespace ondrel::platform::text {

namespace {
template <class T>
std::string shortest(T value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, ec == std::errc() ? end : buf);
    // "48000" has none of these characters and gets ".0"; "1e+21", "inf" and "nan" are left alone.
    if (out.find_first_of(".enai") == std::string::npos) out += ".0";
    return out;
}
}  // namespace

std::string decimalText(double value) { return shortest(value); }
std::string decimalText(float value) { return shortest(value); }

}  // namespace ondrel::platform::text
