#include "app/live/overlay_view.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "app/live/overlay_controller.h"
#include "platform/text/localization.h"
#include "platform/text/tokenizer.h"
#include "platform/text/unicode.h"
#include "platform/ui/names.h"
#include "platform/ui/symbols.h"

namespace ondrel {

using namespace platform::ui::names;

namespace {

// Places each child at its rectangle (the kit's top-down coordinates) inside a box of a fixed size.
class Placements final : public ui::Layout {
public:
    Placements(ui::Size size, std::vector<ui::Rect> rects) : size_(size), rects_(std::move(rects)) {}
    ui::Size sizeThatFits(ui::Proposal, std::vector<ui::LayoutSubview>&) const override { return size_; }
    void placeSubviews(ui::Rect bounds, ui::Proposal, std::vector<ui::LayoutSubview>& subviews) const override {
        for (size_t i = 0; i < subviews.size() && i < rects_.size(); ++i)
            subviews[i].place({bounds.x + rects_[i].x, bounds.y + rects_[i].y}, ui::Proposal::of(rects_[i].size()));
    }

private:
    ui::Size size_;
    std::vector<ui::Rect> rects_;
};

// The pieces of one picture, each at its rectangle in the view's bottom-left coordinates.
class Picture {
public:
    explicit Picture(ui::Size size) : size_(size) {}
    void add(ui::Rect r, View v) {
        rects_.push_back({r.x, size_.height - r.y - r.height, r.width, r.height});
        views_.push_back(std::move(v).frame(r.width, r.height));
    }
    View view() && {
        return ui::CustomLayout(std::make_shared<Placements>(size_, std::move(rects_)), std::move(views_), "OverlayPicture");
    }

private:
    ui::Size size_;
    std::vector<ui::Rect> rects_;
    std::vector<View> views_;
};


std::string validUtf8(const std::string& s) {
    namespace tx = platform::text;
    return tx::isValidUtf8(s) ? s : tx::fromCodepoints(tx::toCodepoints(s));
}

ui::Size measuredLine(const std::string& text, const Font& font) {
    ui::TextStyle style;
    style.font = font;
    style.lineLimit = 1;
    return ui::text::measured({ui::TextRun{validUtf8(text)}}, style, std::nullopt).size;
}

}  // namespace

Font OverlayView::sourceFont(double fontSize) { return Font::system(std::max(0.58 * fontSize, 12.0), FontWeight::medium); }
Font OverlayView::translationFont(double fontSize) { return Font::system(fontSize, FontWeight::semibold); }
Font OverlayView::speechTranslationFont(double fontSize) {
    return Font::system(std::max(0.78 * fontSize, 14.0), FontWeight::semibold);
}
Font OverlayView::capsuleFont(double fontSize) { return Font::system(std::max(0.46 * fontSize, 11.0), FontWeight::semibold); }

double OverlayView::lineHeight(const Font& font) {
    // The font's own line (ascent, descent and leading) with room for accents above and below. The bar's
    // few fonts are asked for at each hover poll, and pango works their metrics out anew each time.
    thread_local std::vector<std::pair<Font, double>> known;
    for (const auto& [f, h] : known)
        if (f == font) return h;
    if (known.size() >= 16) known.clear();
    return known.emplace_back(font, std::ceil(ui::metricsOf(font).lineHeight) * 1.18).second;
}

double OverlayView::alertHeight(double size) const {
    const double t = size / 28;
    return std::ceil(6 * t + lineHeight(capsuleFont(size)));
}

double OverlayView::barHeight(double size) const {
    const double t = size / 28;
    double h = 6 * t + lineHeight(sourceFont(size)) + 28 * t + transLines.get() * lineHeight(translationFont(size));
    if (alert.get()) h += 8 * t + alertHeight(size);
    if (speaking.get()) h += 12 * t + lineHeight(sourceFont(size)) + 2 * lineHeight(speechTranslationFont(size));
    return std::ceil(h);
}

OverlayView::Rect OverlayView::barRect() const {
    const Size b = bounds.get();
    const double hintHeight = hint.get() ? alertHeight(fontSize.get()) + 8 : 0;
    return {10, 10, b.width - 20, b.height - 20 - hintHeight};
}

OverlayView::Rect OverlayView::gripRect() const {
    Rect bar = barRect();
    return {bar.maxX() - 20, bar.minY() - 6, 26, 26};
}

OverlayView::Rect OverlayView::micRect() const {
    Rect bar = barRect();
    return {bar.minX() - 6, bar.minY() - 6, 34, 26};
}

ui::TextStyle OverlayView::lineStyle(const Font& font) {
    ui::TextStyle style;
    style.font = font;
    style.alignment = ui::TextAlignment::center;
    return style;
}

double OverlayView::measuredHeight(const std::string& text, const ui::TextStyle& attrs, double width) {
    return ui::text::measured({ui::TextRun{validUtf8(text)}}, attrs, std::max(width, 1.0)).size.height;
}

namespace {

bool sameStyle(const ui::TextStyle& a, const ui::TextStyle& b) {
    return a.font == b.font && a.lineSpacing == b.lineSpacing && a.lineLimit == b.lineLimit && a.truncation == b.truncation &&
           a.alignment == b.alignment && a.underline == b.underline && a.family == b.family &&
           a.letterSpacing == b.letterSpacing && a.minimumScaleFactor == b.minimumScaleFactor;
}

// A fit made before: the text (valid UTF-8) in its box, and the byte where its kept end starts (none when
// the whole text fit).
struct LastFit {
    std::string whole;
    ui::TextStyle style;
    double width = 0;
    double maxHeight = 0;
    std::optional<size_t> from;
};

// Each line of the bar (and a speaking block's) keeps its own, so a few are enough.
constexpr size_t kKeptFits = 8;

}  // namespace

std::string OverlayView::fitTail(const std::string& text, const ui::TextStyle& attrs, double width, double maxHeight) {
    if (text.empty()) return text;
    thread_local std::vector<LastFit> kept;
    thread_local size_t nextSlot = 0;
    // Subtitles come from the network: bad bytes are drawn as replacement characters. The kept texts are
    // valid, so of a text that starts with one only the rest is checked.
    size_t checked = 0;
    for (const auto& f : kept)
        if (f.whole.size() > checked && text.starts_with(f.whole)) checked = f.whole.size();
    std::string repaired;
    const std::string& whole =
        platform::text::isValidUtf8(std::string_view(text).substr(checked)) ? text : (repaired = validUtf8(text));
    auto fits = [&](const std::string& s) { return maxHeight >= std::ceil(measuredHeight(s, attrs, width)); };
    // A growing subtitle is fitted again at every frame: the longest earlier text it starts with tells
    // where to look.
    LastFit* before = nullptr;
    for (auto& f : kept)
        if (f.width == width && f.maxHeight == maxHeight && whole.starts_with(f.whole) && sameStyle(f.style, attrs) &&
            (!before || f.whole.size() > before->whole.size()))
            before = &f;
    std::optional<size_t> from;  // where the kept end starts; none: the whole text
    bool found = false;
    std::vector<size_t> starts;
    auto tail = [&](size_t at) { return ui::text::kEllipsis + whole.substr(starts[std::min(at, starts.size() - 1)]); };
    // The smallest start in [lo, n] whose tail fits, looked for outward from a guess; the tail of n (the
    // bare ellipsis) is taken unmeasured.
    auto smallestFrom = [&](size_t lo, size_t guess) {
        size_t hi = starts.size() - 1;
        guess = std::clamp(guess, lo, hi);
        if (guess < hi && fits(tail(guess))) {
            hi = guess;
            for (size_t step = 1; lo < hi; step *= 2) {
                const size_t probe = hi - std::min(step, hi - lo);
                if (!fits(tail(probe))) {
                    lo = probe + 1;
                    break;
                }
                hi = probe;
            }
        } else if (guess < hi) {
            lo = guess + 1;
            for (size_t step = 1; lo < hi; step *= 2) {
                const size_t probe = std::min(hi - 1, lo + step - 1);
                if (fits(tail(probe))) {
                    hi = probe;
                    break;
                }
                lo = probe + 1;
            }
        }
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (fits(tail(mid))) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    if (before && before->from && *before->from < before->whole.size()) {
        // Text added at the end never makes a text shorter: a tail that did not fit before still does not,
        // and neither does the whole text, so the kept end starts where it did or later; about as much
        // later as text was added. A character start inside the earlier text stays one whatever is added,
        // and the starts after it do not depend on what comes before it: only the text from there is walked.
        const size_t at = *before->from;
        starts = platform::text::characterOffsets(std::string_view(whole).substr(at));
        for (auto& s : starts) s += at;
        const size_t n = starts.size() - 1;
        const size_t added = n - size_t(std::lower_bound(starts.begin(), starts.end(), before->whole.size()) - starts.begin());
        from = starts[smallestFrom(0, added)];
        found = true;
    } else if (before && before->from) {
        // The bare ellipsis: the earlier text's end may now be inside a character.
        starts = platform::text::characterOffsets(whole);
        const auto at = std::lower_bound(starts.begin(), starts.end(), *before->from);
        if (at != starts.end() && *at == *before->from) {
            const size_t lo = size_t(at - starts.begin());
            const size_t n = starts.size() - 1;
            const size_t added = n - size_t(std::lower_bound(starts.begin(), starts.end(), before->whole.size()) - starts.begin());
            from = starts[smallestFrom(lo, lo + added)];
            found = true;
        }
    }
    if (!found && !fits(whole)) {
        if (starts.empty()) starts = platform::text::characterOffsets(whole);
        const size_t n = starts.size() - 1;
        size_t lo = 0, hi = n;
        // What fits is short next to a long text: stepping back from the end brackets it with short
        // measures (the search still finds the smallest start that fits).
        for (size_t k = 64; k < n; k *= 2) {
            if (!fits(tail(n - k))) {
                lo = n - k + 1;
                break;
            }
            hi = n - k;
        }
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (fits(tail(mid))) hi = mid;
            else lo = mid + 1;
        }
        from = starts[lo];
    }
    // The line's own fit moves on with its text, its copy grown in place rather than made anew at every
    // frame; another takes the oldest place.
    if (before) {
        before->whole.append(whole, before->whole.size());
        before->from = from;
    } else {
        LastFit fit{whole, attrs, width, maxHeight, from};
        if (kept.size() < kKeptFits) kept.push_back(std::move(fit));
        else kept[nextSlot++ % kKeptFits] = std::move(fit);
    }
    return from ? ui::text::kEllipsis + whole.substr(*from) : whole;
}

OverlayView::Point OverlayView::locationOf(const ui::Event& e) const {
    return {e.location.x, bounds.get().height - e.location.y};
}

View OverlayView::body() const {
    namespace tx = platform::text;
    const Size size = bounds.get();
    const double fs = fontSize.get();
    const double t = fs / 28;
    const Rect bar = barRect();
    const Color capsuleFill = accent;
    Picture pic(size);

    auto capsule = [&](Rect r, const std::string& text, const ui::Size& textSize, const std::string& id) {
        pic.add(r, ui::Capsule().fill(capsuleFill).id(id).allowsHitTesting(false));
        Rect tr{r.midX() - textSize.width / 2, r.midY() - textSize.height / 2, textSize.width, textSize.height};
        pic.add(tr, ui::Text(validUtf8(text))
                        .font(capsuleFont(fs))
                        .foregroundColor(Color::whiteColor())
                        .lineLimit(1)
                        .fixedSize()
                        .id(id + ".text")
                        .allowsHitTesting(false));
    };

    if (collapsed.get()) {
        if (const auto& a = alert.get()) {
            ui::Size ts = measuredLine(*a, capsuleFont(fs));
            double w = std::min(24 * t + std::ceil(ts.width), bar.width), h = alertHeight(fs);
            capsule({bar.midX() - w / 2, bar.minY(), w, h}, *a, ts, "alert");
        } else {
            Rect pill{bar.midX() - 23, bar.minY(), 46, 18};
            pic.add(pill, ui::RoundedRectangle(9, false).fill(Color::white(0.05, 0.75)).id("pill"));
            pic.add({pill.x + 12, pill.midY() - 2.5, 5, 5}, ui::Ellipse().fill(accent).id("pill.dot").allowsHitTesting(false));
            pic.add({pill.x + 21, pill.midY() - 1.5, 3, 3},
                    ui::Ellipse().fill(Color::whiteColor().opacity(0.5)).id("pill.dot1").allowsHitTesting(false));
            pic.add({pill.x + 28, pill.midY() - 1.5, 3, 3},
                    ui::Ellipse().fill(Color::whiteColor().opacity(0.5)).id("pill.dot2").allowsHitTesting(false));
        }
        return std::move(pic).view();
    }

    const bool interactive = hover.get();
    if (const auto& h = hint.get()) {
        ui::Size ts = measuredLine(*h, capsuleFont(fs));
        double w = std::min(24 * t + std::ceil(ts.width), bar.width), ch = alertHeight(fs);
        capsule({bar.midX() - w / 2, bar.maxY() + 8, w, ch}, *h, ts, "hint");
    }
    View background = ui::RoundedRectangle(16 * t, false).fill(Color::white(0.05, 0.92)).id("bar");
    if (interactive) background = std::move(background).pointerStyle(ui::PointerStyle::openHand);
    pic.add(bar, std::move(background));
    if (interactive)
        pic.add(grown(bar, 3), ui::RoundedRectangle(16 * t + 3, false)
                                   .stroke(snapped.get() ? accent : Color::whiteColor().opacity(0.5), 1.5)
                                   .id("border")
                                   .allowsHitTesting(false));

    const Rect content = bar.insetBy(26 * t, 14 * t);
    double top = content.maxY();
    if (const auto& a = alert.get()) {
        ui::Size ts = measuredLine(*a, capsuleFont(fs));
        double w = std::min(24 * t + std::ceil(ts.width), content.width), h = alertHeight(fs);
        capsule({content.midX() - w / 2, top - h, w, h}, *a, ts, "alert");
        top -= h + 8 * t;
    }
    // One text line: fitted to its slot, drawn at the slot's bottom, centred and wrapped by words.
    auto line = [&](const std::string& text, const Font& font, const Color& color, double slot, const std::string& id) {
        ui::TextStyle style = lineStyle(font);
        std::string shown = fitTail(text, style, content.width, slot + 1);
        if (!shown.empty()) {
            double h = std::min(std::ceil(measuredHeight(shown, style, content.width)), slot);
            pic.add({content.minX(), top - slot, content.width, h},
                    ui::Text(shown)
                        .font(font)
                        .foregroundColor(color)
                        .multilineTextAlignment(ui::TextAlignment::center)
                        .id(id)
                        .allowsHitTesting(false));
        }
        top -= slot;
    };
    const Font srcFont = sourceFont(fs), transFont = translationFont(fs);
    static const std::string none;
    line(isStatus.get() ? none : source.get(), srcFont, Color::whiteColor().opacity(0.62), lineHeight(srcFont), "source");
    top -= 6 * t;
    line(translation.get(), transFont, isStatus.get() ? Color::whiteColor().opacity(0.7) : Color::whiteColor(),
         transLines.get() * lineHeight(transFont), "translation");
    if (const auto& s = speaking.get()) {
        top -= 12 * t;
        const char* label = s->phase == SpeakPhase::listening     ? "你在说…  "
                            : s->phase == SpeakPhase::translating ? "翻译中…  "
                                                                  : "你：";
        line(tx::localized(label) + s->source, srcFont, orange.opacity(0.8), lineHeight(srcFont), "speaking.source");
        const Font speechFont = speechTranslationFont(fs);
        line(s->translation, speechFont, orange, 2 * lineHeight(speechFont), "speaking.translation");
    }

    if (interactive) {
        const Rect grip = gripRect();
        // The strokes in the grip's own top-down coordinates.
        auto local = [grip](double x, double y) { return ui::Point{x - grip.x, grip.maxY() - y}; };
        ui::Point a0 = local(grip.minX() + 8, grip.minY() + 7), a1 = local(grip.maxX() - 7, grip.maxY() - 8);
        ui::Point b0 = local(grip.midX() + 1, grip.minY() + 7), b1 = local(grip.maxX() - 7, grip.midY() - 1);
        ui::StrokeStyle strokes{2, ui::LineCap::round};
        pic.add(grip, ui::ZStack({ui::RoundedRectangle(8, false).fill(Color::white(0.94)),
                                  ui::PathShape([a0, a1, b0, b1](ui::Rect r) {
                                      // The shape is drawn where the grip is: its frame's corner.
                                      auto at = [r](ui::Point q) { return ui::Point{r.x + q.x, r.y + q.y}; };
                                      ui::Path p;
                                      p.moveTo(at(a0));
                                      p.lineTo(at(a1));
                                      p.moveTo(at(b0));
                                      p.lineTo(at(b1));
                                      return p;
                                  }).stroke(Color::white(0.08), strokes)})
                          .id("grip")
                          .pointerStyle(ui::PointerStyle::crosshair));
        const bool on = micOn.get();
        const std::string symbol = on ? "mic.fill" : "mic";
        std::vector<View> mic{ui::RoundedRectangle(8, false).fill(on ? Color::srgb(0.99, 0.93, 0.906, 1) : Color::white(0.94))};
        if (ui::symbols::known(symbol))
            mic.push_back(ui::SystemImage(symbol)
                              .font(Font::system(13, FontWeight::semibold))
                              .foregroundColor(on ? accent : Color::white(0.08))
                              .accessibilityLabel(tx::localized(on ? "关闭麦克风" : "打开麦克风"))
                              .id("mic.symbol"));
        pic.add(micRect(), ui::ZStack(std::move(mic)).id("mic").pointerStyle(ui::PointerStyle::link));
    }
    return std::move(pic).view();
}

// ---- Mouse handling ----

void OverlayView::mouseDown(const ui::Event& e) {
    if (!controller) return;
    if (e.clickCount == 2) return controller->resetPosition();
    if (e.modifiers.control) return rightMouseDown(e);
    const Point p = locationOf(e);
    if (hover.get() && grown(micRect(), 4).contains(p)) {
        if (controller->onMic) controller->onMic();
        return;
    }
    const bool resize = grown(gripRect(), 6).contains(p);
    dragMode.set(resize);
    controller->beginDrag();
    ui::Cursor::push(resize ? ui::PointerStyle::crosshair : ui::PointerStyle::closedHand);
}

void OverlayView::mouseDragged(const ui::Event&) {
    if (controller && dragMode.get()) controller->drag(*dragMode.get());
}

void OverlayView::mouseUp(const ui::Event&) {
    if (!controller || !dragMode.get()) return;
    dragMode.set(std::nullopt);
    ui::Cursor::pop();
    controller->endDrag();
}

void OverlayView::rightMouseDown(const ui::Event& e) {
    if (controller && hover.get() && !dragMode.get()) controller->popUpMenu(e);
}

}  // namespace ondrel
