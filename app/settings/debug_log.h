#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

using LogDate = std::chrono::sys_time<std::chrono::microseconds>;

// Appends "<timestamp> <message>\n" to the diagnostic log at DevBuild::logPath(). Callable from any
// thread; never fails visibly (a line that cannot be written is dropped).
void debugLog(std::string_view message);

// "2026-12-16 18:05:17 +0000": the log's timestamp form (UTC, whole seconds).
std::string debugLogTimestamp(LogDate date);

// Replaces where the log's time comes from (tests). By default, and after an empty function, it is the
// main run loop's clock.
void setDebugLogClock(std::function<LogDate()> clock);

// Sends the log to another file (tests); nullopt restores DevBuild::logPath().
void setDebugLogPathOverride(std::optional<std::string> path);

}  // namespace ondrel
