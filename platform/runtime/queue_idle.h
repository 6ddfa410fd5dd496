#pragma once

#include <chrono>

namespace ondrel::platform::runtime {

// Blocks until no closure is queued or running on any SerialQueue of the process, or `timeout` passed;
// true when they all are idle. For tests that move virtual time only once the workers caught up.
bool waitForAllQueuesIdle(std::chrono::nanoseconds timeout);

}  // namespace ondrel::platform::runtime
