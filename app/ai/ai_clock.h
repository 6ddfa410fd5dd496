#pragma once

#include "platform/runtime/clock.h"

#include <chrono>

namespace ondrel {

// Seconds between two readings of the monotonic clock, as the AI calls report their queue and run times.
inline double secondsBetween(platform::runtime::MonoTime from, platform::runtime::MonoTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace ondrel
