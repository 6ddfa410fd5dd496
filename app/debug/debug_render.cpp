/*
 * Lays out a view in a host of its own and writes it as a PNG, after replacing unusable sizes with
 * defaults.
 */
#include "app/debug/debug_render.h"

#include "platform/ui/host.h"

namespace ondrel::debugcmd {

double renderSize(const std::optional<double>& asked, double fallback) {
    return asked && *asked >= 1 && *asked <= 8192 ? *asked : fallback;
}

bool renderToPng(platform::ui::View view, double width, std::optional<double> height, const std::string& path,
                 double scale) {
    // Without a height, 100 is a placeholder until idealSize has measured the view at this width;
    // the result is capped at 8192.
    platform::ui::Host host(std::move(view), {width, height.value_or(100)});
    if (!height) host.setSize({width, std::min(host.idealSize(width).height, 8192.0)});
    host.render();
    return host.writePng(path, scale);
}

}  // namespace ondrel::debugcmd
