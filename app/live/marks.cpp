/*
 * Draws small animated marks whose timeline closures turn the date they are given into an opacity,
 * scale, angle or gradient position. The date becomes seconds, frac folds those into a phase from
 * 0 to 1, and rise or a cosine shapes the phase into a smooth loop. These loops carry nothing over
 * from one frame to the next, so a late or skipped redraw still lands on the right phase.
 * CapturableMark and FadeIn keep state, because their motion counts from a moment of their own.
 */
#include "app/live/marks.h"

#include <cmath>

#include "app/live/palette.h"
#include "platform/ui/host.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

namespace MarkTime {
double seconds(ui::Date d) {
    using namespace std::chrono;
    constexpr auto reference = sys_days{year{2001} / January / 1};
    return duration<double>(d - reference).count();
}
// fmod keeps the sign of x, so the period is added and the remainder taken again to bring negative
// x into 0 to 1 as well: -0.3 with period 1.2 gives -0.3, then 0.9, then 0.75.
double frac(double x, double p) { return std::fmod(std::fmod(x, p) + p, p) / p; }
// Runs 0, 1, 0 as u goes 0, 0.5, 1, so a repeated phase joins without a jump.
double rise(double u) { return 0.5 - 0.5 * std::cos(2 * M_PI * u); }
}  // namespace MarkTime

using MarkTime::frac;
using MarkTime::rise;

// The quarter arc makes one turn in 0.9 s: 0.45 s into a turn it stands at 180 degrees.
View Spinner::body() const {
    auto sz = size;
    auto tr = track;
    return ui::TimelineView(ui::TimelineSchedule::animation(1.0 / 30), [sz, tr](ui::Date d) {
               double t = MarkTime::seconds(d);
               ui::StrokeStyle arc{2, ui::LineCap::round};
               return ui::ZStack({ui::Circle().stroke(tr, ui::StrokeStyle{2, ui::LineCap::butt}),
                                  View(ui::Circle().trim(0, 0.25).stroke(Palette::accent, arc))
                                      .rotationEffect(360 * frac(t, 0.9))
                                      .id("arc")})
                   .frame(sz, sz);
           })
        .accessibilityHidden();
}

View AnimatedDots::body() const {
    return ui::TimelineView(ui::TimelineSchedule::animation(1.0 / 15), [](ui::Date d) {
        double t = MarkTime::seconds(d);
        std::vector<View> dots;
        // Each dot trails the one before by 0.2 s. At phase zero the second has phase 0.833, rise
        // 0.25 and opacity 0.475.
        for (int i = 0; i < 3; ++i)
            dots.push_back(ui::Text(".").opacity(0.3 + 0.7 * rise(frac(t - 0.2 * i, 1.2))).id("dot" + std::to_string(i)));
        return ui::HStack(ui::VerticalAlignment::center, 0.0, dots);
    });
}

View LiveDot::body() const {
    return ui::TimelineView(ui::TimelineSchedule::animation(1.0 / 15), [](ui::Date d) {
        double t = MarkTime::seconds(d);
        // Brightest at the start of a cycle and down to 0.35 half-way, 0.7 s in.
        return View(ui::Circle().fill(Palette::accent))
            .frame(7.0, 7.0)
            .opacity(0.35 + 0.65 * (0.5 + 0.5 * std::cos(2 * M_PI * frac(t, 1.4))));
    });
}

View SkeletonBar::body() const {
    Color base = warm ? Color::srgb(0.965, 0.89, 0.86) : Color::srgb(0.933, 0.941, 0.953);
    Color high = warm ? Color::srgb(0.992, 0.953, 0.933) : Color::srgb(0.969, 0.973, 0.98);
    double f = fraction, h = height;
    return ui::TimelineView(ui::TimelineSchedule::animation(1.0 / 30),
                            [=](ui::Date d) {
                                // The highlight's centre travels from -0.5 to 1.5 of the bar's
                                // width, so it is outside the bar when the cycle jumps back.
                                double p = 2 * frac(MarkTime::seconds(d), 1.4) - 0.5;
                                ui::LinearGradient g{{{base, 0}, {high, 0.5}, {base, 1}}, {p - 0.6, 0.5}, {p + 0.6, 0.5}};
                                return ui::GeometryReader([=](ui::Size s) {
                                    // The radius is half the height up to 6: a height of 8 gives
                                    // 4, a height of 20 gives 6.
                                    return ui::RoundedRectangle(std::min(h / 2, 6.0)).fill(g).frame(f * s.width, h).id("bar");
                                });
                            })
        .frame(std::nullopt, h)
        .accessibilityHidden();
}

