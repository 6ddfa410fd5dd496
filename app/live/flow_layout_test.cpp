/*
 * Checks the wrapping layout by its numbers and the small text views by what they show. A table of
 * boxes gives the expected total size and the frame of each box, and a probe child records the
 * proposals it receives while being measured. The text views are hosted, searched by text or id,
 * then tapped or hovered to see the tree change. The fixtures derive from MainLoopTest.
 */
#include <gtest/gtest.h>

#include "app/live/flow_layout.h"
#include "app/live/palette.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Host;
using ui::Query;
using ui::Rect;
using ui::View;

// The id holds the index, "b0", "b1" and so on, which is how the test finds each box's frame again
// after layout.
View Box(int i, double w, double h) { return View(ui::Color::black()).frame(w, h).id("b" + std::to_string(i)); }

struct FlowCase {
    const char* name;
    std::vector<std::pair<double, double>> boxes;
    // Without a value the host is asked for its ideal size with no width proposed.
    std::optional<double> width;
    ui::Size size;
    std::vector<Rect> frames;  // relative to the layout's origin
};

class FlowTable : public testing::MainLoopTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowTable, MeasuresAndPlacesRows) {
    const auto& c = GetParam();
    std::vector<View> kids;
    for (size_t i = 0; i < c.boxes.size(); ++i) kids.push_back(Box(int(i), c.boxes[i].first, c.boxes[i].second));
    Host host([&] { return FlowLayout::view(10, kids).id("flow"); }, {1000, 1000});
    ui::Size size = c.width ? host.idealSize(*c.width) : host.idealSize();
    EXPECT_EQ(size, c.size) << c.name;
    // Frames are compared relative to the layout's own origin, so it does not matter where the
    // host puts the layout within its 1000 by 1000 area.
    Rect origin = host.get(Query::id("flow")).frame();
    for (size_t i = 0; i < c.frames.size(); ++i) {
        Rect f = host.get(Query::id("b" + std::to_string(i))).frame();
        EXPECT_EQ(f.offsetBy(-origin.x, -origin.y), c.frames[i]) << c.name << " box " << i;
    }
}

