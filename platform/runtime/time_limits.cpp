/*
 * Holds deadlines and dates to a fixed range by clamping, so out-of-range input gives the nearest
 * bound instead of overflowing.
 */
#include "platform/runtime/time_limits.h"

#include <algorithm>
#include <cmath>

namespace ondrel::platform::runtime {

MonoTime deadlineAfter(MonoTime from, Duration delay) {
    constexpr Duration kCentury = std::chrono::hours(24 * 36525);
    return from + std::clamp(delay, Duration::zero(), kCentury);
}

Date earliestDate() {
    using namespace std::chrono;
    return sys_days{year{0} / January / 1};
}

Date latestDate() {
    using namespace std::chrono;
    return sys_days{year{9999} / December / 31} + hours(23) + minutes(59) + seconds(59);
}

Date dateFromUnixMilliseconds(double milliseconds) {
    // Must come before the clamp: NaN compares false with both bounds, so it would pass through to
    // an integer cast that is undefined for it.
    if (std::isnan(milliseconds)) return Date{};
    const double micros = std::clamp(milliseconds * 1000.0, double(earliestDate().time_since_epoch().count()),
                                     double(latestDate().time_since_epoch().count()));
    return Date(Duration(static_cast<Duration::rep>(micros)));
}

}  // namespace ondrel::platform::runtime
