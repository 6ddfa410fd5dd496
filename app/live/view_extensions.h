#pragma once

#include <functional>
#include <string>

#include "platform/ui/view.h"

namespace ondrel {

struct ScrollEdge {
    double distance = 0;  // content height − offset − visible height: 0 at the very bottom
    double height = 0;
    double container = 0;
    bool operator==(const ScrollEdge&) const = default;
};

struct PinnedHeader {
    static inline const std::string space = "ondrel.page";
    static inline const std::string top = "ondrel.page.top";
};

platform::ui::View linkPointer(platform::ui::View v);
platform::ui::View arrowPointer(platform::ui::View v);
// Sets `scrolledAway` to whether the view's lower edge lies above the top of the "ondrel.page" space.
platform::ui::View pinnedHeader(platform::ui::View v, platform::ui::Binding<bool> scrolledAway);
platform::ui::View onScrollEdgeChange(platform::ui::View v, std::function<void(const ScrollEdge&, const ScrollEdge&)> action);
platform::ui::View onScrolled(platform::ui::View v, std::function<void()> action);
// The kit always reports scroll geometry (onScrollEdgeChange), so the distance to the bottom measured
// through a marker and coordinate spaces is never needed: these two leave the view as it is, and list
// views may still pair them with onScrollEdgeChange.
inline platform::ui::View onLegacyBottomDistance(platform::ui::View v, const std::function<void(double)>&) { return v; }
inline platform::ui::View bottomMarker(platform::ui::View v) { return v; }
// The page's scroll container names its coordinate space for pinnedHeader.
inline platform::ui::View pageSpace(platform::ui::View v) { return v.coordinateSpace(PinnedHeader::space); }

}  // namespace ondrel
