#include "platform/ui/text_layout.h"

#include <pango/pangocairo.h>

#include <cstdlib>

#include <mutex>
#include <thread>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <list>
#include <optional>
#include <string_view>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/run_loop.h"
#include "platform/ui/graphics.h"

#if defined(__SANITIZE_ADDRESS__)  // GCC
#define ONDREL_LEAK_CHECKED 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define ONDREL_LEAK_CHECKED 1
#endif
#endif
#if defined(ONDREL_LEAK_CHECKED)
// Fontconfig keeps the arrays of its patterns and character sets as offsets from the object (the layout of
// its mapped cache files), not as pointers, so the leak checker cannot follow them and reports everything
// pango's font caches hold through them as lost: a plain C program laying out one line shows the same. Only
// fontconfig's own allocations are exempt; pango, cairo and glib objects we leak are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace ondrel::platform::ui::text {

namespace {

PangoWeight pangoWeight(FontWeight w) { return static_cast<PangoWeight>(int(w)); }

std::atomic<double> gTextScale{1};

// Point sizes as drawn: symbols keep theirs, laid out as images of that size.
double scaled(double size, const std::string& family) {
    return family == kSymbolFamily ? size : size * gTextScale.load(std::memory_order_relaxed);
}

cairo_font_options_t* fontOptions() {
    static cairo_font_options_t* options = [] {
        cairo_font_options_t* o = cairo_font_options_create();
        // Unhinted metrics keep sizes identical at every scale.
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        return o;
    }();
    return options;
}

void configure(PangoContext* ctx) {
    pango_cairo_context_set_resolution(ctx, 72);
    pango_cairo_context_set_font_options(ctx, fontOptions());
    pango_context_set_round_glyph_positions(ctx, FALSE);
}

PangoContext* gMeasure = nullptr;

// A font map whose faces were looked up and loaded on a thread of its own, for the thread that measures
// first to take as its default. Never freed: its thread may still run when the process ends.
struct PreparedFonts {
    std::mutex mutex;
    std::thread thread;
    PangoFontMap* map = nullptr;
};
PreparedFonts& preparedFonts() {
    static auto* prepared = new PreparedFonts;
    return *prepared;
}

void takePreparedFonts() {
    PreparedFonts& p = preparedFonts();
    std::lock_guard lock(p.mutex);  // the preparing thread does not take it
    if (p.thread.joinable()) p.thread.join();
    if (!p.map) return;
    pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(p.map));
    g_object_unref(p.map);
    p.map = nullptr;
}

PangoContext* measureContext() {
    if (!gMeasure) {
        takePreparedFonts();
        gMeasure = pango_font_map_create_context(pango_cairo_font_map_get_default());
        configure(gMeasure);
    }
    return gMeasure;
}

PangoFontDescription* describe(const Font& f, const std::string& family) {
    PangoFontDescription* d = pango_font_description_new();
    const char* fallback = f.monospaced                        ? "Noto Sans Mono CJK SC"
                           : f.design == FontDesign::rounded ? kRoundedFamily
                                                             : kFamily;
    pango_font_description_set_family(d, !family.empty() ? family.c_str() : fallback);
    pango_font_description_set_absolute_size(d, scaled(f.size, family) * PANGO_SCALE);
    pango_font_description_set_weight(d, pangoWeight(f.weight));
    if (f.italic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
    return d;
}

// Pango's wrapping at words, else at characters, lays a long run without a break opportunity out again
// for every line it fills (seconds for 20,000 letters); wrapping at any character does not. The run is
// counted in bytes between spaces and the characters from U+2000 on, which scripts written without spaces
// can break between.
bool hasLongUnbreakableRun(const std::string& s) {
    constexpr size_t kLongRun = 512;
    if (s.size() < kLongRun) return false;
    size_t run = 0;
    for (unsigned char b : s) {
        if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b >= 0xE2) run = 0;
        else if (++run >= kLongRun) return true;
    }
    return false;
}

