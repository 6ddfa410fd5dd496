/*
 * Builds small view trees in a Host without a real window and checks how styled text, strokes and
 * font metrics come out, then how text is selected and copied. The style tests find a node with a
 * Query and read its frame, scale, line count or font back, and where the drawing itself matters,
 * they read pixels from a snapshot. The selection tests share a fixture that swaps in a headless
 * backend, and send mouse and key events at points worked out from the frame of the text. Their
 * steps build on each other, since each press, menu choice or rebuild starts from the selection
 * the one before it left.
 */
#include <gtest/gtest.h>

#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

TEST(TextStyle, HighlightedRunsAreDrawnBehindTheirTextOnly) {
    // The channels are picked apart again below: a pixel counts as marked when its red is near
    // 1.0, its blue near 0.639 and it is almost opaque, which tells it from glyph ink and from the
    // empty background.
    Color mark = Color::srgb(1.0, 0.906, 0.639);
    Host host(Text({TextRun{"aaaa "}, TextRun{"hit"}.highlighted(mark), TextRun{" bbbb"}}).fixedSize(), {200, 40});
    auto text = host.get(Query::containing("hit"));
    EXPECT_EQ(text.highlightedRuns(), std::vector<std::string>{"hit"});
    auto bm = host.snapshot(1);
    Rect f = text.frame();
    // One row of pixels is scanned across the text at scale 1, so points and pixels match. Marked
    // pixels less than 6 from the middle count as hits, the others as outside.
    int hits = 0, outside = 0;
    for (int x = int(f.x); x < int(f.maxX()); ++x) {
        Rgba p = bm->pixel(x, int(f.y) + 2);  // above the letters, inside the line
        bool isMark = std::abs(p.r - 1.0) < 0.02 && std::abs(p.b - 0.639) < 0.03 && p.a > 0.95;
        (x > f.midX() - 6 && x < f.midX() + 6 ? hits : outside) += isMark;
    }
    // The window around the middle is about 12 pixels wide and at least 9 must be marked. Up to 13
    // may lie outside it, because the run itself can be wider than the window.
    EXPECT_GT(hits, 8) << "the highlight sits behind the middle run";
    EXPECT_LT(outside, 14) << "and not behind the runs around it";
}

