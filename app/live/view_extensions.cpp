/*
 * Wraps views with pointer styles and scroll observers. The observers turn frame or geometry
 * reports into a flag or a callback, passing on only those that matter to the caller.
 */
#include "app/live/view_extensions.h"
#include "platform/ui/names.h"

#include <memory>

namespace ondrel {

using namespace platform::ui::names;

View linkPointer(View v) { return v.pointerStyle(ui::PointerStyle::link); }
View arrowPointer(View v) { return v.pointerStyle(ui::PointerStyle::arrow); }

View pinnedHeader(View v, ui::Binding<bool> scrolledAway) {
    return v.onFrameChange(PinnedHeader::space, [scrolledAway](ui::Rect f) {
        // An edge exactly at the top, maxY of 0, does not count as scrolled away.
        bool above = f.maxY() < 0;
        if (scrolledAway.get() != above) scrolledAway.set(above);
    });
}

static ScrollEdge edgeOf(const ui::ScrollGeometry& g) {
    // Content 1000 high, offset 600 and container 400 leave a distance of 0.
    return {g.contentSize.height - g.contentOffset.y - g.containerSize.height, g.contentSize.height, g.containerSize.height};
}

View onScrollEdgeChange(View v, std::function<void(const ScrollEdge&, const ScrollEdge&)> action) {
    // Shared by the closure's copies, so they agree on the last edge reported.
    auto last = std::make_shared<std::optional<ScrollEdge>>();
    return v.onScrollGeometryChange([action, last](const ui::ScrollGeometry& before, const ui::ScrollGeometry& g) {
        ScrollEdge now = edgeOf(g);
        // A view built again starts without a report of its own: the scroll view's last geometry is the old one.
        ScrollEdge old = last->value_or(edgeOf(before));
        // The first report always goes through, even when nothing differs.
        if (*last && old == now) return;
        *last = now;
        action(old, now);
    });
}

View onScrolled(View v, std::function<void()> action) {
    // Sideways scrolling and size changes alone are ignored.
    return v.onScrollGeometryChange([action](const ui::ScrollGeometry& a, const ui::ScrollGeometry& b) {
        if (a.contentOffset.y != b.contentOffset.y) action();
    });
}

}  // namespace ondrel
