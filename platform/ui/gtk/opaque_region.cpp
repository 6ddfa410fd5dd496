/*
 * Works directly on the 32-bit pixels of cairo image surfaces: it collects the sufficiently opaque
 * ones into a region, tests whether a block is fully opaque, and composes premultiplied pixels
 * over a solid colour. Surfaces are flushed before their memory is read, and the one written to is
 * marked dirty afterwards. opaqueRegion() clips its box to the image, while the other two take
 * theirs as given, so it has to lie within the surface.
 */
#include "platform/ui/gtk/opaque_region.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ondrel::platform::ui::gtk {

cairo_region_t* opaqueRegion(cairo_surface_t* image, const cairo_rectangle_int_t& part, uint8_t least) {
    if (cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE || cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32)
        return cairo_region_create();
    cairo_surface_flush(image);
    const int x0 = std::max(part.x, 0), y0 = std::max(part.y, 0);
    // A box that misses the image ends up with x1 <= x0 or y1 <= y0; no run is found and the
    // region is empty.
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
        // Alternates between skipping and collecting; alpha is the top byte of the word. With
        // `least` 128, alphas 0, 200, 255, 10 give one run at 1 of width 2.
        for (int x = x0; x < x1;) {
            while (x < x1 && (row[x] >> 24) < least) ++x;
            const int start = x;
            while (x < x1 && (row[x] >> 24) >= least) ++x;
            if (x > start) runs.push_back({start, y, x - start, 1});
        }
        const size_t previous = rects.size() - band;
        // The count and emptiness tests come first, so rects[band] exists when it is read. An
        // empty row moves `band` to the end, so equal rows on either side of a gap stay separate
        // rectangles.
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

void composeOver(cairo_surface_t* from, cairo_surface_t* to, int x0, int y0, int x1, int y1, const Rgba& bg) {
    cairo_surface_flush(from);
    cairo_surface_flush(to);
    // The engine takes a colour to 16 bits, then to 8.
    const auto channel = [](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 65535)) >> 8; };
    const uint32_t r = channel(bg.r), g = channel(bg.g), b = channel(bg.b);
    const auto times = [](uint32_t c, uint32_t a) {
        // Divides by 255 with rounding, using shifts alone: 200 * 128 + 128 = 25728, plus 100 is
        // 25828, and the top part is 100.
        const uint32_t t = c * a + 128;
        return (t + (t >> 8)) >> 8;
    };
    const unsigned char* src = cairo_image_surface_get_data(from);
    unsigned char* dst = cairo_image_surface_get_data(to);
    const size_t fromStride = size_t(cairo_image_surface_get_stride(from)), toStride = size_t(cairo_image_surface_get_stride(to));
    for (int y = y0; y < y1; ++y) {
        const auto* in = reinterpret_cast<const uint32_t*>(src + size_t(y) * fromStride);
        auto* out = reinterpret_cast<uint32_t*>(dst + size_t(y) * toStride);
        for (int x = x0; x < x1; ++x) {
            const uint32_t p = in[x], rest = 255 - (p >> 24);
            // No sum carries into the next channel: a premultiplied channel is at most its alpha,
            // and the background adds at most `rest`. Red 64 at alpha 128 over 255 gives 64 + 127
            // = 191.
            out[x] = 0xff000000u | ((((p >> 16) & 0xff) + times(r, rest)) << 16) | ((((p >> 8) & 0xff) + times(g, rest)) << 8) |
                     ((p & 0xff) + times(b, rest));
        }
    }
    cairo_surface_mark_dirty_rectangle(to, x0, y0, x1 - x0, y1 - y0);
}

bool opaqueIn(cairo_surface_t* s, int x0, int y0, int x1, int y1) {
    if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) return false;
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const size_t stride = size_t(cairo_image_surface_get_stride(s));
    const int w = x1 - x0;
    for (int y = y0; y < y1; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride) + x0;
        // Eight pixels a step in four words: a scan a pixel at a time cost as much as the composition.
        uint64_t a = ~0ull, b = ~0ull, c = ~0ull, d = ~0ull;
        int x = 0;
        for (; x + 8 <= w; x += 8) {
            uint64_t p[4];
            // A row position is only sure to be aligned to 4 bytes, so the words are copied
            // instead of read through a 64-bit pointer.
            std::memcpy(p, row + x, sizeof p);
            a &= p[0], b &= p[1], c &= p[2], d &= p[3];
        }
        uint64_t all = a & b & c & d;
        uint32_t rest = ~0u;
        for (; x < w; ++x) rest &= row[x];
        // Each word holds two pixels; this folds the upper onto the lower. One alpha of 0xFE
        // anywhere in the row clears a bit that the test below then misses.
        all &= all >> 32;
        if (((all & rest) >> 24 & 0xFF) != 0xFF) return false;
    }
    return true;
}

}  // namespace ondrel::platform::ui::gtk
