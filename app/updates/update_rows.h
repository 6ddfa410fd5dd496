#pragma once

#include <optional>
#include <string>

#include "platform/runtime/clock.h"

namespace ondrel::updates {

class Updates;

// The version row's detail line of the settings: the found update (download percentage, failure, or its
// version) or else the manual check's state, or the time of the last check; nothing before any check.
std::optional<std::string> versionDetail(const Updates& updates, platform::runtime::Date now);

}  // namespace ondrel::updates
