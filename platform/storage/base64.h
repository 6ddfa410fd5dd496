#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::platform::storage {

// Standard Base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict: the length is a multiple of 4, only alphabet characters, "=" padding only at the end.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace ondrel::platform::storage
