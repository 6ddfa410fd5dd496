#pragma once

#include <cairo.h>

#include "platform/ui/graphics.h"

namespace ondrel::platform::ui::gtk {

// The cairo surface that holds a kit bitmap's pixels; it lives as long as the bitmap.
inline cairo_surface_t* surfaceOf(Bitmap& bitmap) {
    auto ctx = bitmap.context(1);
    return cairo_get_target(static_cast<cairo_t*>(ctx->nativeHandle()));
}

}  // namespace ondrel::platform::ui::gtk
