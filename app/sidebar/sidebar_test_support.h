/*
 * Packs a title, a size and the activation flag into window options, leaving the other options as
 * WindowOptions initialises them.
 */
#pragma once
// Test helper of this folder.

#include <string>
#include <utility>

#include "platform/ui/window.h"

namespace ondrel::sidebar_test {

inline platform::ui::WindowOptions windowOptions(std::string title, platform::ui::Size size, bool nonActivating = false) {
    platform::ui::WindowOptions o;
    o.title = std::move(title);
    o.size = size;
    o.nonActivating = nonActivating;
    return o;
}

}  // namespace ondrel::sidebar_test
