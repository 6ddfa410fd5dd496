#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "testing/support/golden_image.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/run_program.h"
#include "platform/ui/text_layout.h"

namespace ondrel::platform::ui {
namespace {
namespace ui = ::ondrel::platform::ui;

TextStyle style(double size, std::optional<int> lines = std::nullopt, Truncation t = Truncation::tail) {
    TextStyle s;
    s.font = Font::system(size);
    s.lineLimit = lines;
    s.truncation = t;
    return s;
}

TEST(TextMeasure, SizeGrowsWithFontAndWrapsAtTheWidthGiven) {
    std::vector<TextRun> runs{{"会议同传 meeting"}};
    auto small = text::measure(runs, style(12), std::nullopt);
    auto big = text::measure(runs, style(24), std::nullopt);
    EXPECT_GT(small.size.width, 0);
    EXPECT_NEAR(big.size.width / small.size.width, 2.0, 0.05);
    EXPECT_EQ(small.lines, 1);
    auto wrapped = text::measure(runs, style(12), small.size.width / 2);
    EXPECT_GE(wrapped.lines, 2);
    EXPECT_LE(wrapped.size.width, small.size.width / 2);
    EXPECT_FALSE(wrapped.truncated);
}

TEST(TextMeasure, WrapsBetweenWordsAndInsideARunTooLongToHaveABreak) {
    const auto word = text::measure({{"alphabet"}}, style(13), std::nullopt);
    const auto both = text::measure({{"alphabet soup"}}, style(13), std::nullopt);
    auto words = text::measure({{"alphabet soup"}}, style(13), both.size.width - 2);
    EXPECT_EQ(words.lines, 2);
    EXPECT_NEAR(words.size.width, word.size.width, 1) << "the word is kept whole";
    auto run = text::measure({{std::string(20000, 'a')}}, style(13), 400.0);
    EXPECT_GT(run.lines, 100);
    EXPECT_LE(run.size.width, 400);
}

TEST(TextMeasure, BoldIsWiderThanRegular) {
    TextStyle bold = style(14);
    bold.font.weight = FontWeight::bold;
    std::vector<TextRun> runs{{"Ondrel 同传"}};
    EXPECT_GT(text::measure(runs, bold, std::nullopt).size.width, text::measure(runs, style(14), std::nullopt).size.width);
}

// Measurements are cached: each input that changes what is measured or shown must give a new one.
struct Input {
    std::vector<TextRun> runs{{"alphabet soup with words"}};
    TextStyle style = ::ondrel::platform::ui::style(13);
    std::optional<double> width = 90;
    std::optional<double> maxHeight;
};
struct Change {
    const char* what;
    std::function<void(Input&)> change;
    std::function<bool(const TextMetrics& before, const TextMetrics& after)> differs;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.what; }

class MeasureCache : public ::testing::TestWithParam<Change> {};

TEST_P(MeasureCache, AChangedInputIsMeasuredAgain) {
    const Change& c = GetParam();
    Input in;
    const TextMetrics before = text::measure(in.runs, in.style, in.width, in.maxHeight);
    ASSERT_GE(before.lines, 2);
    c.change(in);
    const TextMetrics after = text::measure(in.runs, in.style, in.width, in.maxHeight);
    EXPECT_TRUE(c.differs(before, after)) << c.what << ": " << before.size << " " << before.lines << " lines -> " << after.size
                                          << " " << after.lines << " lines, shown \"" << text::plain(after.shown) << "\"";
    // And the first input still gets its own measurement.
    Input again;
    const TextMetrics& back = text::measured(again.runs, again.style, again.width, again.maxHeight);
    EXPECT_EQ(back.size, before.size);
    EXPECT_EQ(back.shown, before.shown);
}

const auto wider = [](const TextMetrics& a, const TextMetrics& b) { return b.size.width > a.size.width + 0.5 || b.lines < a.lines; };
const auto taller = [](const TextMetrics& a, const TextMetrics& b) { return b.size.height > a.size.height + 0.5; };

INSTANTIATE_TEST_SUITE_P(
    Inputs, MeasureCache,
    ::testing::Values(
        Change{"text", [](Input& i) { i.runs[0].text += " and more words still"; }, taller},
        Change{"font size", [](Input& i) { i.style.font.size = 20; }, taller},
        Change{"font weight", [](Input& i) { i.style.font.weight = FontWeight::heavy; i.width.reset(); }, wider},
        Change{"family", [](Input& i) { i.style.family = "Noto Sans Mono CJK SC"; i.width.reset(); }, wider},
        Change{"letter spacing", [](Input& i) { i.style.letterSpacing = 3; i.width.reset(); }, wider},
        Change{"line spacing", [](Input& i) { i.style.lineSpacing = 10; }, taller},
        Change{"run size", [](Input& i) { i.runs[0].size = 20; }, taller},
        Change{"width", [](Input& i) { i.width = 60; }, [](const TextMetrics& a, const TextMetrics& b) { return b.lines > a.lines; }},
        Change{"height", [](Input& i) { i.maxHeight = 20; }, [](const TextMetrics& a, const TextMetrics& b) { return b.lines < a.lines; }},
        Change{"line limit", [](Input& i) { i.style.lineLimit = 1; }, [](const TextMetrics&, const TextMetrics& b) { return b.truncated && b.lines == 1; }},
        Change{"truncation",
               [](Input& i) {
                   i.style.lineLimit = 1;
                   i.style.truncation = Truncation::head;
               },
               [](const TextMetrics&, const TextMetrics& b) { return text::plain(b.shown).rfind("\u2026", 0) == 0; }},
        Change{"run colour", [](Input& i) { i.runs[0].color = Color::systemRed(); },
               [](const TextMetrics&, const TextMetrics& b) { return b.shown.at(0).color == Color::systemRed(); }},
        Change{"run link", [](Input& i) { i.runs[0].link = "https://example.org/"; },
               [](const TextMetrics&, const TextMetrics& b) { return b.shown.at(0).link == "https://example.org/"; }}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (auto& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

struct TruncCase {
    Truncation mode;
    int lines;
    bool keepsStart, keepsEnd;
};

class Truncating : public ::testing::TestWithParam<TruncCase> {};

TEST_P(Truncating, KeepsTheRightEndAndFitsTheLines) {
    const auto c = GetParam();
    const std::string s = "START one two three four five six seven eight nine ten eleven twelve END";
    std::vector<TextRun> runs{{s}};
    auto m = text::measure(runs, style(13, c.lines, c.mode), 120);
    std::string shown = text::plain(m.shown);
    EXPECT_TRUE(m.truncated);
    EXPECT_LE(m.lines, c.lines);
    EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
    EXPECT_EQ(shown.rfind("START", 0) == 0, c.keepsStart) << shown;
    EXPECT_EQ(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "END") == 0, c.keepsEnd) << shown;
    // As much as fits is kept: one more character would need another line.
    EXPECT_GT(shown.size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Truncating,
                         ::testing::Values(TruncCase{Truncation::tail, 1, true, false},
                                           TruncCase{Truncation::tail, 2, true, false},
                                           TruncCase{Truncation::head, 1, false, true},
                                           TruncCase{Truncation::head, 2, false, true},
                                           TruncCase{Truncation::middle, 1, true, true},
                                           TruncCase{Truncation::middle, 2, true, true}));

// The search for the longest cut that fits starts from a guess: whatever the width (none at all, a few
// characters, most of the text), what it keeps fits and one character more would not; and a text is cut
// only where it is longer than its lines, though a long one is not laid out whole to learn that.
TEST(TextMeasure, TruncationKeepsTheLongestEndThatFits) {
    std::u32string turn;
    for (int i = 0; i < 40; ++i) turn += U" word " + std::u32string(1, char32_t(U'0' + i % 10));
    const std::vector<std::u32string> texts{U"START one two three four five six seven eight nine ten END",
                                            U"这是一段很长的字幕文字，会议里的人正在说话 and a few words", turn,
                                            U"词0词1词2词3词4词5词6词7词8词9词10词11词12词13词14词15词16词17词18词19"};
    auto utf8 = [](const std::u32string& u) {
        std::string out;
        for (char32_t c : u) {
            if (c < 0x80) out += char(c);
            else if (c < 0x800) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
            else out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        }
        return out;
    };
    auto linesOf = [](const std::string& s, double width) {
        return text::measure({{s}}, style(13), width).lines;
    };
    const std::string ellipsis = "\u2026";
    for (const auto& t : texts)
        for (Truncation mode : {Truncation::tail, Truncation::head})
            for (double width : {0.0, 30.0, 120.0, 300.0})
                for (int lines : {1, 2}) {
                    SCOPED_TRACE(utf8(t) + (mode == Truncation::head ? " from the head" : "") + " at " + std::to_string(width) +
                                 ", " + std::to_string(lines) + " lines");
                    // The text is split between two runs, the way styled texts come.
                    const std::string whole = utf8(t);
                    const std::vector<TextRun> runs{{utf8(t.substr(0, t.size() / 2))}, {utf8(t.substr(t.size() / 2))}};
                    auto m = text::measure(runs, style(13, lines, mode), width);
                    std::string shown = text::plain(m.shown);
                    if (!m.truncated) {
                        EXPECT_LE(m.lines, lines);
                        EXPECT_EQ(shown, whole);
                        continue;
                    }
                    EXPECT_GT(linesOf(whole, width), lines);
                    // The characters kept, and the text with one more.
                    auto keeping = [&](size_t n) {
                        return mode == Truncation::tail ? utf8(t.substr(0, n)) + ellipsis : ellipsis + utf8(t.substr(t.size() - n));
                    };
                    size_t kept = 0;
                    while (kept < t.size() && keeping(kept) != shown) ++kept;
                    ASSERT_EQ(shown, keeping(kept));
                    EXPECT_LE(linesOf(shown, width), lines);
                    if (kept < t.size()) {
                        EXPECT_GT(linesOf(keeping(kept + 1), width), lines);
                    }
                }
}

// One text's measures serve every offer it gets, in any order: each is what a measurement of that
// offer alone gives, though offers of one width share its shaping and offers leaving the same lines
// share a cut.
TEST(TextMeasure, OffersInAnyOrderMeasureAsAlone) {
    const std::string longer = "START one two three four five six seven eight nine ten eleven twelve END 会议同传";
    TextStyle scaled = style(13, 1);
    scaled.minimumScaleFactor = 0.5;
    TextStyle spaced = style(13);
    spaced.lineSpacing = 6;
    const std::vector<std::pair<std::string, TextStyle>> texts{
        {longer, style(13, 2, Truncation::head)}, {longer, style(13)}, {longer, style(15, 3, Truncation::middle)},
        {"sentence 12", style(13, 2, Truncation::head)}, {longer, scaled}, {longer, spaced}};
    using Offer = std::pair<std::optional<double>, std::optional<double>>;
    const std::vector<Offer> offers{{std::nullopt, std::nullopt}, {0.0, std::nullopt}, {0.0, 0.0}, {0.0, 20.0}, {0.0, 40.0},
                                    {0.0, 146.0}, {120.0, std::nullopt}, {120.0, 19.0}, {120.0, 40.0}, {120.0, 300.0},
                                    {60.0, 60.0}, {std::nullopt, 10.0}, {kInfinity, 20.0}, {-5.0, std::nullopt}, {900.0, 20.0}};
    for (const auto& [t, st] : texts)
        for (bool backwards : {false, true}) {
            text::Measures shared({{t}}, st);
            for (size_t i = 0; i < offers.size(); ++i) {
                const auto& [w, h] = offers[backwards ? offers.size() - 1 - i : i];
                SCOPED_TRACE(t + " lines " + std::to_string(st.lineLimit.value_or(0)) + " at " + (w ? std::to_string(*w) : "-") +
                             " x " + (h ? std::to_string(*h) : "-"));
                text::Measures alone({{t}}, st);
                const TextMetrics expected = alone.at(w, h);
                const TextMetrics& got = shared.at(w, h);
                EXPECT_EQ(got.size, expected.size);
                EXPECT_EQ(got.lines, expected.lines);
                EXPECT_EQ(got.truncated, expected.truncated);
                EXPECT_EQ(got.scale, expected.scale);
                EXPECT_EQ(got.firstBaseline, expected.firstBaseline);
                EXPECT_EQ(got.lastBaseline, expected.lastBaseline);
                EXPECT_EQ(got.shown, expected.shown);
            }
        }
}

// A text node keeps its text's measures from the first time it is measured: a text built again with
// other words or another font, or laid out at another width, is measured anew.
struct Rebuilt {
    std::string text = "alphabet soup with words";
    double size = 13;
};
struct Note {
    Rebuilt r;
    View body() const { return Text(r.text).font(Font::system(r.size)); }
    bool operator==(const Note& o) const { return r.text == o.r.text && r.size == o.r.size; }
};

struct Relayout {
    const char* what;
    bool equatable;
    std::function<void(Rebuilt&, Host&)> change;
    std::function<bool(Rect before, int linesBefore, Rect after, int linesAfter)> holds;
};

void PrintTo(const Relayout& c, std::ostream* os) { *os << c.what; }

class TextRelayout : public ::testing::TestWithParam<Relayout> {};

TEST_P(TextRelayout, FollowsItsTextFontAndWidth) {
    const Relayout& c = GetParam();
    Rebuilt r;
    Host host([&r, &c] {
        View note = c.equatable ? EquatableView(Note{r}) : View(Note{r});
        return VStack(HorizontalAlignment::leading, 0.0, {note, Spacer()});
    }, {400, 200});
    auto before = host.get(Query::text(r.text));
    const Rect f0 = before.frame();
    const int l0 = before.lineCount();
    c.change(r, host);
    host.invalidate();
    auto after = host.get(Query::text(r.text));
    EXPECT_TRUE(c.holds(f0, l0, after.frame(), after.lineCount()))
        << c.what << ": " << f0 << " " << l0 << " lines -> " << after.frame() << " " << after.lineCount() << " lines";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TextRelayout,
    ::testing::Values(
        Relayout{"longer text", false, [](Rebuilt& r, Host&) { r.text += " and more"; },
                 [](Rect a, int, Rect b, int) { return b.width > a.width + 10; }},
        Relayout{"larger font", false, [](Rebuilt& r, Host&) { r.size = 20; }, [](Rect a, int, Rect b, int) { return b.height > a.height + 3; }},
        Relayout{"narrower window", false, [](Rebuilt&, Host& h) { h.setSize({60, 200}); },
                 [](Rect, int a, Rect b, int lb) { return lb > a && b.width <= 60; }},
        Relayout{"equatable, longer text", true, [](Rebuilt& r, Host&) { r.text += " and more"; },
                 [](Rect a, int, Rect b, int) { return b.width > a.width + 10; }},
        Relayout{"equatable, larger font", true, [](Rebuilt& r, Host&) { r.size = 20; },
                 [](Rect a, int, Rect b, int) { return b.height > a.height + 3; }},
        Relayout{"equatable, narrower window", true, [](Rebuilt&, Host& h) { h.setSize({60, 200}); },
                 [](Rect, int a, Rect b, int lb) { return lb > a && b.width <= 60; }}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (auto& ch : n)
            if (ch == ' ' || ch == ',') ch = '_';
        return n;
    });

TEST(TextView, HeadTruncationOverTwoLinesShowsTheEnd) {
    const std::string s = "这是一段很长的字幕文字，会议里的人正在说话，最后一句是结尾";
    Host host([s] { return Text(s).lineLimit(2).truncationMode(Truncation::head).font(Font::system(14)).frame(120.0, std::nullopt); },
              {300, 200});
    auto t = host.get(Query::text(s));
    EXPECT_EQ(t.lineCount(), 2);
    std::string shown = t.shownText();
    EXPECT_EQ(shown.rfind("\u2026", 0), 0u) << shown;
    EXPECT_NE(shown.find("最后一句是结尾"), std::string::npos) << shown;
}

TEST(TextView, HeightOfferedLimitsTheLines) {
    const std::string s = "one two three four five six seven eight nine ten eleven twelve thirteen";
    Host host([s] { return Text(s).frame(80.0, 20.0); }, {300, 200});
    auto t = host.get(Query::text(s));
    EXPECT_EQ(t.lineCount(), 1);
    EXPECT_LE(t.frame().height, 20);
}

TEST(TextView, ConcatenatedRunsKeepTheirWeights) {
    Host host([] { return Text({ui::Run("名称", FontWeight::bold), ui::Run(" 说明")}).font(Font::system(12)); });
    auto t = host.get(Query::text("名称 说明"));
    auto& n = static_cast<TextNode&>(t.node());
    ASSERT_EQ(n.runs.size(), 2u);
    EXPECT_EQ(n.runs[0].weight, FontWeight::bold);
    EXPECT_FALSE(n.runs[1].weight.has_value());
    EXPECT_EQ(t.font()->size, 12);
}

TEST(TextView, AWrappedTextWhoseLinesDifferInHeightKeepsThemAll) {
    // The Latin semibold run on the second line is drawn in another face, of another line height, than
    // the Chinese first line.
    Host host(
        [] {
            return HStack(VerticalAlignment::top, 0.0,
                          {Text({ui::Run("在 Zoom、Meet 或 Teams 里，把麦克风选为 "), ui::Run("Ondrel Microphone", FontWeight::semibold)})
                               .font(Font::system(11))
                               .fixedSize(false, true)
                               .id("t"),
                           Spacer(0.0)});
        },
        {300, 200});
    auto t = host.get(Query::id("t"));
    EXPECT_EQ(t.lineCount(), 2);
    EXPECT_EQ(t.shownText(), t.text());
}

TEST(TextView, MonospacedDigitsGiveEqualWidths) {
    Host a([] { return Text("11:11").font(Font::system(12).monospacedDigit()); });
    Host b([] { return Text("00:00").font(Font::system(12).monospacedDigit()); });
    EXPECT_NEAR(a.get(Query::text("11:11")).frame().width, b.get(Query::text("00:00")).frame().width, 0.51);
}

// A text drawn again where nothing that decides its pixels changed (given the pixels it left there before)
// shows what drawing it glyph by glyph shows: at another scale, pixel phase, place, colour or appearance,
// over a background, in a layer, with glyphs that touch, cut by a clip, after its layout was laid out again
// at another scale, and over other pixels than the last time.
TEST(TextDrawing, DrawnAgainShowsWhatItsGlyphsDraw) {
    struct Case {
        const char* name;
        std::string text;
        double scale;
        Point at;
        Color color = Color::black();
        Appearance appearance = Appearance::light;
        std::optional<Color> background = std::nullopt;
        std::optional<Rect> clip = std::nullopt;
        std::optional<double> width = std::nullopt;
        double layer = 1;
        std::optional<Color> then = std::nullopt;  // the background it is drawn over at last
        std::optional<Rect> thenCut = std::nullopt;  // a clip of whole pixels across it, drawn at last
    };
    const Case cases[] = {
        {.name = "1x", .text = "正在听", .scale = 1, .at = {5, 4}},
        {.name = "2x", .text = "正在听", .scale = 2, .at = {5, 4}},
        {.name = "1x after 2x", .text = "正在听", .scale = 1, .at = {5, 4}},
        {.name = "half a pixel over", .text = "正在听", .scale = 1, .at = {5.5, 4.25}},
        {.name = "another place, same phase", .text = "正在听", .scale = 1, .at = {17.5, 9.25}},
        {.name = "1.5x", .text = "00:15 Ondrel", .scale = 1.5, .at = {3.3, 2.6}},
        {.name = "translucent over a colour", .text = "00:15 Ondrel", .scale = 1, .at = {4, 3},
         .color = Color::srgb(1, 1, 1, 0.7), .background = Color::srgb(0.08, 0.1, 0.16)},
        {.name = "dark", .text = "00:15 Ondrel", .scale = 1, .at = {4, 3}, .color = Color::label(),
         .appearance = Appearance::dark, .background = Color::srgb(0.2, 0.2, 0.2)},
        {.name = "cut by a clip", .text = "会议 fig", .scale = 1, .at = {2, 2}, .color = Color::srgb(0.1, 0.2, 0.8),
         .clip = Rect{6, 0, 20.5, 13.5}},
        {.name = "glyphs that touch, in a layer", .text = "beta gamma", .scale = 1, .at = {12, 73.625},
         .background = Color::srgb(0.8, 0.9, 0.2), .layer = 0.4},
        {.name = "glyphs that touch, at 1.5x", .text = "beta gamma", .scale = 1.5, .at = {12, 66},
         .background = Color::srgb(0.8, 0.9, 0.4)},
        {.name = "two lines", .text = "会议纪要会议纪要会议纪要 again", .scale = 1, .at = {2.25, 1.75},
         .background = Color::whiteColor(), .width = 70},
        {.name = "over other pixels", .text = "正在听", .scale = 1, .at = {5, 4}, .color = Color::whiteColor(),
         .background = Color::srgb(0.1, 0.1, 0.2), .then = Color::srgb(0.6, 0.3, 0.2)},
        {.name = "cut by a clip of whole pixels", .text = "00:15 正在听", .scale = 2, .at = {3.25, 4.5},
         .color = Color::srgb(0.9, 0.9, 1), .background = Color::srgb(0.1, 0.1, 0.2), .clip = Rect{20, 0, 30, 14.5}},
        {.name = "then cut by a clip of whole pixels", .text = "00:15 正在听", .scale = 2, .at = {3.25, 4.5},
         .color = Color::srgb(0.9, 0.9, 1), .background = Color::srgb(0.1, 0.1, 0.2), .thenCut = Rect{20, 0, 30, 14.5}},
    };
    auto draw = [](const Case& c) {
        const TextStyle st = style(13);
        const TextMetrics m = text::measure({{c.text}}, st, c.width);
        auto bm = std::make_unique<Bitmap>(int(std::ceil(140 * c.scale)), int(std::ceil(100 * c.scale)));
        auto ctx = bm->context(c.scale, c.appearance);
        ctx->fill(Path::rect({0, 0, 140, 100}), Fill(Color::whiteColor()));
        if (c.layer < 1) ctx->beginLayer();
        if (c.background) ctx->fill(Path::rect({0, 0, 140, 100}), Fill(*c.background));
        if (c.clip) ctx->clip(Path::rect(*c.clip));
        text::draw(*ctx, m, st, {c.at.x, c.at.y, m.size.width, m.size.height}, c.color);
        if (c.layer < 1) ctx->endLayer(c.layer);
        return bm;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drawn glyph by glyph the first time at a phase; the next times from what it drew.
        const auto glyphs = draw(c);
        const Rgba corner = glyphs->pixel(0, 0);
        int inked = 0;
        for (int y = 0; y < glyphs->height(); ++y)
            for (int x = 0; x < glyphs->width(); ++x) inked += glyphs->pixel(x, y) == corner ? 0 : 1;
        EXPECT_GT(inked, 20);
        for (int again = 0; again < 2; ++again) EXPECT_LT(ondrel::testing::largestDifference(*glyphs, *draw(c)), 0.5) << "drawn again " << again + 1;
        if (c.thenCut) {
            // What the clip lets through is what the whole text drew there; the rest is left as it was.
            Case cut = c;
            cut.clip = c.thenCut;
            const auto got = draw(cut);
            const Rect px{c.thenCut->x * c.scale, c.thenCut->y * c.scale, c.thenCut->width * c.scale, c.thenCut->height * c.scale};
            int wrong = 0;
            for (int y = 0; y < got->height(); ++y)
                for (int x = 0; x < got->width(); ++x) {
                    const bool inside = x >= px.x && x < px.maxX() && y >= px.y && y < px.maxY();
                    wrong += got->pixel(x, y) == (inside ? glyphs->pixel(x, y) : corner) ? 0 : 1;
                }
            EXPECT_EQ(wrong, 0);
        }
        if (c.clip && !c.then) {
            // Then drawn whole: what no clip cut, as a clip that is not whole pixels has it drawn.
            Case whole = c;
            whole.clip.reset();
            Case cut = whole;
            cut.clip = Rect{0.3, 0.3, 139.4, 99.4};
            EXPECT_LT(ondrel::testing::largestDifference(*draw(cut), *draw(whole)), 0.5) << "drawn whole";
        }
        if (!c.then) continue;
        // Over another background: what its glyphs draw there, as a clip that is not whole pixels has it drawn.
        Case over = c;
        over.background = c.then;
        Case cut = over;
        cut.clip = Rect{0.3, 0.3, 139.4, 99.4};
        EXPECT_LT(ondrel::testing::largestDifference(*draw(cut), *draw(over)), 0.5);
    }
}

// Drawn inside a clip, a text shows there what it shows drawn whole, and nothing elsewhere: also where only
// its glyphs' ink reaches (marks stacked above a line, a glyph leaning past its advance), in a clip over one
// line's end, and in one beside it that it does not reach.
TEST(TextDrawing, DrawnInAClipShowsWhatItShowsThereDrawnWhole) {
    // The marks stacked on "Ấ" reach above the first line's logical top; the italic "f" leans past the text's width.
    TextStyle st = style(15);
    st.font.italic = true;
    const TextMetrics m = text::measure({{"Ấ̃̃̃̃̃̃ vfff\nwide second line f"}}, st, std::nullopt);
    ASSERT_EQ(m.lines, 2);
    const Rect frame{10, 14, m.size.width, m.size.height};
    auto draw = [&](std::optional<Rect> clip) {
        auto bm = std::make_unique<Bitmap>(int(frame.maxX()) + 30, int(frame.maxY()) + 20);
        auto ctx = bm->context(1, Appearance::light);
        ctx->fill(Path::rect({0, 0, double(bm->width()), double(bm->height())}), Fill(Color::whiteColor()));
        if (clip) ctx->clip(Path::rect(*clip));
        text::draw(*ctx, m, st, frame, Color::black());
        return bm;
    };
    const auto whole = draw(std::nullopt);
    const Rgba white = whole->pixel(0, 0);
    auto inked = [&](const Rect& r) {
        int n = 0;
        for (int y = int(r.y); y < int(r.maxY()); ++y)
            for (int x = int(r.x); x < int(r.maxX()); ++x) n += whole->pixel(x, y) == white ? 0 : 1;
        return n;
    };
    struct Case {
        const char* name;
        Rect clip;
        bool reached;  // whether the whole drawing has ink there
    };
    const double right = std::ceil(frame.maxX());
    const Case cases[] = {
        {"above the first line", {frame.x, 0, 40, std::floor(frame.y)}, true},
        {"past the width", {right, frame.y, 20, frame.height}, true},
        {"over the second line's end", {frame.x + 60, std::floor(frame.midY()) + 2, right - frame.x - 50, frame.height}, true},
        {"beside it", {right + 12, frame.y, 10, frame.height}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(inked(c.clip) > 0, c.reached);
        for (int again = 0; again < 2; ++again) {
            const auto got = draw(c.clip);
            int wrong = 0;
            for (int y = 0; y < got->height(); ++y)
                for (int x = 0; x < got->width(); ++x) {
                    const bool inside = c.clip.contains({x + 0.5, y + 0.5});
                    wrong += got->pixel(x, y) == (inside ? whole->pixel(x, y) : white) ? 0 : 1;
                }
            EXPECT_EQ(wrong, 0) << "drawn " << again + 1;
        }
    }
}

// A text's metrics keep the layout they were drawn with, shared with their copies: drawn another way,
// they draw as metrics drawn that way for the first time, and a copy drawn the first way still does.
TEST(TextDrawing, MetricsDrawnAnotherWayDrawAsNew) {
    struct Drawing {
        TextStyle style = ::ondrel::platform::ui::style(13);
        double width = 0;  // 0: the text's own
        Color color = Color::label();
        Appearance appearance = Appearance::light;
    };
    struct Case {
        const char* name;
        std::function<void(Drawing&, TextMetrics&)> change;
    };
    const Case cases[] = {
        {"colour", [](Drawing& d, TextMetrics&) { d.color = Color::systemRed(); }},
        {"appearance", [](Drawing& d, TextMetrics&) { d.appearance = Appearance::dark; }},
        {"narrower", [](Drawing& d, TextMetrics& m) { d.width = m.size.width / 2; }},
        {"weight", [](Drawing& d, TextMetrics&) { d.style.font.weight = FontWeight::bold; }},
        {"alignment", [](Drawing& d, TextMetrics& m) {
             d.style.alignment = TextAlignment::trailing;
             d.width = m.size.width + 30;
         }},
        {"runs replaced", [](Drawing&, TextMetrics& m) { m.shown = {{"会议纪要 other words"}}; }},
        {"run edited", [](Drawing&, TextMetrics& m) { m.shown[0].color = Color::systemBlue(); }},
    };
    auto draw = [](const TextMetrics& m, const Drawing& d) {
        auto bm = std::make_unique<Bitmap>(240, 60);
        auto ctx = bm->context(1, d.appearance);
        ctx->fill(Path::rect({0, 0, 240, 60}), Fill(Color::whiteColor()));
        text::draw(*ctx, m, d.style, {4.25, 3.5, d.width > 0 ? d.width : m.size.width, 50}, d.color);
        return bm;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextMetrics m = text::measure({{"会议纪要 meeting notes"}}, style(13), std::nullopt);
        const Drawing before;
        const auto first = draw(m, before);
        for (int again = 0; again < 2; ++again) (void)draw(m, before);
        const TextMetrics copy = m;
        Drawing after = before;
        c.change(after, m);
        TextMetrics fresh = m;
        fresh.drawn.reset();
        const auto expected = draw(fresh, after);
        EXPECT_GT(ondrel::testing::largestDifference(*first, *expected), 0.1) << "the change shows";
        EXPECT_LT(ondrel::testing::largestDifference(*expected, *draw(m, after)), 0.01);
        EXPECT_LT(ondrel::testing::largestDifference(*first, *draw(copy, before)), 0.01) << "the copy";
    }
}

// The layouts drawn are let go of once there are too many, or once the clock turned them out unused: metrics
// drawn before then draw as they did.
struct LetGo {
    const char* what;
    int others;                          // texts drawn meanwhile
    platform::runtime::Duration apart;   // of the main loop's clock between them
};

class LayoutsLetGo : public ::testing::TestWithParam<LetGo> {};

TEST_P(LayoutsLetGo, MetricsDrawnBeforeDrawAsThen) {
    ondrel::testing::ScopedMainLoop loop;
    auto draw = [](const TextMetrics& m, Size size) {
        auto bm = std::make_unique<Bitmap>(int(size.width), int(size.height));
        auto ctx = bm->context(1, Appearance::light);
        ctx->fill(Path::rect({0, 0, size.width, size.height}), Fill(Color::whiteColor()));
        text::draw(*ctx, m, style(13), {2.5, 3.25, m.size.width, m.size.height}, Color::black());
        return bm;
    };
    const TextMetrics m = text::measure({{"会议纪要 kept"}}, style(13), std::nullopt);
    const auto first = draw(m, {200, 30});
    for (int i = 0; i < GetParam().others; ++i) {
        loop.advance(GetParam().apart);
        (void)draw(text::measure({{std::to_string(i)}}, style(13), std::nullopt), {8, 8});
    }
    EXPECT_LT(ondrel::testing::largestDifference(*first, *draw(m, {200, 30})), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Ways, LayoutsLetGo,
                         ::testing::Values(LetGo{"too_many", 4200, {}}, LetGo{"turned_out", 3, std::chrono::seconds(40)}),
                         [](const auto& info) { return std::string(info.param.what); });

// A live subtitle is a new text at every piece, never looked up again once the next came: over a long meeting
// the measurements kept are those of the texts still in use, not of every text the line passed through.
TEST(TextMeasure, TextsNoLongerLookedUpAreLetGoAsTheClockMovesOn) {
    using namespace std::chrono_literals;
    ondrel::testing::ScopedMainLoop loop;
    const std::vector<TextRun> onScreen{{"会议纪要 on screen"}};
    const auto kept = text::measuresOf(onScreen, style(13));
    std::vector<std::weak_ptr<text::Measures>> passed;
    std::string line;
    for (int piece = 0; piece < 600; ++piece) {  // twenty minutes, a piece every 2 s
        line += " word" + std::to_string(piece);
        passed.push_back(text::measuresOf({{line}}, style(13)));
        ASSERT_EQ(text::measuresOf(onScreen, style(13)), kept) << "a text looked up all along stays measured";
        loop.advance(2s);
    }
    const auto alive = std::count_if(passed.begin(), passed.end(), [](const auto& m) { return !m.expired(); });
    EXPECT_LE(alive, 31) << "only the pieces of the last minute or so are kept";
    EXPECT_TRUE(passed.front().expired());
}

// The texts a process measures after its fonts were prepared on another thread, one size per line: its
// own process, so that no text was measured before.
constexpr const char* kPreparedFontsOutput = "ONDREL_PREPARED_FONTS_OUTPUT";

std::string measuredSizes() {
    std::string out;
    for (const char* text : {"Ondrel 会议 12:30", "今天的评审", "mmm iii"})
        for (double size : {11.0, 13.0, 16.0, 24.0})
            for (FontWeight weight : {FontWeight::regular, FontWeight::semibold}) {
                TextStyle s = style(size);
                s.font.weight = weight;
                const auto m = text::measure({{text}}, s, std::nullopt);
                char buf[64];
                for (double v : {m.size.width, m.size.height, m.firstBaseline}) {
                    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
                    out += ' ';
                }
                out += '\n';
            }
    return out;
}

TEST(TextMeasure, PreparedFontsChild) {
    const char* output = std::getenv(kPreparedFontsOutput);
    if (!output) GTEST_SKIP() << "run by PreparedFontsMeasureAsTheOthers";
    text::prepareFonts();
    std::ofstream(output) << measuredSizes();
}

// Fonts prepared on a thread of their own give the same sizes as fonts loaded where they are measured.
TEST(TextMeasure, PreparedFontsMeasureAsTheOthers) {
    const std::filesystem::path output = std::filesystem::temp_directory_path() /
                                         ("ondrel-prepared-fonts-" + std::to_string(::getpid()));
    ASSERT_TRUE(ondrel::testing::runCaseAlone("TextMeasure.PreparedFontsChild",
                                              {std::string(kPreparedFontsOutput) + "=" + output.string()}));
    std::ifstream in(output);
    std::stringstream prepared;
    prepared << in.rdbuf();
    std::filesystem::remove(output);
    EXPECT_EQ(prepared.str(), measuredSizes());
    EXPECT_FALSE(prepared.str().empty());
}

}  // namespace
}  // namespace ondrel::platform::ui
