/* Host time: ticks of the monotonic clock (one tick is one nanosecond), with a clock a test can set. */
#ifndef ONDREL_PLATFORM_PLUGIN_HOST_TIME_H
#define ONDREL_PLATFORM_PLUGIN_HOST_TIME_H

#include "platform/plugin/core_foundation.h"

#ifdef __cplusplus
extern "C" {
#endif

UInt64 AudioGetCurrentHostTime(void);
UInt64 AudioConvertNanosToHostTime(UInt64 nanos);
UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime);

/* While set (non-zero), AudioGetCurrentHostTime answers this value instead of the monotonic clock. */
void OndrelSetTestHostTime(UInt64 hostTime);
/* Back to the monotonic clock. */
void OndrelClearTestHostTime(void);

#ifdef __cplusplus
}

namespace ondrel::platform::plugin {

// A settable host clock for one test: starts at `start` ticks, goes back to the real clock when destroyed.
class TestHostClock {
 public:
  explicit TestHostClock(UInt64 start = 1'000'000'000) : now_(start) { OndrelSetTestHostTime(now_); }
  ~TestHostClock() { OndrelClearTestHostTime(); }
  TestHostClock(const TestHostClock&) = delete;
  TestHostClock& operator=(const TestHostClock&) = delete;

  UInt64 now() const { return now_; }
  void set(UInt64 ticks) {
    now_ = ticks;
    OndrelSetTestHostTime(now_);
  }
  void advanceNanos(UInt64 nanos) { set(now_ + AudioConvertNanosToHostTime(nanos)); }

 private:
  UInt64 now_;
};

}  // namespace ondrel::platform::plugin
#endif

#endif
