#pragma once

#include <cairo.h>

#include <cstdint>

#include "platform/ui/color.h"

namespace ondrel::platform::ui::gtk {

// The pixels of `part` of an ARGB32 image surface whose alpha is at least `least` (of 255), in the image's
// pixel space; an empty region for any other format. At 128 it is GDK's region from a surface at scale 1.
// Read from the words themselves, rows alike taken together: GDK converts to a one-bit image and adds each
// run of each row to the region on its own.
cairo_region_t* opaqueRegion(cairo_surface_t* image, const cairo_rectangle_int_t& part, std::uint8_t least);

// Whether every pixel of the block of an image surface in premultiplied ARGB is opaque: there a composition
// over the window's background gives the pixels as they are.
bool opaqueIn(cairo_surface_t* s, int x0, int y0, int x1, int y1);

// The premultiplied pixels of `from` in the box over the opaque colour `bg`, into `to`, rounded as the raster
// engine rounds a composition.
void composeOver(cairo_surface_t* from, cairo_surface_t* to, int x0, int y0, int x1, int y1, const Rgba& bg);

}  // namespace ondrel::platform::ui::gtk
