#pragma once

#include <string_view>

namespace ondrel::platform::text {

// Equal under canonical equivalence (a precomposed letter equals its base with the combining mark).
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace ondrel::platform::text
