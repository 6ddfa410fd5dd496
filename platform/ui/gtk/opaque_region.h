#pragma once

#include <cairo.h>

namespace ondrel::platform::ui::gtk {

// The pixels of `part` of an ARGB32 image surface that are at least half opaque (their alpha's top bit
// set), as GDK's region from a surface takes them at scale 1, in the image's pixel space; an empty region
// for any other format. Read from the words themselves, rows alike taken together: GDK converts to a one-bit
// image and adds each run of each row to the region on its own.
cairo_region_t* halfOpaqueRegion(cairo_surface_t* image, const cairo_rectangle_int_t& part);

}  // namespace ondrel::platform::ui::gtk
