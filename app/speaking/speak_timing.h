#pragma once

// Shared by the speaking sources: spans in seconds and how the timing log lines write them.

#include <chrono>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/text/c_format.h"

namespace ondrel::speak_timing {

inline double seconds(platform::runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

// "0.25" whatever the process locale.
inline std::string twoDecimals(double v) { return platform::text::cFormat("%.2f", v); }

}  // namespace ondrel::speak_timing
