/*
 * Runs a floating subtitle bar: it owns the panel, decides when the bar is open, folded to a pill,
 * dimmed or hidden, and keeps its placement for each screen. Content setters update published
 * fields of the view, then unfold the bar or lay it out again as needed. While the bar is shown, a
 * 50 ms poll of the pointer drives peeking, dimming, interaction and automatic folding. Mouse
 * presses come through an event monitor to the view, and drags change origin, width and font size
 * together. Delayed callbacks hold a weak reference to alive_ and do nothing once the controller
 * is gone.
 */
#include "app/live/overlay_controller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/storage/defaults.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using platform::storage::Defaults;
using platform::text::localized;

namespace {

constexpr const char* kLastScreen = "overlay.lastScreen";
constexpr const char* kHintShown = "overlay.hintShown";

// Needs a positive area, so rectangles that just touch along an edge do not count.
bool intersects(const ui::Rect& a, const ui::Rect& b) {
    ui::Rect i = a.intersection(b);
    return i.width > 0 && i.height > 0;
}
const char* flag(bool b) { return b ? "true" : "false"; }

// A stored placement: exactly 4 finite numbers with a positive width and font size.
std::optional<std::array<double, 4>> placementOf(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_array() || value->size() != 4) return std::nullopt;
    std::array<double, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        const auto& v = (*value)[i];
        if (!v.is_number()) return std::nullopt;
        out[i] = v.get<double>();
        if (!std::isfinite(out[i])) return std::nullopt;
    }
    // The first two numbers, x and y, may be zero or negative; width and font size may not.
    if (out[2] <= 0 || out[3] <= 0) return std::nullopt;
    return out;
}

// Whether the translation needs a second line at this font size and width. A growing subtitle asks at
// every frame: a text that only grew at the end of one that already wrapped wraps too, unmeasured.
int translationLines(const std::string& translation, double fontSize, double width) {
    struct Wrapped {
        std::string text;
        double fontSize = 0;
        double width = 0;
    };
    thread_local std::optional<Wrapped> wrapped;
    // A hit needs the same font size and width and a text that begins with the remembered one.
    // Single-line results are not remembered, since more words can still make them wrap.
    if (wrapped && wrapped->fontSize == fontSize && wrapped->width == width && translation.starts_with(wrapped->text)) return 2;
    const ui::Font font = OverlayView::translationFont(fontSize);
    const double height = std::ceil(OverlayView::measuredHeight(translation, OverlayView::lineStyle(font), width));
    // The factor leaves room for small differences in measuring: with a line height of 30, a text
    // up to 39 high counts as one line and one of 60 as two.
    const int lines = height > OverlayView::lineHeight(font) * 1.3 ? 2 : 1;
    // Only a valid text is kept: its bytes stay the start of any longer text as it is drawn.
    if (lines == 2 && platform::text::isValidUtf8(translation)) wrapped = Wrapped{translation, fontSize, width};
    return lines;
}

// The bar as a view of its own under the panel's root: a new word builds it again alone, and only what it
// draws differently is drawn again, not the whole panel.
struct OverlayBody {
    const OverlayView* view;
    ui::View body() const { return view->body(); }
};

}  // namespace

