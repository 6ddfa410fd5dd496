/*
 * Draws the marks that move while the app is active: rings that grow and fade behind the logo, a
 * dot with a halo, and bars that follow the audio level. The first two start their animation by
 * flipping a state when they appear, and stay still under reduced motion. The meter runs on timers
 * instead: one samples the level, another publishes the new bars at the next ambient step, and
 * changing that state redraws them.
 */
#include "app/live/breathing.h"

#include <cmath>
#include <memory>

#include "app/live/brand.h"
#include "app/live/palette.h"
#include "platform/runtime/timer.h"
#include "platform/ui/host.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

namespace {
struct Ring {
    double size;
    double delay;
    View body() const {
        auto out = ui::useState(false);
        double d = delay;
        return View(ui::Circle().fill(Palette::accent))
            .frame(size, size)
            .scaleEffect(*out ? 1.7 : 1.0)
            .opacity(*out ? 0 : 0.55)
            .onAppear([out, d] {
                // The first draw is at full opacity and normal size; the flip then animates to 1.7
                // times the size and to nothing. The closures capture copies, not the Ring, which
                // is only a temporary.
                ui::withAnimation(ui::Animation::easeOut(2.2).repeatingForever(false).delayed(d), [out] { out.set(true); });
            });
    }
};
}  // namespace

View BreathingMark::body() const {
    bool reduce = ui::environment().reduceMotion;
    // The second ring starts 1.1 s later, half of the 2.2 s run, so one ring is midway when the
    // other begins.
    View rings = reduce ? View()
                        : ui::ZStack({View(Ring{size, 0}).id("ring0"), View(Ring{size, 1.1}).id("ring1")});
    return ui::ZStack({rings, View(BrandMark{size, true})}).accessibilityHidden();
}

View BreathingDot::body() const {
    bool reduce = ui::environment().reduceMotion;
    auto out = ui::useState(false);
    View halo = reduce ? View()
                       : View(ui::Circle().fill(Palette::accent))
                             .frame(size, size)
                             .scaleEffect(*out ? 2.6 : 1.0)
                             .opacity(*out ? 0 : 0.6)
                             .id("halo");
    return ui::ZStack({halo, View(ui::Circle().fill(Palette::accent)).frame(size, size).id("dot")})
        .onAppear([out, reduce] {
            // There is no halo to animate in this case.
            if (reduce) return;
            ui::withAnimation(ui::Animation::easeOut(2.0).repeatingForever(false), [out] { out.set(true); });
        })
        .accessibilityHidden();
}

double LevelMeter::map(double peak) {
    // The floor keeps log10 away from zero; silence becomes −120 dB, which the clamp turns into 0.
    // A peak of 0.1 is −20 dB and gives 0.5.
    double db = 20 * std::log10(std::max(peak, 0.000001));
    return std::clamp((db + 40) / 40, 0.0, 1.0);
}

View LevelMeter::body() const {
    auto levels = ui::useState(std::vector<double>());
    struct Clock {
        platform::runtime::Timer sample, show;
    };
    auto clock = ui::useState(std::shared_ptr<Clock>());
    // Only the first call gets here; later ones find the stored clock and start no second timer.
    if (!*clock) {
        // The timers live in the view's state: they stop when the meter leaves the tree.
        auto src = model;
        int n = bars;
        auto own = std::make_shared<Clock>();
        // The clock owns the timer and the timer owns this closure, so a strong pointer would be a
        // cycle that keeps the timers alive for good.
        std::weak_ptr<Clock> alive = own;
        own->sample = platform::runtime::Timer::every(std::chrono::milliseconds(80), [src, n, levels, alive] {
            auto c = alive.lock();
            // While nothing runs, the bars keep their last levels.
            if (!c || !src.running || !src.running()) return;
            auto next = *levels;
            next.push_back(map(src.takeLevel ? src.takeLevel() : 0));
            while (int(next.size()) > n) next.erase(next.begin());
            // The same bars again (silence, a steady level) draw nothing new.
            if (next == *levels) return;
            // The bars move on the ambient marks' steps: shown from the next one, they are drawn in the
            // frame the breathing marks draw in, not in one of their own.
            const ui::Date now = ui::Host::currentDate();
            c->show = platform::runtime::Timer::after(ui::nextAmbientStep(now) - now, [levels, next] { levels.set(next); });
        });
        clock.setQuietly(own);
    }
    std::vector<View> bs;
    for (int i = 0; i < bars; ++i) {
        // Bars without a sample yet count as 0. At height 15 a level of 0.5 draws 7.5, and silence
        // still draws the minimum of 3.
        double v = i < int(levels->size()) ? (*levels)[size_t(i)] : 0;
        bs.push_back(View(ui::Capsule().fill(color)).frame(2.5, std::max(v * height, 3.0)).id("bar" + std::to_string(i)));
    }
    return ui::HStack(ui::VerticalAlignment::center, 2.0, bs)
        .frame(std::nullopt, height)
        .animation(ui::Animation::easeOut(0.08).ambiently(), *levels)
        .accessibilityHidden();
}

}  // namespace ondrel
