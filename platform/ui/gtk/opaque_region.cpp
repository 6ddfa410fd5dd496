#include "platform/ui/gtk/opaque_region.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ondrel::platform::ui::gtk {

cairo_region_t* halfOpaqueRegion(cairo_surface_t* image, const cairo_rectangle_int_t& part) {
    if (cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE || cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32)
        return cairo_region_create();
    cairo_surface_flush(image);
    const int x0 = std::max(part.x, 0), y0 = std::max(part.y, 0);
    const int x1 = std::min(part.x + part.width, cairo_image_surface_get_width(image));
    const int y1 = std::min(part.y + part.height, cairo_image_surface_get_height(image));
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    std::vector<cairo_rectangle_int_t> rects;
    // The previous row's runs are the rectangles from `band` on: a row with the same runs makes them taller.
    size_t band = 0;
    std::vector<cairo_rectangle_int_t> runs;
    for (int y = y0; y < y1; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
        runs.clear();
        for (int x = x0; x < x1;) {
            while (x < x1 && !(row[x] & 0x80000000u)) ++x;
            const int start = x;
            while (x < x1 && (row[x] & 0x80000000u)) ++x;
            if (x > start) runs.push_back({start, y, x - start, 1});
        }
        const size_t previous = rects.size() - band;
        const bool alike = previous == runs.size() && !runs.empty() && rects[band].y + rects[band].height == y &&
                           std::equal(runs.begin(), runs.end(), rects.begin() + std::ptrdiff_t(band), [](const auto& a, const auto& b) {
                               return a.x == b.x && a.width == b.width;
                           });
        if (alike) {
            for (size_t i = band; i < rects.size(); ++i) ++rects[i].height;
        } else {
            band = rects.size();
            rects.insert(rects.end(), runs.begin(), runs.end());
        }
    }
    return cairo_region_create_rectangles(rects.data(), int(rects.size()));
}

}  // namespace ondrel::platform::ui::gtk