// In "exact fit" 50 + 10 + 60 = 120 just fills the first row, which is 20 high, so the third box
// starts at y = 20 + 10 = 30 and the total height is 30 + 5 = 35. In "wide first" the box keeps
// its 200 points while the reported width stays at 120.
INSTANTIATE_TEST_SUITE_P(
    Flow, FlowTable,
    ::testing::Values(
        FlowCase{"empty", {}, 120.0, {120, 0}, {}},
        FlowCase{"empty without a width", {}, std::nullopt, {400, 0}, {}},
        // Exactly reaching the right edge does not wrap; rows are top-aligned.
        FlowCase{"exact fit", {{50, 10}, {60, 20}, {30, 5}}, 120.0, {120, 35}, {{0, 0, 50, 10}, {60, 0, 60, 20}, {0, 30, 30, 5}}},
        // The first child of a row never wraps, even when too wide; the next one starts a new row.
        FlowCase{"wide first", {{200, 10}, {20, 10}}, 120.0, {120, 30}, {{0, 0, 200, 10}, {0, 20, 20, 10}}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "exact fit" becomes
        // "exact_fit".
        std::string n = info.param.name;
        // The cast matters because isalnum is undefined for negative char values.
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// A child that counts how it is measured.
struct Probe : ui::Layout {
    // Borrowed from the test, which must set it before the first measurement and keep the vector
    // alive as long as the host.
    std::vector<ui::Proposal>* seen;
    ui::Size sizeThatFits(ui::Proposal p, std::vector<ui::LayoutSubview>&) const override {
        seen->push_back(p);
        // Without a width the probe claims 300, more than the 100 on offer, which forces the
        // second question; asked with 100 it answers 100.
        return {p.width ? std::min(*p.width, 300.0) : 300.0, 10};
    }
    void placeSubviews(Rect, ui::Proposal, std::vector<ui::LayoutSubview>&) const override {}
};

class FlowMeasure : public testing::MainLoopTest {};

TEST_F(FlowMeasure, WideSubviewIsMeasuredAgainWithTheWidth) {
    std::vector<ui::Proposal> seen;
    auto probe = std::make_shared<Probe>();
    probe->seen = &seen;
    Host host([&] { return FlowLayout::view(6, {ui::CustomLayout(probe, {})}); }, {1000, 1000});
    host.idealSize(100);
    // At least two, as further measurements do no harm; the assertion stops the test before
    // seen[0] and seen[1] are read from a shorter list.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(seen[0].width.has_value());
    EXPECT_EQ(seen[1].width, 100.0);
}

NoteTerm term(std::string name, std::string note = "", std::vector<std::string> heard = {}) {
    return NoteTerm{std::move(name), std::move(note), std::move(heard)};
}

class TextViews : public testing::MainLoopTest {};

TEST_F(TextViews, TermChipsCollapseAfterEightAndExpand) {
    std::vector<NoteTerm> eight, nine;
    // Puts T0 to T7 into eight and T8 alone into nine; the insert below then sets the eight in
    // front, so T8 is last by position.
    for (int i = 0; i < 9; ++i) (i < 8 ? eight : nine).push_back(term("T" + std::to_string(i)));
    nine.insert(nine.begin(), eight.begin(), eight.end());
    nine.back().heard = {"听错"};  // ordered first
    Host few([&] { return View(TermChips{eight, false}); }, {400, 400});
    EXPECT_EQ(few.findAll(Query::containing("T")).size(), 8u);
    EXPECT_FALSE(few.find(Query::id("toggle")));
    Host many([&] { return View(TermChips{nine, false}); }, {400, 400});
    EXPECT_TRUE(many.find(Query::text("T8"))) << "terms with misheard forms come first";
    // With T8 moved to the front, the eight visible chips are T8 and T0 to T6, which leaves T7 as
    // the hidden one.
    EXPECT_FALSE(many.find(Query::text("T7")));
    EXPECT_TRUE(many.find(Query::text("展开全部 9 个")));
    many.get(Query::text("展开全部 9 个")).tap();
    EXPECT_TRUE(many.find(Query::text("T7")));
    EXPECT_TRUE(many.find(Query::text("收起")));
}

TEST_F(TextViews, TermChipShowsNameNoteAndTwoHeardForms) {
    Host host([] {
        return View(TermChips{{term("Ondrel", "产品名", {"欧德", "奥德尔", "偶的"}), term("Kim")}, true});
    }, {400, 400});
    auto chip = host.get(Query::text("Ondrel 产品名"));
    EXPECT_EQ(chip.font()->size, 12);
    // Three forms are given and the third is dropped without a sign of it.
    EXPECT_TRUE(host.find(Query::text("原识别 欧德、奥德尔")));
    EXPECT_EQ(*host.get(Query::text("原识别 欧德、奥德尔")).foreground(), Palette::tertiary);
    EXPECT_TRUE(host.find(Query::text("Kim"))) << "an empty note shows only the name";
    // One match, since "Kim" has no heard forms and so gets no such line even with showHeard on.
    EXPECT_EQ(host.findAll(Query::containing("原识别")).size(), 1u);
    EXPECT_EQ(*host.get(Query::id("Ondrel")).fill(), Palette::fill);
}

TEST_F(TextViews, TagLooksDifferOnlyInColours) {
    Host plain([] { return View(Tag{"直播", false}); });
    Host live([] { return View(Tag{"直播", true}); });
    auto a = plain.get(Query::text("直播")), b = live.get(Query::text("直播"));
    EXPECT_EQ(*a.foreground(), Palette::secondary);
    EXPECT_EQ(*b.foreground(), Palette::accentInk);
    EXPECT_EQ(*a.parent()->parent()->background(), Palette::fill);
    EXPECT_EQ(*b.parent()->parent()->background(), Palette::accentPale);
    // Equal sizes mean that switching live does not move the views around a tag.
    EXPECT_EQ(plain.rootElement().frame().size(), live.rootElement().frame().size());
    EXPECT_EQ(a.font()->weight, ui::FontWeight::semibold);
}

TEST_F(TextViews, TimeLinkJumpsAndUnderlinesOnlyWhileHovered) {
    std::vector<double> jumps;
    Host host([&] { return View(TimeLink{"01:02", 62.5, [&](double t) { jumps.push_back(t); }}); });
    auto link = host.get(Query::text("01:02"));
    EXPECT_FALSE(link.isUnderlined());
    EXPECT_EQ(link.tooltip(), "回到原话");
    EXPECT_TRUE(link.font()->monospacedDigits);
    link.hover(true);
    // The link is looked up afresh after each hover change, so the check does not rest on an
    // element fetched before it.
    EXPECT_TRUE(host.get(Query::text("01:02")).isUnderlined());
    host.get(Query::text("01:02")).hover(false);
    EXPECT_FALSE(host.get(Query::text("01:02")).isUnderlined());
    host.get(Query::text("01:02")).tap();
    // The half second shows that the jump uses t; the text "01:02" alone would give 62.
    EXPECT_EQ(jumps, std::vector<double>{62.5});
}

TEST_F(TextViews, FramedListStretchesAndOutlines) {
    Host host([] { return View(FramedList{{ui::Text("一"), ui::Text("二")}}); }, {300, 200});
    auto list = host.get(Query::kind("Overlay"));
    EXPECT_EQ(list.frame().width, 300);
    EXPECT_EQ(*list.strokeColor(), Palette::line);
    EXPECT_EQ(host.get(Query::text("二")).frame().x, 0) << "content at the leading edge";
    // The second item begins exactly where the first ends, so the list adds no gap between them.
    EXPECT_EQ(host.get(Query::text("二")).frame().y, host.get(Query::text("一")).frame().maxY());
}

}  // namespace
}  // namespace ondrel
