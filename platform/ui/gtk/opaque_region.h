#pragma once

#include <cairo.h>

#include "platform/ui/color.h"

namespace ondrel::platform::ui::gtk {

// The pixels of `part` of an ARGB32 image surface that are at least half opaque (their alpha's top bit
// set), as GDK's region from a surface takes them at scale 1, in the image's pixel space; an empty region
// for any other format. Read from the words themselves, rows alike taken together: GDK converts to a one-bit
// image and adds each run of each row to the region on its own.
cairo_region_t* halfOpaqueRegion(cairo_surface_t* image, const cairo_rectangle_int_t& part);

// Whether every pixel of the block of an image surface in premultiplied ARGB is opaque: there a composition
// over the window's background gives the pixels as they are.
bool opaqueIn(cairo_surface_t* s, int x0, int y0, int x1, int y1);

// The premultiplied pixels of `from` in the box over the opaque colour `bg`, into `to`, rounded as the raster
// engine rounds a composition.
void composeOver(cairo_surface_t* from, cairo_surface_t* to, int x0, int y0, int x1, int y1, const Rgba& bg);

}  // namespace ondrel::platform::ui::gtk