View SoundBars::body() const {
    double h = height;
    return ui::TimelineView(ui::TimelineSchedule::animation(1.0 / 30),
                            [h](ui::Date d) {
                                double t = MarkTime::seconds(d);
                                std::vector<View> bars;
                                // The bars move by scale, so their laid-out height stays h while
                                // they shrink to 0.3 of it.
                                for (int i = 0; i < 4; ++i)
                                    bars.push_back(View(ui::Capsule(true).fill(Palette::accent))
                                                       .frame(3.0, h)
                                                       .scaleEffect(1, 0.3 + 0.7 * rise(frac(t - 0.15 * i, 1.1)))
                                                       .id("bar" + std::to_string(i)));
                                return ui::HStack(ui::VerticalAlignment::center, 3.0, bars);
                            })
        .frame(std::nullopt, h)
        .accessibilityHidden();
}

View BlinkingCaret::body() const {
    auto start = ui::useState(ui::BuildContext::current()->now());
    return ui::TimelineView(ui::TimelineSchedule::periodic(*start, 0.5),
                            [](ui::Date d) {
                                // Counts half seconds, and the caret shows on even counts: 0.7 s
                                // gives 1, so it is hidden.
                                auto halves = static_cast<long long>(MarkTime::seconds(d) * 2);
                                return View(ui::Rectangle().fill(Palette::accent)).frame(2.0, 17.0).opacity(halves % 2 == 0 ? 1 : 0);
                            })
        .accessibilityHidden();
}

View CapturableMark::body() const {
    auto since = ui::useState(ui::BuildContext::current()->now());
    bool reduce = ui::environment().reduceMotion;
    double sz = size;
    View mark;
    if (!on) {
        mark = ui::Circle().strokeBorder(off, 1.5);
    } else if (reduce) {
        mark = ui::ZStack({View(ui::Circle().fill(Palette::accent)).opacity(0.25).scaleEffect(1.6).id("halo"),
                           View(ui::Circle().fill(Palette::accent)).id("dot")});
    } else {
        ui::Date from = *since;
        mark = ui::TimelineView(ui::TimelineSchedule::animation(1.0 / 30), [from](ui::Date d) {
            double e = std::chrono::duration<double>(d - from).count();
            double b = rise(frac(e, 2.4));
            // The intro ring runs once over 0.7 s: at 0.35 s it has scale 1.8 and opacity 0.35,
            // and from 0.7 s on it is left out.
            double i = std::min(e / 0.7, 1.0);
            return ui::ZStack({View(ui::Circle().fill(Palette::accent)).scaleEffect(1 + 0.9 * b).opacity(0.5 * (1 - b)).id("halo"),
                               i < 1 ? View(ui::Circle().stroke(Palette::accent, 1.5)).scaleEffect(1 + 1.6 * i).opacity(0.7 * (1 - i)).id("ring")
                                     : View(),
                               View(ui::Circle().fill(Palette::accent)).id("dot")});
        });
    }
    // Switching on sets the start time anew, which replays the ring and begins the halo at its
    // smallest.
    return mark.frame(sz, sz).onChange<bool>(on, [since](const bool&, const bool& now) {
        if (now) since.set(ui::Host::currentDate());
    });
}

// Inactive content is returned as it is. Active content starts clear and 4 points low, and its
// first appearance flips the state inside a 0.6 s animation.
View FadeIn::body() const {
    if (!active) return content;
    auto shown = ui::useState(false);
    return content.opacity(*shown ? 1 : 0).offset(0, *shown ? 0 : 4).onAppear([shown] {
        ui::withAnimation(ui::Animation::easeOut(0.6), [shown] { shown.set(true); });
    });
}

}  // namespace ondrel
