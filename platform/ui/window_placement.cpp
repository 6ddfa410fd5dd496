// Where a window stands and how it goes: saved frames, animated frames, its screen, key and front
// ordering without activation, closing and minimising as the title bar does.
#include <algorithm>
#include <sstream>

#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/text/c_format.h"
#include "platform/ui/window.h"

namespace ondrel::platform::ui {

namespace {

// Frames already stored are found through this prefix, so changing it loses them.
std::string frameKey(const std::string& name) { return "window.frame." + name; }

// How long an animated frame change takes.
constexpr double kFrameAnimationSeconds = 0.2;

}  // namespace

// An empty name, a missing entry and text that does not start with four numbers give nullopt
// alike: "1 2 three" fails at the third number.
std::optional<Rect> Window::savedFrame(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto saved = storage::Defaults::standard().string(frameKey(name));
    if (!saved) return std::nullopt;
    std::istringstream in(*saved);
    // Pins the decimal point to a dot, whatever the global locale is.
    in.imbue(std::locale::classic());
    Rect r;
    if (!(in >> r.x >> r.y >> r.width >> r.height)) return std::nullopt;
    return r;
}

void Window::saveFrame() {
    if (options_.frameAutosaveName.empty()) return;
    storage::Defaults::standard().setString(frameKey(options_.frameAutosaveName),
                                            platform::text::cFormat("%g %g %g %g", frame_.x, frame_.y, frame_.width, frame_.height));
}

// What was saved under the former name stays there. With an empty name saveFrame returns at once
// and writes nothing.
void Window::setFrameAutosaveName(std::string name) {
    options_.frameAutosaveName = std::move(name);
    saveFrame();
}

bool Window::setFrameUsingName(const std::string& name) {
    auto saved = savedFrame(name);
    if (!saved) return false;
    setFrame(*saved);
    return true;
}

void Window::setFrame(Rect f, bool animate) {
    if (!animate) return setFrame(f);
    // Cancelled before the comparison, so asking for the present frame halts a running animation
    // where it stands.
    frameTimer_.cancel();
    const Rect from = frame_;
    if (from == f) return;
    auto& loop = runtime::RunLoop::main();
    const auto start = loop.now();
    const Animation curve = Animation::easeInOut(kFrameAnimationSeconds);
    frameTimer_ = runtime::Timer::every(std::chrono::microseconds(16667), [this, from, f, start, curve, &loop] {
        bool finished = false;
        // Progress follows the time elapsed, not the number of ticks, so a late tick jumps ahead
        // instead of lengthening the animation.
        const double p = curve.progress(std::chrono::duration<double>(loop.now() - start).count(), &finished);
        auto mix = [p](double a, double b) { return a + (b - a) * p; };
        if (finished) frameTimer_.cancel();
        // The last step takes f itself, which leaves no rounding of the interpolation in the final
        // frame.
        applyFrame(finished ? f
                            : Rect{mix(from.x, f.x), mix(from.y, f.y), mix(from.width, f.width), mix(from.height, f.height)});
    });
}

std::optional<Screen> Window::screen() const {
    std::optional<Screen> best;
    double bestArea = 0;
    for (const Screen& s : screens()) {
        const Rect i = frame_.intersection(s.frame);
        const double area = i.width * i.height;
        // The strict comparison from zero gives none for a window overlapping no screen, and the
        // earlier screen on a tie.
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    return best;
}

void Window::performClose() {
    if (options_.closable) close();
}

void Window::miniaturize() {
    // The hook comes before the visibility check, so it runs for a hidden window too and leaves
    // the flags below alone.
    if (onMiniaturize) return onMiniaturize();
    if (!visible_) return;
    miniaturized_ = true;
    visible_ = false;
    key_ = false;
    Backend::current().windowChanged(*this);
}

}  // namespace ondrel::platform::ui
