// Draws the application icon into a hicolor tree: <folder>/<n>x<n>/apps/ondrel.png for each size given.
// A build tool of the install: the icon is drawn, not stored, so every size is sharp.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Only adds the outline; the caller fills it. cairo_arc draws a straight line from the current
// point to the start of its arc, so the four corners, taken clockwise from the top right, also
// make the sides. The new sub-path keeps the first arc from being joined to an earlier point. r
// must be at most half the shorter side.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A rounded square in the accent gradient holding a speech bubble with two subtitle lines.
void draw(cairo_t* cr, double s) {
    // All measures are fractions of s: at 100 pixels the square runs from 4 to 96 with a corner
    // radius of 20.
    roundedRect(cr, 0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s, 0.2 * s);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, s, s);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0.24, 0.48, 1.0);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0.48, 0.30, 1.0);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);

    cairo_set_source_rgb(cr, 1, 1, 1);
    roundedRect(cr, 0.2 * s, 0.24 * s, 0.6 * s, 0.42 * s, 0.1 * s);
    cairo_fill(cr);
    // The bubble's tail. Its top edge at 0.64 lies inside the bubble, which ends at 0.66, so the
    // two white shapes overlap without a seam.
    cairo_move_to(cr, 0.32 * s, 0.64 * s);
    cairo_line_to(cr, 0.3 * s, 0.78 * s);
    cairo_line_to(cr, 0.46 * s, 0.64 * s);
    cairo_close_path(cr);
    cairo_fill(cr);

    cairo_set_source_rgb(cr, 0.30, 0.40, 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // At least one pixel wide: at size 16 the fraction gives 0.8, so 1 is used; from 20 up the
    // fraction decides.
    cairo_set_line_width(cr, std::max(1.0, 0.05 * s));
    cairo_move_to(cr, 0.3 * s, 0.38 * s);
    cairo_line_to(cr, 0.7 * s, 0.38 * s);
    cairo_move_to(cr, 0.3 * s, 0.52 * s);
    cairo_line_to(cr, 0.56 * s, 0.52 * s);
    cairo_stroke(cr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <size>...\n", argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // atoi gives 0 for text that is no number, so that ends the run here too; icons for
        // earlier sizes are already written.
        if (size <= 0) return 2;
        const auto folder = std::filesystem::path(argv[1]) / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::filesystem::create_directories(folder);
        // Starts fully transparent, so the margin and the cut corners stay so. Cairo returns an
        // error object rather than null when this fails, and the status of the PNG write below
        // reports it.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        draw(cr, size);
        cairo_destroy(cr);
        const auto status = cairo_surface_write_to_png(surface, (folder / "ondrel.png").c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
            std::fprintf(stderr, "render_icons: %s\n", cairo_status_to_string(status));
            return 1;
        }
    }
    return 0;
}