// The panel starts out letting clicks through and takes them only after the pointer has rested on
// the bar. The view gets its controller and bounds before events can reach it through the monitor.
OverlayController::OverlayController() {
    ui::WindowOptions o;
    o.size = {900, 160};
    o.titled = o.closable = o.miniaturizable = o.resizable = false;
    o.panel = true;
    o.nonActivating = true;
    o.level = ui::WindowLevel::screenSaver;
    o.canJoinAllSpaces = true;
    o.fullScreenAuxiliary = true;
    o.transparent = true;
    o.hasShadow = false;
    o.ignoresMouseEvents = true;
    o.hidesOnDeactivate = false;
    o.acceptsFirstMouse = true;
    panel = std::make_unique<ui::Window>([this] { return ui::ZStack({ui::View(OverlayBody{&view})}); }, o);
    view.controller = this;
    view.bounds.set(o.size);
    lastContentAt_ = now();
    // The panel's presses reach the view's handlers as they come, with their click count and modifiers.
    using T = ui::Event::Type;
    monitor_ = ui::EventMonitor::addLocal(
        ui::maskOf(T::leftMouseDown) | ui::maskOf(T::leftMouseDragged) | ui::maskOf(T::leftMouseUp) | ui::maskOf(T::rightMouseDown),
        [this, alive = std::weak_ptr<bool>(alive_)](const ui::Event& e) -> std::optional<ui::Event> {
            // Events of other windows, and any that come while clicks pass through, go on
            // unchanged. Those handled below return nothing, which ends their delivery.
            if (alive.expired() || e.window != panel.get() || panel->options().ignoresMouseEvents) return e;
            switch (e.type) {
                case T::leftMouseDown: view.mouseDown(e); break;
                case T::leftMouseDragged: view.mouseDragged(e); break;
                case T::leftMouseUp: view.mouseUp(e); break;
                case T::rightMouseDown: view.rightMouseDown(e); break;
                default: return e;
            }
            return std::nullopt;
        });
}

// Removes the monitor, whose handler uses this object, and pops the cursor if a drag is still
// under way. The view's back pointer is cleared last.
OverlayController::~OverlayController() {
    ui::EventMonitor::remove(monitor_);
    if (view.dragMode.peek()) ui::Cursor::pop();
    view.controller = nullptr;
}

platform::runtime::MonoTime OverlayController::now() const { return platform::runtime::RunLoop::main().now(); }

std::optional<ui::Point> OverlayController::pointer() const { return ui::pointerLocation(); }

// Leaves the window alone when it is already in the asked state.
void OverlayController::setClickThrough(bool on) {
    if (panel->options().ignoresMouseEvents != on) panel->setIgnoresMouseEvents(on);
}

// ---- Showing and content ----

void OverlayController::show() {
    // Placement comes first, because layout sizes the panel from the origin, width and font size
    // set here.
    restore();
    isShown_ = true;
    manualHidden_ = false;
    // In automatic mode the bar starts folded as a pill, otherwise open.
    setExpanded(!mode().automatic, false);
    layout();
    panel->setAlpha(1);
    panel->show();
    hoverTimer_ = platform::runtime::Timer::every(50ms, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) pollHover();
    });
}

// Also drops the hover and lets clicks through again, so the next show does not start out
// interactive.
void OverlayController::hide() {
    isShown_ = false;
    hoverTimer_.cancel();
    view.hover.set(false);
    setClickThrough(true);
    panel->orderOut();
}

// The quiet time restarts even when the bar stays closed. A bar the user has hidden by hand is not
// opened by new content.
void OverlayController::unfoldForNewContent() {
    lastContentAt_ = now();
    if (isShown_ && !manualHidden_ && !expanded_) setExpanded(true, true);
}

// Puts both lines into the view, touching just the bytes after the kept prefix. Each kept count
// must not exceed the length of its new text, or the append throws.
void OverlayController::setSubtitle(const std::string& source, const std::string& translation, Kept kept) {
    // As setIfChanged, past the bytes known to be shown already.
    auto update = [](platform::runtime::Published<std::string>& line, const std::string& text, std::size_t kept) {
        const auto& shown = line.peek();
        kept = std::min(kept, shown.size());
        // Texts of equal length are compared past the kept bytes; a different length already means
        // a change.
        if (shown.size() == text.size() && std::equal(shown.begin() + long(kept), shown.end(), text.begin() + long(kept)))
            return false;
        // With "hello wor" shown, "hello world" coming and 6 bytes kept, the line is cut to "hello
        // " and "world" is appended.
        line.modify([&](std::string& value) {
            value.resize(kept);
            value.append(text, kept);
        });
        return true;
    };
    const bool sourceChanged = update(view.source, source, kept.source);
    // The translation's update stands first in the condition, because the other order would skip
    // it whenever the source had changed.
    const bool changed = update(view.translation, translation, kept.translation) || sourceChanged;
    // Sizes are relative to a font of 28, so the text width is 948 for a bar of 1000 at 28, and
    // 922 at 42.
    const double t = fontSize_ / 28;
    const int lines = translationLines(translation, fontSize_, width_ - 52 * t);
    // A running drag keeps the bar's height.
    if (lines != view.transLines.peek() && !view.dragMode.peek()) {
        view.transLines.set(lines);
        layout();
    }
    // Clearing both lines is a change too, but it gives no reason to open the bar.
    if (changed && (!source.empty() || !translation.empty())) unfoldForNewContent();
}

