#pragma once
// Helpers shared by this folder's tests.

#include <chrono>

#include "platform/ui/view.h"

namespace ondrel::live_test {

// A date whose seconds since 2001-01-01 are a whole multiple of every period of the marks (1.2, 1.4, 1.1, 0.9).
inline platform::ui::Date reference() {
    return std::chrono::sys_days{std::chrono::year{2001} / 1 / 1} + std::chrono::seconds(831600000);
}

}  // namespace ondrel::live_test
