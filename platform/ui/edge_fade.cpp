#include "platform/ui/edge_fade.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/ui/graphics.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

namespace {

// The band's fade as an alpha mask in device pixels, made once per band size and place within a pixel: a
// gradient drawn into a mask layer at every frame cost more than all the rows drawn below it. Null when the
// transform is not a plain scale and move, which only the gradient layer handles.
cairo_pattern_t* fadeMask(cairo_t* cr, Rect band) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return nullptr;
    const double top = m.yy * band.y + m.y0, height = m.yy * band.height;
    const double left = m.xx * band.x + m.x0, width = m.xx * band.width;
    const double ox = std::floor(left), oy = std::floor(top);
    const int w = int(std::ceil(left + width) - ox), h = int(std::ceil(top + height) - oy);
    if (w <= 0 || h <= 0 || w > 1 << 15 || h > 1 << 15 || height <= 0) return nullptr;

    struct Kept {
        int w = 0, h = 0;
        double offset = -1, height = 0;
        cairo_surface_t* surface = nullptr;
    };
    thread_local Kept kept;
    if (!kept.surface || kept.w != w || kept.h != h || kept.offset != top - oy || kept.height != height) {
        if (kept.surface) cairo_surface_destroy(kept.surface);
        kept = {w, h, top - oy, height, cairo_image_surface_create(CAIRO_FORMAT_A8, w, h)};
        cairo_surface_flush(kept.surface);
        unsigned char* data = cairo_image_surface_get_data(kept.surface);
        const int stride = cairo_image_surface_get_stride(kept.surface);
        for (int y = 0; y < h; ++y) {
            // Sampled at the pixel's centre, as the gradient is.
            const double t = std::clamp((oy + y + 0.5 - top) / height, 0.0, 1.0);
            std::fill(data + y * stride, data + y * stride + w, static_cast<unsigned char>(std::lround(t * 255)));
        }
        cairo_surface_mark_dirty(kept.surface);
    }
    cairo_pattern_t* p = cairo_pattern_create_for_surface(kept.surface);
    cairo_matrix_t toMask = m;
    toMask.x0 -= ox;
    toMask.y0 -= oy;
    cairo_pattern_set_matrix(p, &toMask);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    return p;
}

class TopFadeNode final : public EffectNode {
public:
    explicit TopFadeNode(double height) : height_(height) {}

    // Below the band the content goes straight onto the surface; only the band's rows are drawn into a
    // layer as large as the band, and faded in.
    void draw(GraphicsContext& ctx) const override {
        if (attrs->hidden) return;
        const double h = std::min(height_, frame.height);
        const Rect band{frame.x, frame.y, frame.width, h}, rest{frame.x, frame.y + h, frame.width, frame.height - h};
        const auto area = ctx.visibleArea;
        auto part = [&](Rect r, bool faded) {
            const Rect shown = area ? area->intersection(r) : r;
            if (shown.width <= 0 || shown.height <= 0) return;
            ctx.save();
            ctx.clip(Path::rect(r));
            ctx.visibleArea = shown;
            if (faded) ctx.beginLayer();
            drawChildren(ctx);
            if (faded) {
                auto* cr = static_cast<cairo_t*>(ctx.nativeHandle());
                if (cairo_pattern_t* mask = fadeMask(cr, band)) {
                    cairo_pattern_t* content = cairo_pop_group(cr);
                    cairo_set_source(cr, content);
                    cairo_mask(cr, mask);
                    cairo_pattern_destroy(mask);
                    cairo_pattern_destroy(content);
                } else {
                    ctx.endLayerMasked([&](GraphicsContext& m) {
                        m.fillLinearGradient(Path::rect(band), {{{Color::srgb(0, 0, 0, 0), 0}, {Color::srgb(0, 0, 0), 1}}},
                                             {band.x, band.y}, {band.x, band.maxY()});
                    });
                }
            }
            ctx.restore();
        };
        part(rest, false);
        part(band, true);
        ctx.visibleArea = area;
    }

    bool drawsOwnLike(const Node& old) const override { return height_ == static_cast<const TopFadeNode&>(old).height_; }

private:
    double height_;
};

}  // namespace

View fadeTop(View v, double height) {
    return v.modified([height](BuildContext& c, const View& inner) -> NodePtr {
        auto n = makeNode<TopFadeNode>(std::max(0.0, height));
        auto child = inner.build(c);
        n->priority = child ? child->priority : 0;
        n->disabled = !c.env.isEnabled;
        if (child) {
            child->parent = n.get();
            n->children.push_back(std::move(child));
        }
        return n;
    });
}

}  // namespace ondrel::platform::ui