void OverlayController::setStatus(const std::string& text) {
    // A status never replaces live subtitles.
    const bool empty = view.source.peek().empty() && view.translation.peek().empty();
    if (!empty && !view.isStatus.peek()) return;
    // A status is shown in the translation line, with the source line left blank.
    view.source.setIfChanged("");
    view.translation.setIfChanged(text);
    view.isStatus.setIfChanged(true);
}

// setStatus may have refused the text because subtitles are showing; then the bar is not unfolded
// for it.
void OverlayController::notice(const std::string& text) {
    setStatus(text);
    if (view.isStatus.peek()) unfoldForNewContent();
}

// Does nothing unless a status is showing, so live subtitles are not wiped.
void OverlayController::clearStatus() {
    if (!view.isStatus.peek()) return;
    view.translation.setIfChanged("");
    view.isStatus.set(false);
}

// Lays out after removing an alert as well as after setting one, so the panel follows the bar's
// height both ways.
void OverlayController::setAlert(std::optional<std::string> text) {
    if (text == view.alert.peek()) return;
    const bool present = text.has_value();
    view.alert.set(std::move(text));
    if (present) unfoldForNewContent();
    layout();
}

void OverlayController::setSpeaking(std::optional<Speaking> speaking) {
    // Cancelled before anything else, so that the timer of an earlier idle phase cannot clear the
    // newer state.
    speakClearWork_.cancel();
    if (speaking) {
        unfoldForNewContent();
        if (speaking->phase == SpeakPhase::idle) {
            view.speaking.set(std::move(speaking));
            // An idle result stays readable for 4 s, then it is taken away and the panel is laid
            // out without it.
            speakClearWork_ = platform::runtime::Timer::after(4s, [this, alive = std::weak_ptr<bool>(alive_)] {
                if (alive.expired()) return;
                view.speaking.set(std::nullopt);
                layout();
            });
            layout();
            return;
        }
    }
    view.speaking.set(std::move(speaking));
    layout();
}

void OverlayController::setMicOn(bool on) { view.micOn.setIfChanged(on); }

// Leaving automatic mode opens the bar. Entering it changes nothing here; the poll folds the bar
// once it has been quiet long enough.
void OverlayController::modeChanged() {
    if (!mode().automatic) unfoldForNewContent();
}

// Opens a folded or hidden bar and hides an open one. Hiding fades the panel to clear but leaves
// isShown_ set, so the same call can bring it back.
void OverlayController::toggleManual() {
    if (!isShown_) return;
    if (manualHidden_ || !expanded_) {
        manualHidden_ = false;
        lastContentAt_ = now();
        setExpanded(true, true);
        return;
    }
    manualHidden_ = true;
    view.hover.set(false);
    setClickThrough(true);
    panel->animateAlpha(0, 0.2);
}

// The panel is 10 points larger than the bar on each side: a bar of 1000 by 100 gets 1020 by 120.
// A hint adds its height at the top, because the origin is the lower edge.
void OverlayController::layout() {
    view.fontSize.setIfChanged(fontSize_);
    const double h = view.barHeight(fontSize_);
    const double hintHeight = view.hint.peek() ? view.alertHeight(view.fontSize.peek()) + 8 : 0;
    const Rect frame{origin_.x - 10, origin_.y - 10, width_ + 20, h + 20 + hintHeight};
    panel->setFrame(frame);
    view.bounds.setIfChanged(frame.size());
}

