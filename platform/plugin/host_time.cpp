/*
 * Gives host time from the monotonic clock in nanoseconds, or a fixed value that a test has put in
 * a shared atomic.
 */
#include "platform/plugin/host_time.h"

#include <atomic>
#include <time.h>

namespace {
// Zero means no fixed value, so setting 0 has the same effect as clearing.
std::atomic<UInt64> gTestHostTime{0};
}

extern "C" {

UInt64 AudioGetCurrentHostTime(void) {
  UInt64 fixed = gTestHostTime.load(std::memory_order_relaxed);
  if (fixed != 0) return fixed;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UInt64>(now.tv_sec) * 1'000'000'000u + static_cast<UInt64>(now.tv_nsec);
}

UInt64 AudioConvertNanosToHostTime(UInt64 nanos) { return nanos; }
UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime) { return hostTime; }

void OndrelSetTestHostTime(UInt64 hostTime) { gTestHostTime.store(hostTime, std::memory_order_relaxed); }
void OndrelClearTestHostTime(void) { gTestHostTime.store(0, std::memory_order_relaxed); }

}