// A one-line text shrinks to fit before it is cut, never below its minimum scale.
TEST(TextStyle, AOneLineTextShrinksDownToItsMinimumScaleBeforeItIsCut) {
    const std::string line = "实时翻译 Live interpretation";
    Host natural(Text(line).font(Font::system(14)).fixedSize(), {400, 40});
    // The unconstrained width at full size; the cases offer shares of it, so they hold whatever
    // font is installed.
    double full = natural.get(Query::text(line)).frame().width;
    struct Case {
        const char* name;
        double width, factor;
        double lowest, highest;  // the scale expected
        bool cut;
    };
    // A width of 0.93 of the full one needs a scale of about 0.93, which a floor of 0.85 allows.
    // At 0.6 the text would still take 0.75 of its full width at the 0.75 floor, so it stays at
    // that scale and is cut. A factor of 1 forbids shrinking, so even 0.93 cuts.
    const Case cases[] = {
        {"room enough", full + 4, 0.85, 1, 1, false},
        {"shrinks a little", full * 0.93, 0.85, 0.85, 0.95, false},
        {"shrinks to the panel tier's floor", full * 0.86, 0.85, 0.85, 0.88, false},
        {"cut at the label floor", full * 0.6, 0.75, 0.75, 0.75, true},
        {"no factor: cut at full size", full * 0.93, 1, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(Text(line).font(Font::system(14)).lineLimit(1).minimumScaleFactor(c.factor).frame(c.width, 40.0), {400, 40});
        auto text = host.get(Query::text(line));
        EXPECT_GE(text.textScale(), c.lowest);
        EXPECT_LE(text.textScale(), c.highest);
        EXPECT_EQ(text.lineCount(), 1);
        // A cut shows as a shown text that differs from the one given, so shrinking alone must
        // leave the two equal.
        EXPECT_EQ(text.shownText() != line, c.cut) << text.shownText();
        EXPECT_LE(text.frame().width, c.width + 0.5);
    }
}

// Inspection reads the whole stroke of a shape: its dash pattern, caps and joins as well as its width.
TEST(TextStyle, InspectionReadsAStrokesDashAndCaps) {
    StrokeStyle dashed{2, LineCap::round, LineJoin::bevel, {4, 3}, 1};
    Host host(HStack({RoundedRectangle(6).stroke(Color::black(), dashed).frame(40, 20).accessibilityLabel("dashed"),
                      Circle().strokeBorder(Color::black(), 1.5).frame(20, 20).accessibilityLabel("plain"),
                      Circle().fill(Color::black()).frame(20, 20).accessibilityLabel("filled")}),
              {200, 40});
    auto style = host.get(Query::label("dashed")).strokeStyle();
    // Stops the test here when there is no style, as the lines after it dereference the optional.
    ASSERT_TRUE(style);
    EXPECT_EQ(style->width, 2);
    EXPECT_EQ(style->cap, LineCap::round);
    EXPECT_EQ(style->join, LineJoin::bevel);
    EXPECT_EQ(style->dash, (std::vector<double>{4, 3}));
    EXPECT_EQ(style->dashPhase, 1);
    auto plain = host.get(Query::label("plain")).strokeStyle();
    // A stroke given only a width falls back to butt caps and no dashes, while a shape that is
    // only filled reports no stroke at all.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->cap, LineCap::butt);
    EXPECT_TRUE(plain->dash.empty());
    EXPECT_FALSE(host.get(Query::label("filled")).strokeStyle());
}

TEST(TextStyle, TrackingWidensATextByItsSpacingBetweenCharacters) {
    Host plain(Text("abcdef").fixedSize(), {300, 40});
    Host tracked(Text("abcdef").tracking(3).fixedSize(), {300, 40});
    auto a = plain.get(Query::text("abcdef")), b = tracked.get(Query::text("abcdef"));
    EXPECT_EQ(b.letterSpacing(), 3);
    // Six characters have five gaps, so a spacing of 3 adds 15 points; counting it after the last
    // letter too would give 18 and fail.
    EXPECT_NEAR(b.frame().width - a.frame().width, 5 * 3, 0.51);
}

// A fixed-size text is laid out in the very width it measured. Were the spacing missing from that
// width, the last letter would wrap or be cut; 0.8 tries a fractional spacing as well.
TEST(TextStyle, ATrackedTextFitsTheWidthItMeasured) {
    for (double points : {0.8, 3.0}) {
        Host tracked(HStack({Text("LIVE").font(Font::system(10, FontWeight::bold)).tracking(points).fixedSize(), Spacer()}), {300, 40});
        auto t = tracked.get(Query::text("LIVE"));
        EXPECT_EQ(t.shownText(), "LIVE") << points;
        EXPECT_EQ(t.lineCount(), 1) << points;
    }
}

TEST(TextStyle, TheRoundedDesignUsesItsOwnLettersAndKeepsChineseReadable) {
    Host standard(Text("Meeting 会议").font(Font::system(20)).fixedSize(), {300, 60});
    Host rounded(Text("Meeting 会议").font(Font::system(20, FontWeight::regular, FontDesign::rounded)).fixedSize(), {300, 60});
    // The design is set before the font here, and the font names no design of its own: it must not
    // reset the one already asked for.
    Host modified(Text("Meeting 会议").fontDesign(FontDesign::rounded).font(Font::system(20)).fixedSize(), {300, 60});
    auto r = rounded.get(Query::containing("Meeting"));
    EXPECT_EQ(r.font()->design, FontDesign::rounded);
    EXPECT_EQ(modified.get(Query::containing("Meeting")).font()->design, FontDesign::rounded);
    EXPECT_NE(r.frame().width, standard.get(Query::containing("Meeting")).frame().width) << "other letter shapes, other widths";
    EXPECT_EQ(r.lineCount(), 1);
}

TEST(TextStyle, FontMetricsMatchWhatATextOfOneLineTakes) {
    for (double size : {11.0, 13.0, 20.0}) {
        SCOPED_TRACE(size);
        FontMetrics m = metricsOf(Font::system(size));
        Host host(Text("Ag 会").font(Font::system(size)).fixedSize(), {300, 60});
        EXPECT_NEAR(m.lineHeight, host.get(Query::text("Ag 会")).frame().height, 0.51);
        EXPECT_GT(m.ascent, m.capHeight);
        EXPECT_GT(m.capHeight, m.xHeight);
        EXPECT_GT(m.xHeight, 0);
        EXPECT_GT(m.descent, 0);
        // Compares the ascent per point of size, so 11 and 20 points are held against 13.
        EXPECT_NEAR(m.ascent / size, metricsOf(Font::system(13)).ascent / 13, 0.02) << "metrics scale with the size";
    }
}

// Runs each selection test on a headless backend. install() hands back the backend it replaces,
// which is kept for the length of the test and put back afterwards, so later tests find the one
// they had.
class Selectable : public testing::MainLoopTest {
protected:
    void SetUp() override { previous = Backend::install(std::make_shared<HeadlessBackend>()); }
    void TearDown() override { Backend::install(previous); }
    std::shared_ptr<Backend> previous;
};

TEST_F(Selectable, PressAndDragSelectAndTheSelectionCopies) {
    Host host([] {
        return VStack({Text("selectable words here").textSelection().fixedSize(), Text("plain words").fixedSize(),
                       Rectangle().fill(Color::black()).frame(50.0, 20.0)});
    }, {300, 100});
    Rect f = host.get(Query::text("selectable words here")).frame();
    // A press returns true when selectable text takes it; the same press on the plain text below
    // returns false.
    EXPECT_TRUE(host.mouseDown({f.x + 1, f.midY()}));
    host.mouseDragged({f.maxX() + 40, f.midY()});
    host.mouseUp({f.maxX() + 40, f.midY()});
    EXPECT_EQ(host.selectedText(), "selectable words here") << "a drag past the end selects to the end";
    Pasteboard::clear();
    EXPECT_TRUE(host.editKey("c", KeyModifiers::cmd()));
    EXPECT_EQ(Pasteboard::string(), "selectable words here");
    // The text has 21 characters, so this is their average width. "words" covers characters 11 to
    // 15, and aiming at 13 lands near its middle, which leaves room for letters of unequal width.
    double perChar = f.width / 21;
    // The last argument is the click count: 2 selects the word under the pointer, and 3, used in
    // the tests below, the whole text.
    host.mouseDown({f.x + perChar * 13, f.midY()}, 2);
    host.mouseUp({f.x + perChar * 13, f.midY()});
    EXPECT_EQ(host.selectedText(), "words");
    Rect box = host.get(Query::kind("Shape")).frame();
    host.tapAt({box.midX(), box.midY()});
    EXPECT_EQ(host.selectedText(), "") << "a click elsewhere drops the selection";
    Rect p = host.get(Query::text("plain words")).frame();
    EXPECT_FALSE(host.mouseDown({p.x + 2, p.midY()}));
    host.mouseUp({p.x + 2, p.midY()});
    EXPECT_EQ(host.selectedText(), "");
    EXPECT_FALSE(host.editKey("c", KeyModifiers::cmd())) << "with nothing selected the copy key passes on";
}

// A secondary click on selectable text offers "拷贝" for the selection, or for the word it selects when it
// falls outside the selection; the menu of the row around it follows.
TEST_F(Selectable, ASecondaryClickOffersToCopyBeforeTheRowsMenu) {
    int other = 0;
    Host host([&] {
        return VStack({Text("alpha beta gamma").textSelection().fixedSize(),
                       Text("row text").textSelection().fixedSize().contextMenu({MenuItem::button("这句是谁说的", [&] { ++other; })}),
                       Text("plain").fixedSize()});
    }, {300, 100});
    Rect f = host.get(Query::text("alpha beta gamma")).frame();
    // With 16 characters, position 8 falls inside "beta" (6 to 9) and position 14 inside "gamma"
    // (11 to 15).
    double perChar = f.width / 16;
    ASSERT_TRUE(host.rightClickAt({f.x + perChar * 8, f.midY()}));
    ASSERT_TRUE(host.openMenu());
    EXPECT_EQ(host.openMenu()->titles(), std::vector<std::string>{"拷贝"});
    EXPECT_EQ(host.selectedText(), "beta") << "the word under the pointer";
    Pasteboard::clear();
    EXPECT_TRUE(host.chooseMenuItem("拷贝"));
    EXPECT_EQ(Pasteboard::string(), "beta");
    host.mouseDown({f.x + 1, f.midY()}, 3);
    host.mouseUp({f.x + 1, f.midY()});
    // Everything is selected by now. Had this click picked a word afresh, the selection would have
    // become "gamma".
    host.rightClickAt({f.x + perChar * 14, f.midY()});
    EXPECT_EQ(host.selectedText(), "alpha beta gamma") << "a click inside the selection keeps it";
    host.dismissMenu();
    Rect row = host.get(Query::text("row text")).frame();
    host.rightClickAt({row.x + 2, row.midY()});
    ASSERT_TRUE(host.openMenu());
    // The copy entry comes first, then a separator, then the row's own item.
    EXPECT_EQ(host.openMenu()->titles(), (std::vector<std::string>{"拷贝", "---", "这句是谁说的"}));
    host.dismissMenu();
    Rect plain = host.get(Query::text("plain")).frame();
    EXPECT_FALSE(host.rightClickAt({plain.x + 2, plain.midY()})) << "plain text has no menu";
}

TEST_F(Selectable, TheSelectionIsDrawnAndOutlivesARebuild) {
    int n = 0;
    Host host([&] { return VStack({Text("会议记录").textSelection().font(Font::system(20)).fixedSize(), Text(std::to_string(n))}); }, {200, 80});
    Rect f = host.get(Query::text("会议记录")).frame();
    // Nothing is painted at this corner before the selection, so the colour read from the same
    // pixel later can only come from the highlight.
    EXPECT_EQ(host.snapshot(1)->pixel(int(f.x) + 1, int(f.y) + 1).a, 0);
    host.mouseDown({f.x + 1, f.midY()}, 3);
    host.mouseUp({f.x + 1, f.midY()});
    EXPECT_EQ(host.selectedText(), "会议记录");
    // Changes the second text, so the rebuilt tree differs from the old one while the selected
    // text stays the same.
    ++n;
    host.invalidate();
    host.render();
    EXPECT_EQ(host.selectedText(), "会议记录");
    auto bm = host.snapshot(1);
    Rgba px = bm->pixel(int(f.x) + 1, int(f.y) + 1);
    Rgba accent = Color::accentColor().resolve();
    // The pixel's alpha carries the strength of the wash, and its blue is compared with the
    // accent's own, not with a share of it.
    EXPECT_NEAR(px.a, 0.3, 0.02) << "a wash of the accent colour";
    EXPECT_NEAR(px.b, accent.b, 0.05);
}

}  // namespace
}  // namespace ondrel::platform::ui
