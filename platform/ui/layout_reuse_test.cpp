#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

// A tree built again keeps the layout of the nodes that measure from the same values as before. Each
// case builds a window, builds it again with one value changed, and expects what a window built with
// the new values at once lays out.
struct ReuseCase {
    const char* name;
    std::function<View(bool changed)> make;
};

struct Tile {
    std::string label;
    bool operator==(const Tile&) const = default;
    View body() const { return Text(label).padding(4); }
};

View row(View leading, View trailing) { return HStack(VerticalAlignment::center, 8.0, {leading, Spacer(), trailing}); }

const ReuseCase kCases[] = {
    {"nothing changed", [](bool) { return VStack({Text("title"), row(Text("a"), Text("b"))}).padding(10); }},
    {"text", [](bool c) { return VStack({Text(c ? "a much longer title that wraps onto more lines than one" : "title"), Text("below")}); }},
    {"text deep inside an unchanged chain",
     [](bool c) { return VStack({row(Text(c ? "wider label here" : "a").padding(6).frame(std::nullopt, 30.0), Text("b")), Text("below")}); }},
    {"font", [](bool c) { return VStack({Text("title").font(Font::system(c ? 24 : 12)), Text("below")}); }},
    {"line limit", [](bool c) { return Text("one two three four five six seven eight nine ten").lineLimit(c ? 1 : 3).frame(80.0, std::nullopt); }},
    {"padding", [](bool c) { return VStack({Text("a").padding(c ? 20 : 4), Text("b")}); }},
    {"fixed frame", [](bool c) { return HStack({Text("a").frame(c ? 120.0 : 40.0, 20.0), Text("b")}); }},
    {"flexible frame", [](bool c) { return VStack({Text("a").frame(View::FlexFrame{.minHeight = c ? 80.0 : 20.0}), Text("b")}); }},
    {"frame alignment", [](bool c) { return Text("a").frame(100.0, 50.0, c ? Alignment::bottomTrailing() : Alignment::topLeading()); }},
    {"fixed size", [](bool c) { return Text("a long text that has to wrap in a narrow frame").fixedSize(c, false).frame(60.0, std::nullopt); }},
    {"stack spacing", [](bool c) { return VStack(HorizontalAlignment::center, c ? 30.0 : 2.0, {Text("a"), Text("b")}); }},
    {"stack alignment", [](bool c) { return VStack(c ? HorizontalAlignment::trailing : HorizontalAlignment::leading, 0.0, {Text("a"), Text("wide line")}); }},
    {"stack axis", [](bool c) { return c ? HStack({Text("a"), Divider(), Text("b")}) : VStack({Text("a"), Divider(), Text("b")}); }},
    {"spacer length", [](bool c) { return HStack({Text("a"), Spacer(c ? 200.0 : 10.0), Text("b")}).fixedSize(); }},
    {"child added", [](bool c) { return VStack(c ? std::vector<View>{Text("a"), Text("new"), Text("b")} : std::vector<View>{Text("a"), Text("b")}); }},
    {"offset", [](bool c) { return VStack({Text("a").offset(c ? 15 : 0, c ? 5 : 0), Text("b")}); }},
    {"layout priority",
     [](bool c) {
         return HStack({Text("the first of two long texts").layoutPriority(c ? 1 : 0), Text("the second of two long texts")}).frame(150.0, std::nullopt);
     }},
    {"overlay alignment",
     [](bool c) { return Text("base text").overlay(Text("x"), c ? Alignment::trailing() : Alignment::leading()); }},
    {"symbol size", [](bool c) { return HStack({SystemImage("checkmark").font(Font::system(c ? 30 : 10)), Text("a")}); }},
    {"an equal view moves among views built again",
     [](bool c) {
         View kept = EquatableView(Tile{"kept"}).id("kept");
         View other = Text(c ? "other, now longer" : "other").id("other");
         return VStack(HorizontalAlignment::leading, 4.0, c ? std::vector<View>{other, kept} : std::vector<View>{kept, other});
     }},
};

class LayoutReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(LayoutReuse, BuiltAgainLaysOutAsBuiltAfresh) {
    const ReuseCase& c = GetParam();
    auto changed = std::make_shared<bool>(false);
    Host host([c, changed] { return c.make(*changed); }, {300, 400});
    host.render();
    *changed = true;
    host.invalidate();
    std::string again = host.dump();
    Host fresh([c] { return c.make(true); }, {300, 400});
    EXPECT_EQ(again, fresh.dump()) << c.name;
    // And back: the layout taken the second time does not hold on to the first.
    *changed = false;
    host.invalidate();
    Host first([c] { return c.make(false); }, {300, 400});
    EXPECT_EQ(host.dump(), first.dump()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutReuse, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// A window of another size lays the kept nodes out again.
TEST(LayoutReuseWindow, ANewSizeLaysOutAgain) {
    auto make = [] { return VStack({Text("a text long enough to wrap when the window is narrow"), Text("b")}).padding(8); };
    Host host(make, {400, 300});
    host.render();
    host.setSize({120, 300});
    Host fresh(make, {120, 300});
    EXPECT_EQ(host.dump(), fresh.dump());
}

// The new tree takes the placed text of the old one; an element found in the old one still reads it.
TEST(LayoutReuseWindow, AnElementOfTheLastRenderStillReadsWhatItShowed) {
    Host host([] { return Text("a line cut short by its frame").lineLimit(1).frame(60.0, std::nullopt); }, {300, 200});
    Element before = host.get(Query::kind("Text"));
    std::string shown = before.shownText();
    ASSERT_NE(shown, "");
    host.invalidate();
    host.render();
    EXPECT_EQ(before.shownText(), shown);
    EXPECT_EQ(host.get(Query::kind("Text")).shownText(), shown);
}

// The last tree is let go of as the new one takes its layout, but a part of it held elsewhere keeps
// everything below it.
TEST(LayoutReuseWindow, APartOfTheLastTreeHeldElsewhereKeepsWhatItHolds) {
    Host host([] { return VStack({HStack({Text("kept"), Text("also kept")}).padding(4), Text("other")}); }, {300, 200});
    NodePtr held;
    std::function<void(const NodePtr&)> find = [&](const NodePtr& n) {
        if (!held && n->kind == "HStack") held = n;
        for (const auto& c : n->children) find(c);
    };
    find(host.root());
    ASSERT_TRUE(held);
    host.invalidate();
    host.render();
    std::vector<std::string> texts;
    std::function<void(const Node&)> read = [&](const Node& n) {
        if (const auto* t = nodeAs<TextNode>(&n)) texts.push_back(t->text());
        for (const auto& c : n.children) {
            ASSERT_TRUE(c);
            read(*c);
        }
    };
    read(*held);
    EXPECT_EQ(texts, (std::vector<std::string>{"kept", "also kept"}));
}

// A node that answers each proposal with a size of its own and counts what it was asked.
class ProbeNode final : public Node {
public:
    ProbeNode() : Node(NodeType::empty, "Probe") {}
    int asked = 0;
    static Size answerFor(const Proposal& p) {
        auto part = [](const std::optional<double>& v) { return v ? (std::isinf(*v) ? 1000.0 : *v + 1) : 0.5; };
        return {part(p.width), part(p.height)};
    }
    Size sizeThatFits(Proposal p) override {
        ++asked;
        return answerFor(p);
    }

protected:
    bool laysOutAs(const Node&) const override { return true; }
};

// Proposals that differ only in what they leave unset, more of them than a node holds in itself.
const std::vector<Proposal> kProposals = {
    {std::nullopt, std::nullopt}, {0.0, 0.0},   {0.0, std::nullopt},  {std::nullopt, 0.0},
    {kInfinity, kInfinity},       {10.0, 20.0}, {20.0, 10.0},         {10.0, std::nullopt},
    {std::nullopt, 10.0},         {0.0, 10.0},  {kInfinity, std::nullopt},
};

// Each proposal is answered once and then from what the node kept, an unset width or height never
// standing for a zero one.
TEST(MeasureCache, KeepsEachProposalApart) {
    ProbeNode n;
    for (int pass = 0; pass < 2; ++pass)
        for (const Proposal& p : kProposals) EXPECT_EQ(n.measure(p), ProbeNode::answerFor(p));
    for (auto it = kProposals.rbegin(); it != kProposals.rend(); ++it) EXPECT_EQ(n.measure(*it), ProbeNode::answerFor(*it));
    EXPECT_EQ(n.asked, int(kProposals.size()));
}

// A node built again takes the answers of the old one as they were asked.
TEST(MeasureCache, ANodeTakingTheLastLayoutAnswersAsItDid) {
    ProbeNode old;
    for (const Proposal& p : kProposals) old.measure(p);
    old.layout({0, 0, 10, 10});
    ProbeNode built;
    ASSERT_TRUE(built.takeLayoutFrom(old));
    for (const Proposal& p : kProposals) EXPECT_EQ(built.measure(p), ProbeNode::answerFor(p));
    EXPECT_EQ(built.asked, 0);
    EXPECT_EQ(built.measure({5.0, std::nullopt}), ProbeNode::answerFor({5.0, std::nullopt}));
    EXPECT_EQ(built.asked, 1);
}

// Attributes kept on the heap copy as values: a copy changed, or the original, leaves the other alone.
TEST(NodeAttributes, CopiesHoldTheirOwnValues) {
    Attributes a;
    a.tooltip = std::string("first");
    a.clip = Circle();
    Attributes b = a;
    b.tooltip = std::string("second");
    b.clip.reset();
    EXPECT_EQ(a.tooltip, std::string("first"));
    EXPECT_TRUE(a.clip.has_value());
    EXPECT_EQ(b.tooltip, std::string("second"));
    EXPECT_FALSE(b.clip);
    a = b;
    EXPECT_EQ(a.tooltip, std::string("second"));
    EXPECT_FALSE(a.clip);
    EXPECT_EQ(std::optional<std::string>(b.tooltip), std::optional<std::string>("second"));
    EXPECT_EQ(std::optional<Shape>(a.clip), std::nullopt);
}

class LayoutReuseAnimated : public testing::MainLoopTest {};

// A modifier of another kind at the same place is another view: the old one leaves with its transition
// and still draws its text while it fades, however alike the new one is laid out.
TEST_F(LayoutReuseAnimated, AViewLeavingWithATransitionStillDrawsItsText) {
    using namespace std::chrono_literals;
    auto moved = std::make_shared<bool>(false);
    Host host([moved] {
        View text = Text("leaving text").font(Font::system(20));
        return VStack({*moved ? text.offset(0, 150) : text.transition(Transition::opacity), Spacer()});
    }, {200, 200});
    host.render();
    withAnimation(Animation::linear(1), [&] {
        *moved = true;
        host.invalidate();
    });
    host.render();
    ASSERT_EQ(host.departingViews(), 1u);
    advance(200ms);
    Rect moving = host.get(Query::text("leaving text")).frame();
    ASSERT_GT(moving.y, 25) << "the new text moves on its way down";
    auto bitmap = host.snapshot(1);
    bool drawn = false;
    for (int y = 0; y < 20 && !drawn; ++y)
        for (int x = 0; x < 200 && !drawn; ++x) drawn = bitmap->pixel(x, y).a > 0;
    EXPECT_TRUE(drawn) << "the leaving text is drawn where it was";
}

}  // namespace
}  // namespace ondrel::platform::ui
