#pragma once
// The range of times every clock, timer and date text here can hold, and conversions held to it.

#include "platform/runtime/clock.h"

namespace ondrel::platform::runtime {

// `from` moved on by `delay` (negative counts as zero), held to a century ahead: a far-off deadline (a
// token valid for ages) must overflow neither the clock nor the waits that turn it into nanoseconds.
MonoTime deadlineAfter(MonoTime from, Duration delay);

// The earliest and latest dates every date text and clock here can hold: years 0000 to 9999.
Date earliestDate();
Date latestDate();
// A date given as milliseconds since 1970 in a double (JSON numbers), held to that range; NaN is 1970.
Date dateFromUnixMilliseconds(double milliseconds);

}  // namespace ondrel::platform::runtime