// One layout of the runs; width < 0 leaves lines unwrapped.
PangoLayout* makeLayout(PangoContext* ctx, const std::vector<TextRun>& runs, const TextStyle& style, double width,
                        const Color* defaultColor, Appearance appearance) {
    PangoLayout* layout = pango_layout_new(ctx);
    std::string all;
    PangoAttrList* attrs = pango_attr_list_new();
    for (const auto& r : runs) {
        auto start = guint(all.size());
        all += r.text;
        auto end = guint(all.size());
        auto add = [&](PangoAttribute* a) {
            a->start_index = start;
            a->end_index = end;
            pango_attr_list_insert(attrs, a);
        };
        if (r.weight) add(pango_attr_weight_new(pangoWeight(*r.weight)));
        if (r.size) add(pango_attr_size_new_absolute(int(scaled(*r.size, style.family) * PANGO_SCALE)));
        if (r.underline || style.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (r.background) {
            Rgba v = r.background->resolve(appearance);
            add(pango_attr_background_new(guint16(v.r * 65535), guint16(v.g * 65535), guint16(v.b * 65535)));
            add(pango_attr_background_alpha_new(guint16(std::clamp(v.a, 0.0, 1.0) * 65535)));
        }
        const Color* c = r.color ? &*r.color : defaultColor;
        if (c) {
            Rgba v = c->resolve(appearance);
            add(pango_attr_foreground_new(guint16(v.r * 65535), guint16(v.g * 65535), guint16(v.b * 65535)));
            add(pango_attr_foreground_alpha_new(guint16(std::clamp(v.a, 0.0, 1.0) * 65535)));
        }
    }
    if (style.letterSpacing != 0) {
        auto* a = pango_attr_letter_spacing_new(int(style.letterSpacing * PANGO_SCALE));
        a->start_index = 0;
        a->end_index = guint(all.size());
        pango_attr_list_insert(attrs, a);
    }
    if (style.font.monospacedDigits) {
        auto* a = pango_attr_font_features_new("tnum 1");
        a->start_index = 0;
        a->end_index = guint(all.size());
        pango_attr_list_insert(attrs, a);
    }
    pango_layout_set_text(layout, all.c_str(), int(all.size()));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    PangoFontDescription* d = describe(style.font, style.family);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    pango_layout_set_spacing(layout, int(style.lineSpacing * PANGO_SCALE));
    pango_layout_set_wrap(layout, hasLongUnbreakableRun(all) ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    // Pango breaks lines counting half a letter space beyond each end of a line, which the extents of the
    // laid-out line leave out: a text given its own measured width must still fit on its line.
    if (width >= 0) pango_layout_set_width(layout, int(std::floor((width + std::abs(style.letterSpacing)) * PANGO_SCALE)));
    pango_layout_set_alignment(layout, style.alignment == TextAlignment::center ? PANGO_ALIGN_CENTER
                                       : style.alignment == TextAlignment::trailing ? PANGO_ALIGN_RIGHT
                                                                                   : PANGO_ALIGN_LEFT);
    return layout;
}

struct Shape {
    Size size;
    int lines = 0;
    double firstBaseline = 0, lastBaseline = 0;
    double lineHeight = 0;
};

Shape shapeOf(PangoLayout* layout) {
    Shape s;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    s.size = {logical.width / double(PANGO_SCALE), logical.height / double(PANGO_SCALE)};
    s.lines = pango_layout_get_line_count(layout);
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    s.firstBaseline = pango_layout_iter_get_baseline(it) / double(PANGO_SCALE);
    PangoRectangle lineRect;
    pango_layout_iter_get_line_extents(it, nullptr, &lineRect);
    s.lineHeight = lineRect.height / double(PANGO_SCALE);
    s.lastBaseline = s.firstBaseline;
    while (pango_layout_iter_next_line(it)) s.lastBaseline = pango_layout_iter_get_baseline(it) / double(PANGO_SCALE);
    pango_layout_iter_free(it);
    // An empty text keeps the height of one line, like a label.
    if (s.lines == 0) s.lines = 1;
    // Lines of other faces (a semibold run, a fallback font) differ in height: the height a line takes on
    // average, so a text offered its own height keeps every line.
    else if (s.lines > 1) {
        const double spacing = pango_layout_get_spacing(layout) / double(PANGO_SCALE);
        s.lineHeight = std::min(s.lineHeight, (s.size.height - spacing * (s.lines - 1)) / s.lines);
    }
    return s;
}

Shape shape(const std::vector<TextRun>& runs, const TextStyle& style, double width) {
    PangoLayout* l = makeLayout(measureContext(), runs, style, width, nullptr, Appearance::light);
    Shape s = shapeOf(l);
    g_object_unref(l);
    return s;
}

}  // namespace

void setTextScale(double scale) { gTextScale.store(scale > 0 ? scale : 1, std::memory_order_relaxed); }
double textScale() { return gTextScale.load(std::memory_order_relaxed); }

void prepareFonts() {
    PreparedFonts& p = preparedFonts();
    std::lock_guard lock(p.mutex);
    if (gMeasure || p.thread.joinable() || p.map) return;
    try {
        p.thread = std::thread([&p] {
            PangoFontMap* map = pango_cairo_font_map_new();
            PangoContext* ctx = pango_font_map_create_context(map);
            configure(ctx);
            // Latin, digits and Chinese in the system family at the sizes and weights windows use most,
            // and the symbols: each size and weight is a font looked up and its faces loaded.
            const std::vector<TextRun> sample{{"Ondrel 0123456789 会议今天"}};
            for (double size : {11.0, 12.0, 13.0, 14.0, 15.0, 17.0})
                for (FontWeight weight : {FontWeight::regular, FontWeight::medium, FontWeight::semibold}) {
                    TextStyle style;
                    style.font = Font::system(size, weight);
                    PangoLayout* l = makeLayout(ctx, sample, style, -1, nullptr, Appearance::light);
                    (void)shapeOf(l);
                    g_object_unref(l);
                }
            TextStyle symbols;
            symbols.family = kSymbolFamily;
            PangoLayout* l = makeLayout(ctx, {{"search"}}, symbols, -1, nullptr, Appearance::light);
            (void)shapeOf(l);
            g_object_unref(l);
            g_object_unref(ctx);
            p.map = map;  // read once the thread is joined
        });
    } catch (const std::system_error&) {
    }
}

namespace {

std::vector<std::u32string> codepointsOf(const std::vector<TextRun>& runs) {
    std::vector<std::u32string> out;
    for (auto& r : runs) {
        std::u32string cps;
        const char* p = r.text.c_str();
        while (*p) {
            gunichar c = g_utf8_get_char(p);
            cps.push_back(c);
            p = g_utf8_next_char(p);
        }
        out.push_back(cps);
    }
    return out;
}

std::string utf8(const std::u32string& s) {
    std::string out;
    char buf[8];
    for (char32_t c : s) out.append(buf, g_unichar_to_utf8(gunichar(c), buf));
    return out;
}

// Keeps the first `head` and the last `tail` characters, with `between` (an ellipsis) between them.
std::vector<TextRun> cut(const std::vector<TextRun>& runs, const std::vector<std::u32string>& cps, size_t head,
                         size_t tail, size_t total, std::string_view between = kEllipsis) {
    std::vector<TextRun> out;
    size_t pos = 0;
    bool ellipsisDone = false;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cps[i];
        std::u32string keepHead, keepTail;
        for (size_t j = 0; j < c.size(); ++j) {
            size_t at = pos + j;
            if (at < head) keepHead.push_back(c[j]);
            else if (at >= total - tail) keepTail.push_back(c[j]);
        }
        bool ellipsisHere = !ellipsisDone && pos + c.size() >= head;
        pos += c.size();
        TextRun r = runs[i];
        std::string t = utf8(keepHead);
        if (ellipsisHere) {
            t += between;
            ellipsisDone = true;
        }
        t += utf8(keepTail);
        if (!t.empty()) {
            r.text = t;
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace

std::string plain(const std::vector<TextRun>& runs) {
    std::string s;
    for (auto& r : runs) s += r.text;
    return s;
}

namespace {
// The runs laid out at `w` (-1: unwrapped) in all their lines.
TextMetrics whole(const Shape& full, double w, const std::vector<TextRun>& runs);
// The lines a height leaves a text whose lines are `lineHeight` high.
int linesAllowed(const TextStyle& style, std::optional<double> maxHeight, double lineHeight);
// The runs shrunk or cut to `maxLines` at `w`, where they take `fullLines`, more than that.
TextMetrics cutToLines(const std::vector<TextRun>& runs, const TextStyle& style, double w, int maxLines, int fullLines);
}

namespace {
// Re-renders measure the same texts again and again; shaping is the expensive part of layout. The key
// holds every input of a measurement as raw bytes: formatting numbers as text cost more than the lookup.
class Key {
public:
    std::string bytes;
    void clear() { bytes.clear(); }
    template <class T>
    void raw(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void str(const std::string& v) {
        raw(v.size());
        bytes += v;
    }
    void optional(const std::optional<double>& v) {
        raw(char(v ? 1 : 0));
        if (v) raw(*v);
    }
    void color(const Color& c) {
        raw(c.resolve(Appearance::light));
        raw(c.resolve(Appearance::dark));
        raw(c.isDynamic());
        str(c.name());
    }
    void optional(const std::optional<Color>& c) {
        raw(char(c ? 1 : 0));
        if (c) color(*c);
    }
    void runs(const std::vector<TextRun>& runs) {
        raw(runs.size());
        for (const auto& r : runs) {
            str(r.text);
            raw(r.weight ? int(*r.weight) : -1);
            optional(r.size);
            optional(r.color);
            raw(r.underline);
            optional(r.background);
            raw(char(r.link ? 1 : 0));
            if (r.link) str(*r.link);
        }
    }
    void style(const TextStyle& st) {
        raw(st.font.size);
        raw(st.font.weight);
        raw(st.font.monospacedDigits);
        raw(st.font.monospaced);
        raw(st.font.italic);
        raw(st.font.design);
        raw(st.lineSpacing);
        raw(st.lineLimit.value_or(-1));
        raw(st.truncation);
        raw(st.alignment);
        raw(st.underline);
        str(st.family);
        raw(st.letterSpacing);
        raw(st.minimumScaleFactor);
    }
};

void textKey(Key& k, const std::vector<TextRun>& runs, const TextStyle& st) {
    k.clear();
    k.runs(runs);
    k.style(st);
}

// What the texts shown are built from, kept while they are in use: the windows are built again at every
// render and look up the same texts, while a live subtitle or transcript line is a new text at every piece and
// never looked up again once the next arrived. An entry not looked up for a generation of the main loop's
// clock goes at the next turn, so those do not pile up for as long as a meeting lasts; `cap` entries at most,
// for a flood of new texts within a generation.
template <class Value>
class RecentlyUsed {
public:
    static constexpr runtime::Duration kGeneration = std::chrono::seconds(30);

    // `drop` lets go of an entry turned out; not at the thread's end, when what it would touch may be gone.
    explicit RecentlyUsed(size_t cap, void (*drop)(Value&) = nullptr) : cap_(cap), drop_(drop) {}
    RecentlyUsed(const RecentlyUsed&) = delete;
    RecentlyUsed& operator=(const RecentlyUsed&) = delete;

    Value* find(const std::string& key) {
        age();
        if (auto it = current_.find(key); it != current_.end()) return &it->second;
        auto it = previous_.find(key);
        if (it == previous_.end()) return nullptr;
        return &current_.insert(previous_.extract(it)).position->second;
    }
    Value& add(const std::string& key, Value value) {
        if (current_.size() + previous_.size() >= cap_) {
            turn();
            if (previous_.size() >= cap_) turn();
        }
        return current_.emplace(key, std::move(value)).first->second;
    }
    // Changes at every turn: what was kept in a generation before it may be gone.
    unsigned generation() const { return generation_; }

private:
    using Map = std::unordered_map<std::string, Value>;
    // Once a generation at most, so that what the last lookup found stays until the next one.
    void age() {
        const auto now = runtime::RunLoop::main().now();
        // A clock of its own (a test's main loop) starts the generation again.
        if (!turned_ || now < *turned_) turned_ = now;
        if (now - *turned_ < kGeneration) return;
        turn();
        turned_ = now;
    }
    void turn() {
        dropAll(previous_);
        previous_ = std::exchange(current_, {});
        ++generation_;
    }
    void dropAll(Map& map) {
        if (drop_)
            for (auto& [key, value] : map) drop_(value);
        map.clear();
    }

    size_t cap_;
    void (*drop_)(Value&);
    Map current_, previous_;
    std::optional<runtime::MonoTime> turned_;
    unsigned generation_ = 1;
};

// Texts kept, and sizes kept for each: a window's texts are offered a few widths each.
constexpr size_t kTextsKept = 8000;
constexpr size_t kSizesKept = 32;

RecentlyUsed<std::shared_ptr<Measures>>& texts() {
    thread_local RecentlyUsed<std::shared_ptr<Measures>> cache(kTextsKept);
    return cache;
}
}  // namespace

Measures::Measures(std::vector<TextRun> runs, TextStyle style) : runs_(std::move(runs)), style_(std::move(style)) {}

const TextMetrics& Measures::natural() {
    if (!natural_) natural_ = laidOut(-1, std::nullopt);
    return *natural_;
}

struct Drawn {
    // The drawing thread's layouts hold it; it stands while they are the ones of `generation`.
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    unsigned generation = 0;
    std::vector<TextRun> shown;
    TextStyle style;
    double width = 0;
    Rgba color;
    Appearance appearance = Appearance::light;
};

namespace {
// Metrics kept for a text, with the place their copies keep the layout they are drawn with.
std::shared_ptr<const TextMetrics> kept(TextMetrics m) {
    m.drawn = std::make_shared<Drawn>();
    return std::make_shared<const TextMetrics>(std::move(m));
}
}  // namespace

Measures::Kept Measures::laidOut(double w, std::optional<double> maxHeight) {
    auto wrapped = std::find_if(wrapped_.begin(), wrapped_.end(), [w](const Wrapped& x) { return x.width == w; });
    if (wrapped == wrapped_.end()) {
        if (Kept cut = cutFromPieces(w, maxHeight)) return cut;
        if (wrapped_.size() >= kSizesKept) wrapped_.erase(wrapped_.begin());
        // No narrower than its longest line, a text wraps none: its lines are the unwrapped ones.
        const auto unwrapped = std::find_if(wrapped_.begin(), wrapped_.end(), [](const Wrapped& x) { return x.width < 0; });
        if (w >= 0 && unwrapped != wrapped_.end() && unwrapped->metrics->size.width <= w) {
            wrapped = wrapped_.insert(wrapped_.end(), {w, unwrapped->lineHeight, unwrapped->metrics});
        } else {
            const Shape full = shape(runs_, style_, w);
            wrapped = wrapped_.insert(wrapped_.end(), {w, full.lineHeight, kept(whole(full, w, runs_))});
        }
    }
    const int lines = linesAllowed(style_, maxHeight, wrapped->lineHeight);
    if (wrapped->metrics->lines <= lines) return wrapped->metrics;
    return cutTo(w, lines, wrapped->metrics->lines);
}

Measures::Kept Measures::cutTo(double w, int lines, int fullLines) {
    for (const Cut& c : cuts_)
        if (c.width == w && c.lines == lines) return c.metrics;
    if (cuts_.size() >= kSizesKept) cuts_.erase(cuts_.begin());
    return cuts_.emplace_back(Cut{w, lines, kept(cutToLines(runs_, style_, w, lines, fullLines))}).metrics;
}

// A text far longer than the lines it may take at a width (a stack's probe of a live turn at no width,
// which wraps it a letter a line) is not shaped whole only to learn that it is cut. A piece of it at the
// end that is kept, taking more than a line more than those lines, tells as much: what comes before the
// piece only adds lines, but for the one the piece's first letters may share. The piece at the head holds
// the whole text's first line, and so its height.
Measures::Kept Measures::cutFromPieces(double w, std::optional<double> maxHeight) {
    if (w < 0 || !style_.lineLimit || style_.minimumScaleFactor < 1) return nullptr;
    auto found = std::find_if(pieces_.begin(), pieces_.end(), [w](const Pieces& p) { return p.width == w; });
    if (found == pieces_.end()) {
        if (pieces_.size() >= kSizesKept) pieces_.erase(pieces_.begin());
        found = pieces_.insert(pieces_.end(), {w});
        const TextMetrics& whole = natural();
        const auto cps = codepointsOf(runs_);
        size_t total = 0;
        for (const auto& c : cps) total += c.size();
        // Twice the letters the lines hold, were the letters all of their average width.
        const int limit = *style_.lineLimit;
        const double perLine = std::max(1.0, double(total) * w / std::max(whole.size.width, 1.0));
        const auto count = size_t(2 * (limit + 2) * perLine) + 2;
        if (whole.size.width <= w || 2 * count > total) return nullptr;
        const Shape head = shape(cut(runs_, cps, count, 0, total, ""), style_, w);
        if (head.lines <= limit + 1) return nullptr;
        found->lineHeight = head.lineHeight;
        found->keptLines = style_.truncation == Truncation::head ? shape(cut(runs_, cps, 0, count, total, ""), style_, w).lines : head.lines;
        found->fullLines = int(double(found->keptLines) * double(total) / double(count));
    }
    const int lines = linesAllowed(style_, maxHeight, found->lineHeight);
    if (found->keptLines <= lines + 1) return nullptr;
    return cutTo(w, lines, found->fullLines);
}

const TextMetrics& Measures::at(std::optional<double> width, std::optional<double> maxHeight) {
    if (!width && !maxHeight) return natural();
    for (auto it = sizes_.rbegin(); it != sizes_.rend(); ++it)
        if (it->width == width && it->maxHeight == maxHeight) return it->metrics ? *it->metrics : natural();
    if (sizes_.size() >= kSizesKept) sizes_.erase(sizes_.begin());
    // A text that fits the width and height offered is laid out as without them: one shaping serves
    // every wider offer a stack makes.
    const TextMetrics& n = natural();
    bool fitsWidth = !width || !std::isfinite(*width) || n.size.width <= *width;
    bool fitsHeight = !maxHeight || !std::isfinite(*maxHeight) || n.size.height <= *maxHeight;
    if (fitsWidth && fitsHeight && !n.truncated) {
        sizes_.push_back({width, maxHeight, nullptr});
        return n;
    }
    const double w = width && std::isfinite(*width) ? std::max(0.0, *width) : -1;
    sizes_.push_back({width, maxHeight, laidOut(w, maxHeight)});
    return *sizes_.back().metrics;
}

std::shared_ptr<Measures> measuresOf(const std::vector<TextRun>& runs, const TextStyle& style) {
    auto& cache = texts();
    thread_local Key key;
    textKey(key, runs, style);
    if (auto* kept = cache.find(key.bytes)) return *kept;
    return cache.add(key.bytes, std::make_shared<Measures>(runs, style));
}

const TextMetrics& measured(const std::vector<TextRun>& runs, const TextStyle& style, std::optional<double> width,
                            std::optional<double> maxHeight) {
    // The cache keeps the text's measures alive until the next measurement at least.
    return measuresOf(runs, style)->at(width, maxHeight);
}

TextMetrics measure(const std::vector<TextRun>& runs, const TextStyle& style, std::optional<double> width,
                    std::optional<double> maxHeight) {
    return measured(runs, style, width, maxHeight);
}

namespace {
TextMetrics whole(const Shape& full, double w, const std::vector<TextRun>& runs) {
    TextMetrics m;
    m.size = full.size;
    if (w >= 0) m.size.width = std::min(m.size.width, w);
    m.lines = full.lines;
    m.firstBaseline = full.firstBaseline;
    m.lastBaseline = full.lastBaseline;
    m.shown = runs;
    return m;
}

int linesAllowed(const TextStyle& style, std::optional<double> maxHeight, double lineHeight) {
    int maxLines = style.lineLimit.value_or(1 << 20);
    if (maxHeight && std::isfinite(*maxHeight) && lineHeight > 0) {
        int fit = int(std::floor((*maxHeight + style.lineSpacing + 0.01) / (lineHeight + style.lineSpacing)));
        maxLines = std::min(maxLines, std::max(1, fit));
    }
    return maxLines;
}

TextMetrics cutToLines(const std::vector<TextRun>& runs, const TextStyle& style, double w, int maxLines, int fullLines) {
    TextMetrics m;
    auto fitted = [&](const Shape& s, std::vector<TextRun> shown) {
        m.size = s.size;
        if (w >= 0) m.size.width = std::min(m.size.width, w);
        m.lines = s.lines;
        m.firstBaseline = s.firstBaseline;
        m.lastBaseline = s.lastBaseline;
        m.shown = std::move(shown);
        return m;
    };
    std::vector<TextRun> sized = runs;
    if (style.minimumScaleFactor < 1) {
        // The largest size (to a hundredth) at which the text fits; else it is cut at the smallest.
        auto scaled = [&](double f) {
            std::vector<TextRun> out = runs;
            for (auto& r : out) r.size = r.size.value_or(style.font.size) * f;
            return out;
        };
        int lo = int(std::ceil(std::max(0.01, style.minimumScaleFactor) * 100)), hi = 99;
        if (shape(scaled(lo / 100.0), style, w).lines <= maxLines) {
            while (lo < hi) {
                int mid = (lo + hi + 1) / 2;
                if (shape(scaled(mid / 100.0), style, w).lines <= maxLines) lo = mid;
                else hi = mid - 1;
            }
            m.scale = lo / 100.0;
            return fitted(shape(scaled(m.scale), style, w), scaled(m.scale));
        }
        m.scale = lo / 100.0;
        sized = scaled(m.scale);
    }
    auto cps = codepointsOf(sized);
    size_t total = 0;
    for (auto& c : cps) total += c.size();
    auto candidate = [&](size_t keep) {
        size_t head = 0, tail = 0;
        switch (style.truncation) {
            case Truncation::tail: head = keep; break;
            case Truncation::head: tail = keep; break;
            case Truncation::middle: head = (keep + 1) / 2; tail = keep / 2; break;
        }
        return cut(sized, cps, head, tail, total);
    };
    // Largest number of kept characters whose truncated form fits in the lines allowed. The search starts
    // at the share of the text the allowed lines hold and widens from there: a stack probing a text at no
    // width or height finds it in a shaping or two.
    // The longest candidate found to fit is kept with its shaping: the search ends on it most of the time.
    std::optional<std::pair<size_t, Shape>> best;
    auto fits = [&](size_t keep) {
        Shape s = shape(candidate(keep), style, w);
        if (s.lines > maxLines) return false;
        if (!best || keep > best->first) best.emplace(keep, std::move(s));
        return true;
    };
    size_t lo = 0, hi = total;
    size_t guess = std::min(total, total * size_t(maxLines) / size_t(std::max(fullLines, 1)));
    bool up = guess == 0 || fits(guess);
    if (up) lo = guess;
    else hi = guess - 1;
    for (size_t step = 1; lo < hi; step *= 2) {
        if (up) {
            size_t probe = std::min(hi, lo + step);
            if (!fits(probe)) {
                hi = probe - 1;
                break;
            }
            lo = probe;
        } else {
            size_t probe = hi - std::min(step, hi - lo);
            if (probe == lo || fits(probe)) {
                lo = probe;
                break;
            }
            hi = probe - 1;
        }
    }
    while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    auto shown = candidate(lo);
    fitted(best && best->first == lo ? best->second : shape(shown, style, w), shown);
    m.truncated = true;
    return m;
}
}  // namespace

namespace {
// The shown text laid out as it is drawn (for positions inside it).
PangoLayout* shownLayout(const TextMetrics& metrics, const TextStyle& style, double width) {
    return makeLayout(measureContext(), metrics.shown, style, width + 0.5, nullptr, Appearance::light);
}
}  // namespace

std::optional<std::string> linkAt(const TextMetrics& metrics, size_t index) {
    size_t start = 0;
    for (const TextRun& run : metrics.shown) {
        if (index < start + run.text.size()) return run.link;
        start += run.text.size();
    }
    return std::nullopt;
}

size_t indexAt(const TextMetrics& metrics, const TextStyle& style, double width, Point p) {
    PangoLayout* l = shownLayout(metrics, style, width);
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(l, int(p.x * PANGO_SCALE), int(p.y * PANGO_SCALE), &index, &trailing);
    const char* text = pango_layout_get_text(l);
    const char* at = text + index;
    // A click past the middle of a character puts the caret after it.
    for (; trailing > 0 && *at; --trailing) at = g_utf8_next_char(at);
    auto out = size_t(at - text);
    g_object_unref(l);
    return out;
}

Rect caretRect(const TextMetrics& metrics, const TextStyle& style, double width, size_t index) {
    PangoLayout* l = shownLayout(metrics, style, width);
    int length = int(std::strlen(pango_layout_get_text(l)));
    PangoRectangle strong;
    pango_layout_get_cursor_pos(l, std::min(int(index), length), &strong, nullptr);
    g_object_unref(l);
    return {strong.x / double(PANGO_SCALE), strong.y / double(PANGO_SCALE), 0, strong.height / double(PANGO_SCALE)};
}

namespace {
// One drawing context follows the target's scale; the layouts made in it lay themselves out again when it
// changes. Pango counts every update as a change, so the context is updated only when the transform (less
// its translation, which layouts ignore) or the target's font options differ from the last ones.
PangoContext* drawContext(cairo_t* cr) {
    thread_local PangoContext* pc = nullptr;
    thread_local cairo_matrix_t last{};
    thread_local cairo_font_options_t* lastOptions = nullptr;
    if (!pc) {
        pc = pango_font_map_create_context(pango_cairo_font_map_get_default());
        configure(pc);
    }
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_surface_get_font_options(cairo_get_target(cr), options);
    if (!lastOptions || m.xx != last.xx || m.yx != last.yx || m.xy != last.xy || m.yy != last.yy ||
        !cairo_font_options_equal(options, lastOptions)) {
        pango_cairo_update_context(cr, pc);
        last = m;
        std::swap(options, lastOptions);
    }
    if (options) cairo_font_options_destroy(options);
    return pc;
}

// Texts drawn again (a redraw around a change, a scroll) are not shaped again.
PangoLayout* drawnLayout(PangoContext* pc, const TextMetrics& metrics, const TextStyle& style, double width,
                         const Color& color, Appearance appearance) {
    // The layouts drawn: one made or found again in this generation stays at least until the next turns.
    thread_local RecentlyUsed<PangoLayout*> layouts(4000, [](PangoLayout*& l) { g_object_unref(l); });
    const unsigned generation = layouts.generation();
    const Rgba rgba = color.resolve(appearance);
    if (const Drawn* d = metrics.drawn.get(); d && d->layout && d->generation == generation && d->context == pc && d->width == width &&
                                              d->appearance == appearance && d->color == rgba && d->style == style &&
                                              d->shown == metrics.shown)
        return d->layout;
    PangoLayout* l = [&] {
        thread_local Key key;
        textKey(key, metrics.shown, style);
        key.raw(width);
        key.color(color);
        key.raw(appearance);
        if (auto* kept = layouts.find(key.bytes)) return *kept;
        return layouts.add(key.bytes, makeLayout(pc, metrics.shown, style, width, &color, appearance));
    }();
    if (!metrics.drawn) metrics.drawn = std::make_shared<Drawn>();
    *metrics.drawn = Drawn{pc, l, layouts.generation(), metrics.shown, style, width, rgba, appearance};
    return l;
}
}  // namespace

namespace {
// A laid-out line's place in its layout.
struct LineBox {
    double top, bottom, x, baseline;  // logical
    int index;
    Rect drawn;  // where the line's drawing may reach: its ink and logical boxes, a pixel around for antialiasing
};
struct LineBoxes {
    guint serial = 0;
    std::vector<LineBox> boxes;
    double overflow = 0;  // how far any line's drawing reaches past its logical top or bottom
};

// Where what pango drew with these extents may reach: its ink and logical boxes, and a pixel around them for
// antialiasing.
Rect drawnReach(const PangoRectangle& ink, const PangoRectangle& logical) {
    const double x0 = std::min(ink.x, logical.x), y0 = std::min(ink.y, logical.y);
    const double x1 = std::max(ink.x + ink.width, logical.x + logical.width);
    const double y1 = std::max(ink.y + ink.height, logical.y + logical.height);
    return Rect{x0 / PANGO_SCALE, y0 / PANGO_SCALE, (x1 - x0) / PANGO_SCALE, (y1 - y0) / PANGO_SCALE}.insetBy(-1, -1);
}

// The places of a layout's lines, kept with it and found again only when pango laid it out again: walking
// the lines of a long text at every frame costs more than drawing the few shown.
const LineBoxes& lineBoxes(PangoLayout* layout) {
    static const GQuark quark = g_quark_from_static_string("ondrel-line-boxes");
    auto* kept = static_cast<LineBoxes*>(g_object_get_qdata(G_OBJECT(layout), quark));
    if (!kept) {
        kept = new LineBoxes;
        g_object_set_qdata_full(G_OBJECT(layout), quark, kept, [](gpointer p) { delete static_cast<LineBoxes*>(p); });
    }
    const guint serial = pango_layout_get_serial(layout);
    if (serial == kept->serial && !kept->boxes.empty()) return *kept;
    kept->serial = serial;
    kept->boxes.clear();
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    int index = 0;
    kept->overflow = 0;
    do {
        PangoRectangle ink, logical;
        pango_layout_iter_get_line_extents(it, &ink, &logical);
        const Rect drawn = drawnReach(ink, logical);
        const double top = logical.y / double(PANGO_SCALE), bottom = (logical.y + logical.height) / double(PANGO_SCALE);
        kept->overflow = std::max({kept->overflow, top - drawn.y, drawn.maxY() - bottom});
        kept->boxes.push_back({top, bottom, logical.x / double(PANGO_SCALE), pango_layout_iter_get_baseline(it) / double(PANGO_SCALE),
                               index++, drawn});
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    return *kept;
}
}  // namespace

namespace {
// A small text drawn again at the same scale and pixel phase over the same pixels (beside an animation, at
// each of its frames) takes the pixels its drawing left there last time instead of being drawn glyph by glyph:
// what it drew depends on nothing else. A text is kept once met twice at one phase, so one that moves at
// every frame keeps nothing, and only the last texts kept are.
constexpr int kKeptTextPixels = 256 * 64;
constexpr size_t kKeptTexts = 64;

struct KeptText {
    guint serial = 0;
    Rect extent;  // around everything its lines draw, from the layout's origin
    std::optional<std::array<double, 4>> lastSeen;  // scale and pixel phase it was last drawn at
    std::optional<std::array<double, 4>> keptAt;    // where `before` and `after` were taken
    std::vector<uint32_t> before, after;             // its box's pixels before and after it was drawn
    int keptX0 = 0, keptY0 = 0, keptX1 = 0, keptY1 = 0;  // the part of the box they hold, from its corner
    bool listed = false;
    std::list<PangoLayout*>::iterator place;
};

// The layouts with a kept text, most recently drawn first.
std::list<PangoLayout*>& keptTexts() {
    thread_local std::list<PangoLayout*> kept;
    return kept;
}

// Looked up by quark: by name, each look-up hashes the name in glib's table under its lock.
GQuark keptTextData() {
    static const GQuark quark = g_quark_from_static_string("ondrel-kept-text");
    return quark;
}

void forgetKeptText(gpointer p) {
    auto* kept = static_cast<KeptText*>(p);
    if (kept->listed) keptTexts().erase(kept->place);
    delete kept;
}

void showLines(cairo_t* cr, PangoLayout* l, Point origin) {
    for (const LineBox& b : lineBoxes(l).boxes) {
        cairo_move_to(cr, origin.x + b.x, origin.y + b.baseline);
        pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(l, b.index));
    }
}

// The device pixels the clip lets through of the box (x0, y0, x1, y1), in place: false when the clip is not a
// rectangle of whole pixels around or across it.
bool clipOnPixels(cairo_t* cr, int& x0, int& y0, int& x1, int& y1) {
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    bool whole = list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles == 1;
    if (whole) {
        const cairo_rectangle_t& r = list->rectangles[0];
        double rx0 = r.x, ry0 = r.y, rx1 = r.x + r.width, ry1 = r.y + r.height;
        cairo_user_to_device(cr, &rx0, &ry0);
        cairo_user_to_device(cr, &rx1, &ry1);
        auto onPixel = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
        whole = onPixel(rx0) && onPixel(ry0) && onPixel(rx1) && onPixel(ry1);
        if (whole) {
            x0 = std::max(x0, int(std::lround(rx0)));
            y0 = std::max(y0, int(std::lround(ry0)));
            x1 = std::min(x1, int(std::lround(rx1)));
            y1 = std::min(y1, int(std::lround(ry1)));
        }
    }
    cairo_rectangle_list_destroy(list);
    return whole;
}

// The box's pixels in the surface drawn into, row after row; null when they cannot be reached there.
uint32_t* pixelsAt(cairo_t* cr, int x0, int y0, int w, int h, int& stride) {
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32)
        return nullptr;
    double sx = 1, sy = 1, ox = 0, oy = 0;
    cairo_surface_get_device_scale(target, &sx, &sy);
    cairo_surface_get_device_offset(target, &ox, &oy);
    if (sx != 1 || sy != 1 || ox != std::floor(ox) || oy != std::floor(oy)) return nullptr;
    const int x = x0 + int(ox), y = y0 + int(oy);
    if (x < 0 || y < 0 || x + w > cairo_image_surface_get_width(target) || y + h > cairo_image_surface_get_height(target))
        return nullptr;
    cairo_surface_flush(target);
    stride = cairo_image_surface_get_stride(target) / 4;
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(target)) + size_t(y) * size_t(stride) + size_t(x);
}

void copyRows(const uint32_t* at, int stride, int w, int h, std::vector<uint32_t>& rows) {
    rows.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) std::memcpy(rows.data() + size_t(y) * size_t(w), at + size_t(y) * size_t(stride), size_t(w) * 4);
}

// False when the text is to be drawn here as usual.
bool drawKeptText(cairo_t* cr, PangoLayout* l, Rect frame) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0 || cairo_get_operator(cr) != CAIRO_OPERATOR_OVER) return false;
    auto* kept = static_cast<KeptText*>(g_object_get_qdata(G_OBJECT(l), keptTextData()));
    const guint serial = pango_layout_get_serial(l);
    if (!kept || kept->serial != serial) {
        if (!kept) {
            kept = new KeptText;
            g_object_set_qdata_full(G_OBJECT(l), keptTextData(), kept, forgetKeptText);
        }
        PangoRectangle ink, logical;
        pango_layout_get_extents(l, &ink, &logical);
        kept->extent = drawnReach(ink, logical);
        kept->serial = serial;
        kept->lastSeen.reset();
        kept->keptAt.reset();
    }
    const Rect at = kept->extent.offsetBy(frame.x, frame.y);
    const double devX = m.xx * at.x + m.x0, devY = m.yy * at.y + m.y0;
    const int x0 = int(std::floor(devX)), y0 = int(std::floor(devY));
    const int w = int(std::ceil(m.xx * at.maxX() + m.x0)) - x0, h = int(std::ceil(m.yy * at.maxY() + m.y0)) - y0;
    if (w <= 0 || h <= 0 || w * h > kKeptTextPixels) return false;
    const std::array<double, 4> seen{m.xx, m.yy, devX - x0, devY - y0};
    if (kept->lastSeen != seen) {
        kept->lastSeen = seen;
        return false;
    }
    // Each pixel the glyphs touch ends as the glyphs' cover there makes of what it was: the part of the box
    // the clip lets through takes the pixels kept for it when they were kept for all of that part.
    int cx0 = x0, cy0 = y0, cx1 = x0 + w, cy1 = y0 + h;
    if (!clipOnPixels(cr, cx0, cy0, cx1, cy1)) return false;
    if (cx0 >= cx1 || cy0 >= cy1) return true;
    int stride = 0;
    uint32_t* pixels = pixelsAt(cr, x0, y0, w, h, stride);
    if (!pixels) return false;
    auto& texts = keptTexts();
    if (kept->listed) {
        texts.splice(texts.begin(), texts, kept->place);
    } else {
        texts.push_front(l);
        kept->place = texts.begin();
        kept->listed = true;
        while (texts.size() > kKeptTexts) {
            PangoLayout* oldest = texts.back();
            texts.pop_back();
            static_cast<KeptText*>(g_object_get_qdata(G_OBJECT(oldest), keptTextData()))->listed = false;
            g_object_set_qdata(G_OBJECT(oldest), keptTextData(), nullptr);
        }
    }
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (kept->keptAt == seen && cx0 - x0 >= kept->keptX0 && cy0 - y0 >= kept->keptY0 && cx1 - x0 <= kept->keptX1 &&
        cy1 - y0 <= kept->keptY1) {
        const size_t from = size_t(cx0 - x0), count = size_t(cx1 - cx0) * 4;
        bool same = true;
        for (int y = cy0 - y0; y < cy1 - y0 && same; ++y)
            same = std::memcmp(pixels + size_t(y) * size_t(stride) + from, kept->before.data() + size_t(y) * size_t(w) + from, count) == 0;
        if (same) {
            for (int y = cy0 - y0; y < cy1 - y0; ++y)
                std::memcpy(pixels + size_t(y) * size_t(stride) + from, kept->after.data() + size_t(y) * size_t(w) + from, count);
            cairo_surface_mark_dirty(target);
            return true;
        }
    }
    copyRows(pixels, stride, w, h, kept->before);
    cairo_save(cr);
    showLines(cr, l, frame.origin());
    cairo_restore(cr);
    cairo_surface_flush(target);
    copyRows(pixels, stride, w, h, kept->after);
    kept->keptX0 = cx0 - x0, kept->keptY0 = cy0 - y0, kept->keptX1 = cx1 - x0, kept->keptY1 = cy1 - y0;
    kept->keptAt = seen;
    return true;
}
}  // namespace