// ---- Folding, dimming and the hint ----

void OverlayController::setExpanded(bool expanded, bool animated) {
    // Set before any fade begins, so callbacks can tell whether the bar was opened again in the
    // meantime.
    expanded_ = expanded;
    if (!expanded) {
        if (onCollapsed) onCollapsed();
        dimmed_ = false;
        stillFor_ = 0;
        view.hover.set(false);
        setClickThrough(true);
        if (animated) {
            // The bar fades out, then the pill fades in where it was.
            panel->animateAlpha(0, 0.35, [this, alive = std::weak_ptr<bool>(alive_)] {
                // If the bar was opened during the 0.35 s fade, it must not turn into the pill
                // now.
                if (alive.expired() || expanded_) return;
                view.collapsed.set(true);
                panel->animateAlpha(1, 0.2);
            });
            return;
        }
    } else {
        showHintOnce();
        if (animated) {
            // Changes to the full bar while the panel is clear, so the pill is not seen jumping to
            // the larger shape.
            view.collapsed.set(false);
            panel->setAlpha(0);
            panel->animateAlpha(1, 0.2);
            return;
        }
    }
    view.collapsed.setIfChanged(!expanded_);
    // A bar hidden by hand stays clear even when its folded state changes.
    panel->setAlpha(manualHidden_ ? 0 : 1);
}

// Dimming is quicker than coming back, 0.12 s against 0.25 s.
void OverlayController::setDimmed(bool on) {
    dimmed_ = on;
    panel->animateAlpha(on ? 0.15 : 1, on ? 0.12 : 0.25);
}

void OverlayController::showHintOnce() {
    Defaults& d = Defaults::standard();
    if (d.boolean(kHintShown).value_or(false)) return;
    // Stored before the hint appears, so it is not shown a second time even if it is cut short.
    d.setBool(kHintShown, true);
    view.hint.set(localized("指针停住可拖动 · 右键更多选项"));
    layout();
    hintWork_ = platform::runtime::Timer::after(8s, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) removeHint();
    });
}

// Called by the timer, at the end of a drag and when the menu opens, so it has to accept a hint
// that is already gone.
void OverlayController::removeHint() {
    if (!view.hint.peek()) return;
    view.hint.set(std::nullopt);
    layout();
}

// ---- The hover poll ----

void OverlayController::pollHover() {
    // Paused during a drag or an open menu, when the pointer may leave the bar without ending the
    // hover.
    if (!isShown_ || manualHidden_ || menuOpen_ || view.dragMode.peek()) return;
    const auto p = pointer();
    if (!p) return;
    const double moved = std::hypot(p->x - lastMouse_.x, p->y - lastMouse_.y);
    lastMouse_ = *p;
    // A 68 by 30 area around the middle of the bar's lower edge: with the origin at x 100 and a
    // width of 1000 it runs from 566 to 634.
    const Rect pill{origin_.x + width_ * 0.5 - 34, origin_.y - 4, 68, 30};
    if (!expanded_) {
        // Touching the pill opens the bar as a peek, which lasts while the pointer is on the bar
        // or the pill.
        if (pill.contains(*p)) {
            peeking_ = true;
            setExpanded(true, true);
        }
        return;
    }
    // The 4 extra points keep a pointer right at the edge from counting as outside.
    const bool inside = grown(barFrame(), 4).contains(*p);
    if (view.hover.peek()) {
        if (!inside) {
            view.hover.set(false);
            setClickThrough(true);
            stillFor_ = 0;
        }
    } else if (inside && !peeking_) {
        // Crossing the bar fades it so the window beneath can be read and clicked; resting makes it
        // interactive.
        if (!dimmed_) setDimmed(true);
        if (moved > 2) {
            stillFor_ = 0;
        } else {
            // One poll adds its own 50 ms, so about twelve in a row with no more than 2 points of
            // movement reach 0.6 s. Then the bar brightens and takes clicks.
            stillFor_ += 0.05;
            if (stillFor_ >= 0.6) {
                if (dimmed_) setDimmed(false);
                view.hover.set(true);
                setClickThrough(false);
            }
        }
    } else {
        stillFor_ = 0;
        if (dimmed_) setDimmed(false);
    }
    // During a peek the bar neither dims nor becomes interactive. Leaving it folds the bar in
    // automatic mode and leaves it open otherwise.
    if (peeking_) {
        if (inside || pill.contains(*p)) return;
        peeking_ = false;
        if (mode().automatic) setExpanded(false, true);
        return;
    }
    const Mode m = mode();
    const double quiet = std::chrono::duration<double>(now() - lastContentAt_).count();
    // Folds after more than hideAfter seconds without content, but not while the pointer is at
    // work on the bar or something is being spoken.
    if (m.automatic && !view.hover.peek() && !dimmed_ && !view.speaking.peek() && quiet > m.hideAfter)
        setExpanded(false, true);
}

