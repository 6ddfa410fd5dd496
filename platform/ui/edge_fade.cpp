#include "platform/ui/edge_fade.h"

#include <algorithm>

#include "platform/ui/graphics.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

namespace {

class TopFadeNode final : public EffectNode {
public:
    explicit TopFadeNode(double height) : height_(height) {}

    // Below the band the content goes straight onto the surface; only the band's rows are drawn into a
    // layer as large as the band, and faded in.
    void draw(GraphicsContext& ctx) const override {
        if (attrs.hidden) return;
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
            if (faded)
                ctx.endLayerMasked([&](GraphicsContext& m) {
                    m.fillLinearGradient(Path::rect(band), {{{Color::srgb(0, 0, 0, 0), 0}, {Color::srgb(0, 0, 0), 1}}},
                                         {band.x, band.y}, {band.x, band.maxY()});
                });
            ctx.restore();
        };
        part(rest, false);
        part(band, true);
        ctx.visibleArea = area;
    }

private:
    double height_;
};

}  // namespace

View fadeTop(View v, double height) {
    return v.modified([height](BuildContext& c, const View& inner) -> NodePtr {
        auto n = std::make_shared<TopFadeNode>(std::max(0.0, height));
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
