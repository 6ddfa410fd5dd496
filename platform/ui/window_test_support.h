#pragma once

#include "platform/ui/window.h"

namespace ondrel::platform::ui {

// A window of the given content size, everything else as it comes.
inline WindowOptions sized(double w, double h) {
    WindowOptions o;
    o.size = {w, h};
    return o;
}

}  // namespace ondrel::platform::ui