// ---- Diagnostics ----

OverlayController::Rect OverlayController::barFrame() const {
    return {origin_.x, origin_.y, width_, view.barHeight(fontSize_)};
}

// Takes the values as given, without clamping them to the screens, and stores them at once.
void OverlayController::place(double x, double y, double width, double fontSize) {
    origin_ = {x, y};
    width_ = width;
    fontSize_ = fontSize;
    layout();
    save();
}

std::string OverlayController::stateDescription() const {
    using platform::text::cFormat;
    const Point m = pointer().value_or(Point{});
    const Rect b = barFrame();
    // Rounds outwards to whole points: an x from 10.4 to 110.2 is printed as 10 with a width of
    // 101.
    const double x0 = std::floor(b.minX()), y0 = std::floor(b.minY());
    const double x1 = std::ceil(b.maxX()), y1 = std::ceil(b.maxY());
    return cFormat("shown=%s expanded=%s manualHidden=%s dimmed=%s editing=%s peek=%s alpha=%.2f clickThrough=%s "
                   "mouse=%d,%d bar=(%.0f, %.0f, %.0f, %.0f)",
                   flag(isShown_), flag(expanded_), flag(manualHidden_), flag(dimmed_), flag(view.hover.peek()),
                   flag(peeking_), panel->alpha(), flag(panel->options().ignoresMouseEvents), int(m.x), int(m.y), x0, y0,
                   x1 - x0, y1 - y0);
}

// ---- Placement ----

std::string OverlayController::key(const ui::Screen& screen) { return "overlay." + std::to_string(screen.number); }

// The bar belongs to the screen that holds a point at its middle, 10 above its lower edge. If no
// screen holds it, the main one is used, then the first, and with no screens the result is empty.
std::optional<ui::Screen> OverlayController::currentScreen() const {
    const auto all = ui::screens();
    const Point probe{origin_.x + width_ / 2, origin_.y + 10};
    for (const auto& s : all)
        if (s.frame.contains(probe)) return s;
    if (auto main = ui::mainScreen()) return main;
    if (!all.empty()) return all.front();
    return std::nullopt;
}

namespace {
Rect screensUnion() {
    Rect u{};
    bool first = true;
    for (const auto& s : ui::screens()) {
        // The first frame replaces the zero rectangle; joining with it would stretch the union to
        // the point (0, 0).
        u = first ? s.frame : u.unionWith(s.frame);
        first = false;
    }
    return u;
}
}  // namespace

void OverlayController::defaultPlacement(const ui::Screen& screen) {
    const Rect v = screen.visibleFrame;
    // Leaves 80 points on each side up to a width of 1000: a visible width of 1440 gives 1000, and
    // 1024 gives 864.
    width_ = std::min(v.width - 160, 1000.0);
    fontSize_ = 28;
    origin_ = {v.midX() - width_ / 2, v.minY() + 56};
}

