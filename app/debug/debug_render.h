#pragma once

#include <optional>
#include <string>

#include "platform/ui/view.h"

namespace ondrel::debugcmd {

// A size of a render command: 1 to 8192 points, else the default.
double renderSize(const std::optional<double>& asked, double fallback);

// Draws `view` with the kit at `width` points (its ideal height unless `height` is given) and writes a PNG
// of it at `scale` pixels per point to `path`, replacing any file there. False when nothing was written.
bool renderToPng(platform::ui::View view, double width, std::optional<double> height, const std::string& path,
                 double scale = 2);

}  // namespace ondrel::debugcmd
