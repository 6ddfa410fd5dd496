#pragma once

#include <functional>
#include <limits>
#include <string>

#include "platform/ui/view.h"

namespace ondrel {

struct ScrollEdge {
    double distance = 0;  // content height − offset − visible height: 0 at the very bottom
    double height = 0;
    double container = 0;
    bool operator==(const ScrollEdge&) const = default;
};

struct LegacyScrollEdge {
    static inline const std::string space = "ondrel.scroll";
    static inline double container = 0;
};

struct PinnedHeader {
    static inline const std::string space = "ondrel.page";
    static inline const std::string top = "ondrel.page.top";
};

// The kit reports scroll geometry itself, so the scroll-geometry road is taken; the coordinate-space
// road of older systems (onLegacyBottomDistance, bottomMarker) leaves the view unchanged.
inline constexpr bool kScrollGeometryRoad = true;

platform::ui::View linkPointer(platform::ui::View v);
platform::ui::View arrowPointer(platform::ui::View v);
// Sets `scrolledAway` to whether the view's lower edge lies above the top of the "ondrel.page" space.
platform::ui::View pinnedHeader(platform::ui::View v, platform::ui::Binding<bool> scrolledAway);
platform::ui::View onScrollEdgeChange(platform::ui::View v, std::function<void(const ScrollEdge&, const ScrollEdge&)> action);
platform::ui::View onScrolled(platform::ui::View v, std::function<void()> action);
platform::ui::View onLegacyBottomDistance(platform::ui::View v, std::function<void(double)> action);
platform::ui::View bottomMarker(platform::ui::View v);
// The page's scroll container names its coordinate space for pinnedHeader.
inline platform::ui::View pageSpace(platform::ui::View v) { return v.coordinateSpace(PinnedHeader::space); }

}  // namespace ondrel