// Picks the screen last saved to, then the one under the pointer, then the main one, then the
// first. With no screen at all the current placement stays.
void OverlayController::restore() {
    const auto all = ui::screens();
    std::optional<ui::Screen> screen;
    Defaults& d = Defaults::standard();
    if (auto last = d.string(kLastScreen))
        for (const auto& s : all)
            if (key(s) == *last) {
                screen = s;
                break;
            }
    if (!screen)
        if (auto p = pointer())
            for (const auto& s : all)
                if (s.frame.contains(*p)) {
                    screen = s;
                    break;
                }
    if (!screen) screen = ui::mainScreen();
    if (!screen && !all.empty()) screen = all.front();
    if (!screen) return;
    screenKey_ = key(*screen);
    auto stored = placementOf(d.jsonValue(screenKey_));
    // A strip 40 high is enough to test that the stored bar still meets the screen. If it does
    // not, the default placement is used.
    if (stored && intersects(screen->frame, {(*stored)[0], (*stored)[1], (*stored)[2], 40})) {
        origin_ = {(*stored)[0], (*stored)[1]};
        width_ = (*stored)[2];
        fontSize_ = (*stored)[3];
        fitRestored(*screen);
        return;
    }
    defaultPlacement(*screen);
}

// A placement saved on a larger screen, or before the screens were rearranged, comes back as a drag could
// have left it there: no wider than a resize makes it (the text scaled with it), and clamped as a move is.
void OverlayController::fitRestored(const ui::Screen& screen) {
    const double widest = std::max(std::min(screen.frame.width - 16, 1800.0), 420.0);
    if (width_ > widest) {
        // Worked out before the width is replaced, since it needs the old one. A bar of 1800 at 42
        // on a screen 1280 wide becomes 1264 at 29.
        fontSize_ = std::min(std::max(std::round(widest * fontSize_ / width_), 18.0), 48.0);
        width_ = widest;
    }
    clampToScreens();
}

void OverlayController::clampToScreens() {
    const Rect u = screensUnion();
    // Keeps at least 120 points of the bar reachable at the sides: with screens from 0 to 1920 and
    // a width of 1000, x may run from -876 to 1800.
    origin_.x = std::max(std::min(origin_.x, u.maxX() - 120), u.minX() + 124 - width_);
    origin_.y = std::max(std::min(origin_.y, u.maxY() - view.barHeight(fontSize_) - 4), u.minY() + 4);
}

void OverlayController::resetPosition() {
    if (auto screen = currentScreen()) defaultPlacement(*screen);
    layout();
    save();
}

void OverlayController::save() {
    if (auto screen = currentScreen()) screenKey_ = key(*screen);
    // With no screen now or before there is no key to store under. If the screens have merely
    // gone, the last key is used again.
    if (screenKey_.empty()) return;
    Defaults& d = Defaults::standard();
    // The order x, y, width, font size is the one restore reads back.
    d.setJsonValue(screenKey_, nlohmann::json::array({origin_.x, origin_.y, width_, fontSize_}));
    d.setString(kLastScreen, screenKey_);
}

// ---- Dragging ----

void OverlayController::beginDrag() {
    // Each drag step is worked out from these starting values, so rounding, snapping and clamping
    // do not build up from step to step.
    dragStartMouse_ = pointer().value_or(Point{});
    dragStartOrigin_ = origin_;
    dragStartWidth_ = width_;
    dragStartFont_ = fontSize_;
    snapped_ = false;
}

