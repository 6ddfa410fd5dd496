#pragma once

#include <cstddef>

namespace ondrel::platform::text {

// A byte range [begin, end) of a UTF-8 text.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const TextRange&) const = default;
};

}  // namespace ondrel::platform::text