void draw(GraphicsContext& ctx, const TextMetrics& metrics, const TextStyle& style, Rect frame, const Color& color,
          std::optional<std::pair<size_t, size_t>> selection) {
    cairo_t* cr = static_cast<cairo_t*>(ctx.nativeHandle());
    PangoContext* pc = drawContext(cr);
    bool selected = selection && selection->second > selection->first;
    PangoLayout* l = selected ? makeLayout(pc, metrics.shown, style, frame.width + 0.5, &color, ctx.appearance())
                              : drawnLayout(pc, metrics, style, frame.width + 0.5, color, ctx.appearance());
    // Only the lines whose drawing meets the area drawn: a long text in a scroll view shows a few of its
    // lines, and a text beside a small animated mark none.
    double x0, y0, x1, y1;
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    const Rect area{x0 - frame.x, y0 - frame.y, x1 - x0, y1 - y0};
    const auto& lines = lineBoxes(l);
    auto shown = [&](const LineBox& b) {
        return b.drawn.x < area.maxX() && area.x < b.drawn.maxX() && b.drawn.y < area.maxY() && area.y < b.drawn.maxY();
    };
    auto past = [&](const LineBox& b) { return b.top > area.maxY() + lines.overflow; };
    auto firstShown = std::lower_bound(lines.boxes.begin(), lines.boxes.end(), area.y - lines.overflow,
                                       [](const LineBox& b, double y) { return b.bottom < y; });
    while (firstShown != lines.boxes.end() && !past(*firstShown) && !shown(*firstShown)) ++firstShown;
    if (firstShown == lines.boxes.end() || past(*firstShown)) {
        if (selected) g_object_unref(l);
        return;
    }
    if (!selected && drawKeptText(cr, l, frame)) return;
    if (selected) {
        PangoAttrList* attrs = pango_attr_list_copy(pango_layout_get_attributes(l));
        Rgba v = Color::accentColor().opacity(0.3).resolve(ctx.appearance());
        for (PangoAttribute* a : {pango_attr_background_new(guint16(v.r * 65535), guint16(v.g * 65535), guint16(v.b * 65535)),
                                  pango_attr_background_alpha_new(guint16(v.a * 65535))}) {
            a->start_index = guint(selection->first);
            a->end_index = guint(selection->second);
            pango_attr_list_change(attrs, a);
        }
        pango_layout_set_attributes(l, attrs);
        pango_attr_list_unref(attrs);
    }
    cairo_save(cr);
    for (auto b = firstShown; b != lines.boxes.end() && !past(*b); ++b) {
        if (!shown(*b)) continue;
        cairo_move_to(cr, frame.x + b->x, frame.y + b->baseline);
        pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(l, b->index));
    }
    cairo_restore(cr);
    if (selected) g_object_unref(l);
}

}  // namespace ondrel::platform::ui::text

namespace ondrel::platform::ui {

FontMetrics metricsOf(const Font& font) {
    PangoFontDescription* d = text::describe(font, {});
    PangoFontMetrics* m = pango_context_get_metrics(text::measureContext(), d, pango_language_from_string("zh-cn"));
    FontMetrics out;
    out.ascent = pango_font_metrics_get_ascent(m) / double(PANGO_SCALE);
    out.descent = pango_font_metrics_get_descent(m) / double(PANGO_SCALE);
    out.lineHeight = pango_font_metrics_get_height(m) / double(PANGO_SCALE);
    if (out.lineHeight <= 0) out.lineHeight = out.ascent + out.descent;
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
    // Cap and x heights from the ink of "H" and "x".
    auto inkHeight = [&](const char* glyph) {
        TextStyle st;
        st.font = font;
        PangoLayout* l = text::makeLayout(text::measureContext(), {TextRun{glyph}}, st, -1, nullptr, Appearance::light);
        PangoRectangle ink;
        pango_layout_get_extents(l, &ink, nullptr);
        g_object_unref(l);
        return ink.height / double(PANGO_SCALE);
    };
    out.capHeight = inkHeight("H");
    out.xHeight = inkHeight("x");
    return out;
}

}  // namespace ondrel::platform::ui
