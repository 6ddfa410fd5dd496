#pragma once

#include "platform/ui/view.h"

namespace ondrel {

// Phase helpers of the animated marks: absolute time, so marks of one kind move in step.
namespace MarkTime {
double seconds(platform::ui::Date d);  // since 2001-01-01 00:00 UTC
double frac(double x, double period);
double rise(double u);
}  // namespace MarkTime

struct Spinner {
    double size = 16;
    platform::ui::Color track;
    platform::ui::View body() const;
};

struct AnimatedDots {
    platform::ui::View body() const;
};

struct LiveDot {
    platform::ui::View body() const;
};

struct SkeletonBar {
    double fraction = 1;
    double height = 12;
    bool warm = false;
    platform::ui::View body() const;
};

struct SoundBars {
    double height = 14;
    platform::ui::View body() const;
};

struct BlinkingCaret {
    platform::ui::View body() const;
};

struct CapturableMark {
    static inline const platform::ui::Color off = platform::ui::Color::srgb(0.663, 0.682, 0.722);
    bool on = false;
    double size = 14;
    platform::ui::View body() const;
};

// Fades and lifts new content into place once, when it first comes on screen while active.
struct FadeIn {
    bool active = true;
    platform::ui::View content;
    platform::ui::View body() const;
};
inline platform::ui::View fadeIn(platform::ui::View content, bool active) { return FadeIn{active, std::move(content)}; }

}  // namespace ondrel
