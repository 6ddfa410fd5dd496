/*
 * Builds small view trees in a Host, which lays them out in a window of a given size, and compares
 * the resulting frames with rectangles worked out by hand. A table of cases covers stacks,
 * spacers, frames, padding, overlays and priorities; separate tests cover text, scrolling, custom
 * layouts and how often a stack measures its children. Frames are in window coordinates, so a
 * child's rectangle already includes its parent's origin and the current scroll offset. Where a
 * size depends on the font, the tests compare two measured values or use bounds instead of fixed
 * numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ui/host.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {
namespace {

// A fixed-size block that is easy to find.
View Block(const std::string& id, double w, double h) { return View(Color::srgb(1, 0, 0)).frame(w, h).id(id); }

// Searches the tree again on each call, so the result reflects the latest layout, for instance
// after a scroll or a tap.
Rect frameOf(Host& host, const std::string& id) { return host.get(Query::id(id)).frame(); }

// One row of the table: the tree to build, the window to lay it out in and the frames to expect by
// id. Ids left out of `frames` go unchecked. `name` also becomes the gtest case name, so two names
// must still differ once their punctuation and spaces have turned into underscores.
struct LayoutCase {
    const char* name;
    std::function<View()> make;
    Size window;
    std::vector<std::pair<std::string, Rect>> frames;
};

class LayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTable, PlacesChildren) {
    const auto& c = GetParam();
    Host host(c.make, c.window);
    // EXPECT rather than ASSERT lets one run report every wrong frame of a case, each with a dump
    // of the tree.
    for (const auto& [id, expected] : c.frames) {
        EXPECT_EQ(frameOf(host, id), expected) << c.name << ": " << id << "\n" << host.dump();
    }
}

// The expected numbers come from centring. The first row is 20 + 10 + 30 = 60 wide and 20 tall, so
// it starts at (100 - 60) / 2 = 20 and (100 - 20) / 2 = 40, and its shorter block at 40 + (20 -
// 10) / 2 = 45. The spacer minimum case needs 60 + 8 + 60 = 128 in a window of 100: the row starts
// at -14 and b at -14 + 68 = 54. EdgeInsets run top, leading, bottom, trailing, so 1, 2, 3, 4
// around 20 by 10 make 26 by 14.
INSTANTIATE_TEST_SUITE_P(
    Layout, LayoutTable,
    ::testing::Values(
        // A stack is as big as its children and is centred in the window.
        LayoutCase{"hstack centred",
                   [] { return HStack(VerticalAlignment::center, 10.0, {Block("a", 20, 10), Block("b", 30, 20)}).id("s"); },
                   {100, 100},
                   {{"s", {20, 40, 60, 20}}, {"a", {20, 45, 20, 10}}, {"b", {50, 40, 30, 20}}}},
        LayoutCase{"vstack leading",
                   [] { return VStack(HorizontalAlignment::leading, 0.0, {Block("a", 20, 10), Block("b", 40, 10)}).id("s"); },
                   {100, 100},
                   {{"s", {30, 40, 40, 20}}, {"a", {30, 40, 20, 10}}, {"b", {30, 50, 40, 10}}}},
        // A spacer takes what the fixed children leave.
        LayoutCase{"spacer fills",
                   [] { return HStack(VerticalAlignment::top, 0.0, {Block("a", 20, 10), Spacer(), Block("b", 30, 10)}).id("s"); },
                   {200, 50},
                   {{"s", {0, 20, 200, 10}}, {"a", {0, 20, 20, 10}}, {"b", {170, 20, 30, 10}}}},
        // A spacer keeps its minimum length even when space runs out.
        LayoutCase{"spacer minimum",
                   [] { return HStack(VerticalAlignment::top, 0.0, {Block("a", 60, 10), Spacer(8.0), Block("b", 60, 10)}).id("s"); },
                   {100, 50},
                   {{"s", {-14, 20, 128, 10}}, {"b", {54, 20, 60, 10}}}},
        // Two flexible frames share the width equally.
        LayoutCase{"flexible share",
                   [] {
                       // The inner frame makes the width greedy and the outer one fixes the height
                       // at 10. The id sits on the outer frame, so that is the rectangle checked:
                       // 300 / 2 = 150 wide, at y (40 - 10) / 2 = 15.
                       return HStack(VerticalAlignment::center, 0.0,
                                     {View(Color::black()).frame(View::FlexFrame{.maxWidth = kInfinity}).frame(std::nullopt, 10.0).id("l"),
                                      View(Color::black()).frame(View::FlexFrame{.maxWidth = kInfinity}).frame(std::nullopt, 10.0).id("r")});
                   },
                   {300, 40},
                   {{"l", {0, 15, 150, 10}}, {"r", {150, 15, 150, 10}}}},
        // The least flexible child is served first: a fixed block keeps its width next to a greedy one.
        LayoutCase{"fixed before flexible",
                   [] {
                       // The greedy view is listed first on purpose. An equal split in list order
                       // would give it 200 / 2 = 100; serving the fixed block first leaves it 200
                       // - 50 = 150.
                       return HStack(VerticalAlignment::center, 0.0,
                                     {View(Color::black()).frame(std::nullopt, 10.0).id("g"), Block("f", 50, 10)});
                   },
                   {200, 40},
                   {{"g", {0, 15, 150, 10}}, {"f", {150, 15, 50, 10}}}},
        LayoutCase{"padding",
                   [] { return Block("a", 20, 10).padding(EdgeInsets{1, 2, 3, 4}).id("p"); },
                   {100, 100},
                   {{"p", {37, 43, 26, 14}}, {"a", {39, 44, 20, 10}}}},
        // Negative padding lets the content spill over its frame.
        LayoutCase{"negative padding",
                   [] { return Block("a", 20, 10).padding(-2).id("p"); },
                   {100, 100},
                   {{"p", {42, 47, 16, 6}}, {"a", {40, 45, 20, 10}}}},
        LayoutCase{"frame alignment",
                   [] { return Block("a", 20, 10).frame(100.0, 50.0, Alignment::bottomTrailing()).id("f"); },
                   {100, 100},
                   {{"f", {0, 25, 100, 50}}, {"a", {80, 65, 20, 10}}}},
        // A minimum keeps small content from shrinking the frame; it does not grow to the offer.
        LayoutCase{"min height",
                   [] { return Block("a", 20, 10).frame(View::FlexFrame{.minHeight = 44}).id("f"); },
                   {100, 100},
                   {{"f", {40, 28, 20, 44}}, {"a", {40, 45, 20, 10}}}},
        LayoutCase{"max width infinity leading",
                   [] { return Block("a", 20, 10).frame(View::FlexFrame{.maxWidth = kInfinity, .alignment = Alignment::leading()}).id("f"); },
                   {100, 100},
                   {{"f", {0, 45, 100, 10}}, {"a", {0, 45, 20, 10}}}},
        LayoutCase{"zstack alignment",
                   [] { return ZStack(Alignment::topLeading(), {Block("big", 40, 40), Block("small", 10, 10)}).id("z"); },
                   {100, 100},
                   {{"z", {30, 30, 40, 40}}, {"small", {30, 30, 10, 10}}}},
        // A background is sized to the view it decorates; an overlay is aligned in it.
        LayoutCase{"background overlay",
                   [] {
                       // The background takes the block's own 40 by 20 at (30, 40), not the
                       // window's size. The dot's trailing edge meets the block's: 30 + 40 - 4 =
                       // 66.
                       return Block("a", 40, 20).background(View(Color::black()).id("bg")).overlay(Block("dot", 4, 4), Alignment::topTrailing());
                   },
                   {100, 100},
                   {{"bg", {30, 40, 40, 20}}, {"dot", {66, 40, 4, 4}}}},
        LayoutCase{"offset moves without relayout",
                   [] { return HStack(VerticalAlignment::center, 0.0, {Block("a", 10, 10).offset(5, 3), Block("b", 10, 10)}); },
                   {40, 40},
                   {{"a", {15, 18, 10, 10}}, {"b", {20, 15, 10, 10}}}},
        LayoutCase{"layout priority",
                   [] {
                       // Both children are equally greedy, so only the priority separates them:
                       // the higher one takes all 300 points and the other is left with width 0.
                       // Both therefore start at x 0, and the lower one still keeps its height of
                       // 10.
                       return HStack(VerticalAlignment::center, 0.0,
                                     {View(Color::black()).frame(View::FlexFrame{.maxWidth = kInfinity}).frame(std::nullopt, 10.0).id("low"),
                                      View(Color::black()).frame(View::FlexFrame{.maxWidth = kInfinity}).frame(std::nullopt, 10.0).layoutPriority(1).id("high")});
                   },
                   {300, 40},
                   {{"low", {0, 15, 0, 10}}, {"high", {0, 15, 300, 10}}}}),
    [](const auto& info) {
        std::string n = info.param.name;
        // gtest accepts only letters, digits and underscores in a parameter name, so "hstack
        // centred" becomes "hstack_centred". The cast is needed because isalnum is undefined for
        // negative char values.
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The window offers only 60 points, which an ordinary text would have to wrap into; fixedSize
// makes the label ignore that offer.
TEST(Layout, FixedSizeKeepsIdealWidthOfText) {
    Host host([] { return HStack(VerticalAlignment::center, 0.0,
                                 {Text("a fairly long label that wraps").fixedSize().id("t"), Spacer()}); },
              {60, 100});
    auto t = host.get(Query::id("t"));
    // The ideal width depends on the font, so it is measured in a second host that is wide enough
    // for the label to stay on one line.
    Host ideal([] { return Text("a fairly long label that wraps"); }, {1000, 100});
    EXPECT_EQ(t.frame().width, ideal.get(Query::text("a fairly long label that wraps")).frame().width);
    EXPECT_EQ(t.lineCount(), 1);
}

TEST(Layout, FirstTextBaselineAlignsTextsOfDifferentSizes) {
    Host host([] {
        return HStack(VerticalAlignment::firstTextBaseline, 4.0,
                      {Text("Big").font(Font::system(28)), Text("small").font(Font::system(11))});
    });
    auto big = host.get(Query::text("Big"));
    auto small = host.get(Query::text("small"));
    // The baseline is kept on the text node, not in the public frame, hence the casts. They hold
    // only while a text query returns the TextNode itself and not a view wrapped around it.
    auto& bn = static_cast<TextNode&>(big.node());
    auto& sn = static_cast<TextNode&>(small.node());
    // firstBaseline is measured from the top of the text, so adding the frame's y gives a window
    // position that both texts must share. The small font has the shorter ascent, so its frame has
    // to start lower.
    EXPECT_NEAR(big.frame().y + bn.metrics.firstBaseline, small.frame().y + sn.metrics.firstBaseline, 0.01);
    EXPECT_GT(small.frame().y, big.frame().y);
}

// The content is 300 + 100 = 400 tall in a view of 200, so the offset can reach 200 at most.
// Asking for 1000 moves the end block from 300 to 100, and a further scroll returns false because
// nothing can move.
TEST(Layout, ScrollViewOffersUnboundedHeightAndClampsScrolling) {
    Host host([] {
        return ScrollView(VStack(HorizontalAlignment::leading, 0.0, {Block("top", 50, 300), Block("end", 50, 100)})).id("scroll");
    }, {100, 200});
    auto scroll = host.get(Query::role("scrollView"));
    EXPECT_EQ(scroll.frame(), (Rect{0, 0, 100, 200}));
    EXPECT_EQ(frameOf(host, "end").y, 300);
    EXPECT_TRUE(scroll.scroll(1000));
    EXPECT_EQ(frameOf(host, "end").y, 100);  // scrolled to the very bottom, not past it
    EXPECT_FALSE(host.get(Query::role("scrollView")).scroll(10));
}

// A layout in the style of the kit's custom layouts: everything in one row, top aligned.
struct RowLayout : Layout {
    // Ignores the offer and asks each child with an empty proposal, which leaves both dimensions
    // open. The row is as wide as the sum of the children and as tall as the tallest.
    Size sizeThatFits(Proposal, std::vector<LayoutSubview>& subs) const override {
        Size s;
        for (auto& v : subs) {
            Size c = v.sizeThatFits({});
            s.width += c.width;
            s.height = std::max(s.height, c.height);
        }
        return s;
    }
    void placeSubviews(Rect b, Proposal, std::vector<LayoutSubview>& subs) const override {
        // Placement is in the same coordinates as the bounds, so it must start from b.x and not
        // from 0. With the row at 35 and a first child 10 wide, the second lands at 45.
        double x = b.x;
        for (auto& v : subs) {
            // The same empty proposal as in sizeThatFits, so that the widths added up here match
            // the width the row reported.
            Size c = v.sizeThatFits({});
            v.place({x, b.y}, Proposal::of(c));
            x += c.width;
        }
    }
};

TEST(Layout, CustomLayoutMeasuresAndPlaces) {
    Host host([] {
        return CustomLayout(std::make_shared<RowLayout>(), {Block("a", 10, 5), Block("b", 20, 15)}).id("row");
    }, {100, 100});
    // The row is 10 + 20 = 30 wide and 15 tall, centred at (100 - 15) / 2 = 42.5; half points are
    // kept, not rounded.
    EXPECT_EQ(frameOf(host, "row"), (Rect{35, 42.5, 30, 15}));
    EXPECT_EQ(frameOf(host, "a"), (Rect{35, 42.5, 10, 5}));
    EXPECT_EQ(frameOf(host, "b"), (Rect{45, 42.5, 20, 15}));
}

TEST(Layout, EmptyViewsTakeNoSpaceOrSpacing) {
    Host host([] {
        return HStack(VerticalAlignment::center, 10.0, {Block("a", 10, 10), View(), Group({}), Block("b", 10, 10)}).id("s");
    }, {100, 100});
    // Two blocks and one gap: 10 + 10 + 10. If the two empty views counted as children, two more
    // gaps would make it 50.
    EXPECT_EQ(frameOf(host, "s").width, 30);
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

// A child that is 10 to 30 points tall (20 when its height is left open) and counts the sizes it is asked.
struct Counting final : Layout {
    // Shared with the test, which reads the count after the layout object has gone into the view
    // tree. It also lets a const method count.
    std::shared_ptr<int> asked;
    double extra = 0;
    Size sizeThatFits(Proposal p, std::vector<LayoutSubview>&) const override {
        ++*asked;
        // The extra is added after the clamp, so a grown row can pass the 30 point limit: an open
        // height gives 20 + 15 = 35.
        double h = p.height ? std::clamp(*p.height, 10.0, 30.0) : 20;
        return {p.width.value_or(50), h + extra};
    }
    void placeSubviews(Rect, Proposal, std::vector<LayoutSubview>&) const override {}
};

// Each run of body makes a new Counting layout but hands it the same counter, so the count carries
// on across rebuilds. The tap handler holds the state handle by value and can set it after body
// has returned.
struct CountingRow {
    std::shared_ptr<int> asked;
    int index;
    View body() const {
        auto grown = useState(false);
        auto l = std::make_shared<Counting>();
        l->asked = asked;
        l->extra = *grown ? 15 : 0;
        return CustomLayout(l, {}).onTapGesture([grown] { grown.set(true); }).id("c" + std::to_string(index));
    }
};

TEST(Layout, AStackPlacedAtTheSizeItChoseAsksItsChildrenOnce) {
    constexpr int kRows = 200;
    std::vector<std::shared_ptr<int>> asked;
    // One make_shared per row; filling the vector with copies of one pointer would make all rows
    // share a single counter.
    for (int i = 0; i < kRows; ++i) asked.push_back(std::make_shared<int>(0));
    Host host([&] {
        std::vector<View> rows;
        for (int i = 0; i < kRows; ++i) rows.push_back(View(CountingRow{asked[size_t(i)], i}));
        return ScrollView(VStack(HorizontalAlignment::leading, 0.0, rows));
    }, {300, 400});
    // Another render with nothing changed must not raise the counts checked below.
    host.render();
    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(*asked[size_t(i)], 1) << "row " << i << ": only the open height, not a minimum, ideal and offer again";
        // ASSERT stops at the first misplaced row, since every row after it would be off as well.
        ASSERT_EQ(frameOf(host, "c" + std::to_string(i)), (Rect{0, 20.0 * i, 300, 20})) << i;
    }
    // A row that grows is measured again, and the stack distributes its new size.
    host.get(Query::id("c1")).tap();
    // Row 1 grows from 20 to 20 + 15 = 35, so row 2 moves to 20 + 35 = 55 and all later rows shift
    // by 15.
    EXPECT_EQ(frameOf(host, "c1"), (Rect{0, 20, 300, 35}));
    EXPECT_EQ(frameOf(host, "c2"), (Rect{0, 55, 300, 20}));
    EXPECT_EQ(frameOf(host, "c199"), (Rect{0, 20.0 * 199 + 15, 300, 20}));
}

TEST(Layout, TextBesideASpacerWrapsAtTheWidthLessTheSpacersMinimum) {
    const std::string s = "a long description that has to wrap over more than one line here";
    Host host([s] { return HStack(VerticalAlignment::center, 0.0, {Text(s), Spacer()}).frame(200.0, std::nullopt); }, {200, 300});
    auto t = host.get(Query::text(s));
    EXPECT_GE(t.lineCount(), 2);
    // A lower bound is needed too: an equal split between text and spacer would offer only 100
    // points, while taking off the spacer's minimum leaves 200 - 8 = 192. The text may end short
    // of that because it breaks between words.
    EXPECT_GT(t.frame().width, 150) << "the spacer only keeps its minimum of 8";
    EXPECT_LE(t.frame().width, 192);
}

}  // namespace
}  // namespace ondrel::platform::ui