void OverlayController::drag(bool scale) {
    // Without a pointer position the drag counts as not having moved.
    const Point p = pointer().value_or(dragStartMouse_);
    const double dx = p.x - dragStartMouse_.x, dy = p.y - dragStartMouse_.y;
    const auto screen = currentScreen();
    if (!screen) return;
    if (scale) {
        // The top edge stays; the text grows with the width. Vertical motion is ignored.
        width_ = std::max(std::min(dragStartWidth_ + dx, std::min(screen->frame.width - 16, 1800.0)), 420.0);
        // Scales from the starting ratio to a whole size between 18 and 48: 1000 at 28 dragged out
        // to 1200 gives 33.6, so 34.
        fontSize_ = std::min(std::max(std::round(width_ * dragStartFont_ / dragStartWidth_), 18.0), 48.0);
        // The origin is the lower edge, so it moves by the change in height to hold the upper one
        // still.
        origin_ = {dragStartOrigin_.x, dragStartOrigin_.y + view.barHeight(dragStartFont_) - view.barHeight(fontSize_)};
    } else {
        Point c{dragStartOrigin_.x + dx, dragStartOrigin_.y + dy};
        const Rect v = screen->visibleFrame;
        // Within 18 points of the visible centre the bar is pulled exactly onto it. The vertical
        // position stays free.
        if (std::abs(c.x + width_ / 2 - v.midX()) < 18) {
            c.x = v.midX() - width_ / 2;
            // One tick per approach, not one per pointer event.
            if (!snapped_) ++haptics_;
            snapped_ = true;
        } else {
            snapped_ = false;
        }
        origin_ = c;
    }
    // Runs after the snap, so the limits win if the two disagree.
    clampToScreens();
    view.snapped.setIfChanged(snapped_ && !scale);
    layout();
}

// The placement is stored here, once for each drag, not at every step.
void OverlayController::endDrag() {
    removeHint();
    view.snapped.setIfChanged(false);
    save();
}

// ---- Context menu ----

std::vector<ui::MenuItem> OverlayController::menuItems() {
    using ui::MenuItem;
    auto weak = std::weak_ptr<bool>(alive_);
    // Wraps an item's action so that it does nothing if the controller is gone when the item is
    // chosen.
    auto run = [this, weak](auto fn) {
        return [this, weak, fn] {
            if (!weak.expired()) fn(*this);
        };
    };
    const bool automatic = mode().automatic;
    std::vector<MenuItem> items{
        MenuItem::button(localized("关闭字幕条"), run([](OverlayController& c) { if (c.onClose) c.onClose(); })),
        MenuItem::separator(),
        MenuItem::header(localized("显示")),
        MenuItem::button(localized("有人说话时"), run([](OverlayController& c) { if (c.onSetAuto) c.onSetAuto(true); })).check(automatic),
        MenuItem::button(localized("始终显示"), run([](OverlayController& c) { if (c.onSetAuto) c.onSetAuto(false); })).check(!automatic),
        MenuItem::separator(),
    };
    // The microphone item exists only when a handler is set, and its title names what a click will
    // do.
    if (onMic)
        items.push_back(MenuItem::button(localized(view.micOn.peek() ? "关闭麦克风" : "打开麦克风"),
                                         run([](OverlayController& c) { if (c.onMic) c.onMic(); })));
    items.push_back(MenuItem::button(localized("重设位置"), run([](OverlayController& c) { c.resetPosition(); })));
    items.push_back(MenuItem::button(localized("显示设置…"), run([](OverlayController& c) { if (c.onSettings) c.onSettings(); })));
    return items;
}

void OverlayController::popUpMenu(const ui::Event& event) {
    removeHint();
    // Stops the poll, which would otherwise end the hover as the pointer moves from the bar onto
    // the menu.
    menuOpen_ = true;
    // Menus return at once here: the rest runs when the menu closed, after a chosen item's action.
    panel->host().showMenu(menuItems(), {event.location.x, event.location.y, 1, 1}, [this, weak = std::weak_ptr<bool>(alive_)] {
        platform::runtime::RunLoop::main().post([this, weak] {
            if (weak.expired()) return;
            menuOpen_ = false;
            // The poll was not watching while the menu was open, so the pointer is checked now and
            // the hover is ended if it is no longer on the bar.
            const auto p = pointer();
            if (!p || !grown(barFrame(), 4).contains(*p)) {
                view.hover.set(false);
                setClickThrough(true);
            }
        });
    });
}

}  // namespace ondrel
