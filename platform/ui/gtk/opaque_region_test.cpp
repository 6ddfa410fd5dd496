#include "platform/ui/gtk/opaque_region.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace ondrel::platform::ui::gtk {
namespace {

// GDK's region of the part, in the image's pixel space: what the window's shape was cut to before.
cairo_region_t* gdkRegion(cairo_surface_t* image, const cairo_rectangle_int_t& r) {
    cairo_surface_t* part = cairo_surface_create_for_rectangle(image, r.x, r.y, r.width, r.height);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(part);
    cairo_surface_destroy(part);
    cairo_region_translate(region, r.x, r.y);
    return region;
}

struct Case {
    const char* name;
    std::function<void(cairo_t*)> draw;
};

// Alpha on either side of one half, antialiased edges and text, rows alike broken by others and by a gap.
const Case kCases[] = {
    {"alpha ramp across the half",
     [](cairo_t* cr) {
         for (int x = 0; x < 256; ++x) {
             cairo_set_source_rgba(cr, 0.2, 0.4, 0.9, x / 255.0);
             cairo_rectangle(cr, x, 10 + x % 7, 1, 40);
             cairo_fill(cr);
         }
     }},
    {"a bar at 0.5 on fractional edges and a circle at 0.49",
     [](cairo_t* cr) {
         cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
         cairo_rectangle(cr, 12.3, 8.6, 180, 40);
         cairo_arc(cr, 192.3, 28.6, 20, -M_PI / 2, M_PI / 2);
         cairo_fill(cr);
         cairo_set_source_rgba(cr, 1, 1, 1, 0.49);
         cairo_arc(cr, 240, 40, 25.5, 0, 2 * M_PI);
         cairo_fill(cr);
     }},
    {"text, two runs a row, a gap row",
     [](cairo_t* cr) {
         cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
         cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_BOLD);
         cairo_set_font_size(cr, 19);
         cairo_move_to(cr, 4, 30);
         cairo_show_text(cr, "Wavy 字幕 text");
         cairo_set_source_rgba(cr, 0, 0, 0, 1);
         cairo_rectangle(cr, 0, 50, 40, 5);
         cairo_rectangle(cr, 60, 50, 40, 5);
         cairo_rectangle(cr, 0, 56, 40, 5);
         cairo_rectangle(cr, 60, 56, 40, 5);
         cairo_rectangle(cr, 0, 61, 300, 3);
         cairo_fill(cr);
     }},
    {"nothing", [](cairo_t*) {}},
    {"everything opaque", [](cairo_t* cr) { cairo_paint(cr); }},
};

TEST(HalfOpaqueRegion, CutsAsGdkDoesOnTheWholeImageAndOnPartsOfIt) {
    constexpr int kWidth = 300, kHeight = 70;
    const cairo_rectangle_int_t parts[] = {
        {0, 0, kWidth, kHeight},  // the whole image
        {7, 5, 93, 31},           // inside, cutting runs and rows
        {250, 40, 50, 30},        // at the right and bottom edges
        {0, 54, kWidth, 3},       // across the gap between rows alike
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
        cairo_t* cr = cairo_create(image);
        c.draw(cr);
        cairo_destroy(cr);
        for (const auto& part : parts) {
            SCOPED_TRACE(::testing::Message() << part.x << "," << part.y << " " << part.width << "x" << part.height);
            cairo_region_t* ours = opaqueRegion(image, part, 128);
            cairo_region_t* theirs = gdkRegion(image, part);
            // Two empty regions differ only in where their empty extents were moved to.
            EXPECT_TRUE(cairo_region_is_empty(theirs) ? cairo_region_is_empty(ours) : cairo_region_equal(ours, theirs))
                << cairo_region_num_rectangles(ours) << " vs " << cairo_region_num_rectangles(theirs) << " rectangles";
            cairo_region_destroy(ours);
            cairo_region_destroy(theirs);
        }
        cairo_surface_destroy(image);
    }
}

// One column a step of alpha: the region is the columns from the least alpha on.
TEST(OpaqueRegion, TakesThePixelsFromTheLeastAlphaOn) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 3);
    cairo_t* cr = cairo_create(image);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    for (int x = 0; x < 256; ++x) {
        cairo_set_source_rgba(cr, 1, 1, 1, x / 255.0);
        cairo_rectangle(cr, x, 0, 1, 3);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    for (int least : {1, 64, 128, 255}) {
        SCOPED_TRACE(least);
        cairo_region_t* region = opaqueRegion(image, {0, 0, 256, 3}, uint8_t(least));
        const cairo_rectangle_int_t want{least, 0, 256 - least, 3};
        cairo_region_t* wanted = cairo_region_create_rectangle(&want);
        EXPECT_TRUE(cairo_region_equal(region, wanted));
        cairo_region_destroy(region);
        cairo_region_destroy(wanted);
    }
    cairo_surface_destroy(image);
}

TEST(HalfOpaqueRegion, AnImageOfAnotherFormatGivesNoRegion) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 20, 20);
    cairo_region_t* region = opaqueRegion(image, {0, 0, 20, 20}, 128);
    EXPECT_TRUE(cairo_region_is_empty(region));
    cairo_region_destroy(region);
    cairo_surface_destroy(image);
}

}  // namespace
}  // namespace ondrel::platform::ui::gtk
