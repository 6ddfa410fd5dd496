#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/runtime/published.h"
#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/host_tree.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

using namespace std::chrono_literals;

class Incremental : public testing::MainLoopTest {};

std::map<std::string, int>& bodies() {
    static std::map<std::string, int> b;
    return b;
}

// A row that counts its builds, keeps a tap count, and reads a published line when it has one.
struct Row {
    std::string name;
    const runtime::Published<std::string>* line = nullptr;
    View body() const {
        ++bodies()[name];
        auto taps = useState(0);
        std::string text = name + " " + std::to_string(*taps) + (line ? " " + line->get() : "");
        return Button(Text(text), [taps] { taps.set(*taps + 1); });
    }
};

struct Outer {
    std::vector<View> rows;
    View body() const {
        ++bodies()["outer"];
        return VStack(HorizontalAlignment::leading, 0.0, rows);
    }
};

TEST_F(Incremental, AStateChangeBuildsOnlyItsOwnView) {
    bodies().clear();
    Host host([] { return View(Outer{{View(Row{"a"}).id("a"), View(Row{"b"}).id("b"), View(Row{"c"}).id("c")}}); });
    host.render();
    int full = host.fullBuilds();
    host.get(Query::text("b 0")).tap();
    EXPECT_TRUE(host.find(Query::text("b 1")));
    EXPECT_EQ(bodies()["b"], 2);
    EXPECT_EQ(bodies()["a"], 1);
    EXPECT_EQ(bodies()["c"], 1);
    EXPECT_EQ(bodies()["outer"], 1);
    EXPECT_EQ(host.fullBuilds(), full);
    host.get(Query::text("b 1")).tap();
    EXPECT_TRUE(host.find(Query::text("b 2"))) << "the row built again keeps its state";
}

// Whole builds that meet the views in another order, without some of them or with new ones, find each
// view's own state and node: a change of state afterwards shows in that view, built again alone.
TEST_F(Incremental, WholeBuildsInAnotherOrderFindEachViewsOwnState) {
    const std::vector<std::vector<std::string>> orders = {{"a", "b", "c", "d"}, {"d", "b", "a"}, {"e", "a", "b", "d"}, {"a", "b", "d", "e"}};
    std::vector<std::string> order;
    Host host([&] {
        std::vector<View> rows;
        for (const auto& name : order) rows.push_back(View(Row{name}).id(name));
        return View(Outer{rows});
    });
    std::map<std::string, int> taps;
    for (const auto& o : orders) {
        order = o;
        host.invalidate();
        host.render();
        for (const auto& name : o) {
            SCOPED_TRACE(name);
            bodies().clear();
            host.get(Query::text(name + " " + std::to_string(taps[name]))).tap();
            ++taps[name];
            EXPECT_TRUE(host.find(Query::text(name + " " + std::to_string(taps[name]))));
            EXPECT_EQ(bodies(), (std::map<std::string, int>{{name, 1}}));
        }
    }
}

TEST_F(Incremental, APublishedValueBuildsOnlyTheViewsThatReadIt) {
    bodies().clear();
    runtime::Published<std::string> line("one");
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "plain");
        bodies().clear();
        Host host([&] {
            std::vector<View> rows{View(Row{"a"}).id("a"), View(Row{"b", &line}).id("b")};
            return ScrollView(lazy ? LazyVStack(HorizontalAlignment::leading, 0.0, rows) : VStack(rows));
        });
        host.render();
        line.set(lazy ? "three" : "two");
        EXPECT_TRUE(host.find(Query::text(lazy ? "b 0 three" : "b 0 two"))) << host.dump();
        EXPECT_EQ(bodies()["a"], 1);
        EXPECT_EQ(bodies()["b"], 2);
        EXPECT_EQ(host.fullBuilds(), 1);
    }
}

TEST_F(Incremental, ATimelineFrameBuildsOnlyTheTimeline) {
    bodies().clear();
    Date start = loop().date();
    Host host([&] {
        ++bodies()["content"];
        return VStack({Text("still"), TimelineView(TimelineSchedule::periodic(start, 1), [&](Date d) {
                           return Text("t=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d - start).count()));
                       })});
    });
    host.render();
    advance(3s);
    EXPECT_TRUE(host.find(Query::text("t=3")));
    EXPECT_EQ(bodies()["content"], 1);
    EXPECT_EQ(host.fullBuilds(), 1);
    EXPECT_GE(host.partialBuilds(), 3);
}

// A layout that counts how often it is asked for its size (so a test sees whether layout reached it).
struct CountingLayout : Layout {
    int* measures;
    explicit CountingLayout(int* m) : measures(m) {}
    Size sizeThatFits(Proposal p, std::vector<LayoutSubview>& subviews) const override {
        ++*measures;
        return subviews.front().sizeThatFits(p);
    }
    void placeSubviews(Rect bounds, Proposal p, std::vector<LayoutSubview>& subviews) const override {
        subviews.front().place(bounds.origin(), p);
    }
};

// An equatable card: equal by its title alone; it keeps a tap count and may read a published line.
struct Card {
    std::string title;
    const runtime::Published<std::string>* line;
    std::shared_ptr<const Layout> counting;
    bool operator==(const Card& o) const { return title == o.title; }
    View body() const {
        ++bodies()["card"];
        auto taps = useState(0);
        std::string text = title + " " + std::to_string(*taps) + " " + line->get();
        return CustomLayout(counting, {Button(Text(text), [taps] { taps.set(*taps + 1); })})
            .onDisappear([] { ++bodies()["card gone"]; });
    }
};

TEST_F(Incremental, AnEquatableViewEqualToTheLastIsNeitherBuiltNorLaidOut) {
    runtime::Published<std::string> line("l");
    int measures = 0;
    auto counting = std::make_shared<CountingLayout>(&measures);
    struct Page {
        const runtime::Published<std::string>* line;
        std::shared_ptr<const Layout> counting;
        bool lazy;
        View body() const {
            auto ticks = useState(0);
            auto title = useState(std::string("one"));
            auto tinted = useState(false);
            std::vector<View> rows{
                Button(Text("tick " + std::to_string(*ticks)), [ticks] { ticks.set(*ticks + 1); }),
                Button(Text("rename"), [title] { title.set("two"); }),
                Button(Text("tint"), [tinted] { tinted.set(true); }),
                EquatableView(Card{*title, line, counting}).foregroundColor(*tinted ? Color::secondary() : Color::primary()),
            };
            return ScrollView(lazy ? LazyVStack(HorizontalAlignment::leading, 0.0, rows) : VStack(rows));
        }
    };
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "plain");
        bodies().clear();
        Host host([&] { return View(Page{&line, counting, lazy}); }, {300, 300});
        host.render();
        ASSERT_EQ(bodies()["card"], 1);
        int measured = measures, kept = host.keptViews();
        Rect card = host.get(Query::text("one 0 l")).frame();

        host.get(Query::text("tick 0")).tap();
        ASSERT_TRUE(host.find(Query::text("tick 1")));
        EXPECT_EQ(bodies()["card"], 1) << "an equal card is not built again";
        EXPECT_EQ(measures, measured) << "nor laid out again";
        EXPECT_EQ(host.keptViews(), kept + 1);
        EXPECT_EQ(host.get(Query::text("one 0 l")).frame(), card);

        // Its own state and its reads still build it; what it keeps survives being kept.
        host.get(Query::text("one 0 l")).tap();
        ASSERT_TRUE(host.find(Query::text("one 1 l")));
        host.get(Query::text("tick 1")).tap();
        host.setSize({320, 300});
        EXPECT_EQ(bodies()["card"], 2);
        line.set("m");
        EXPECT_TRUE(host.find(Query::text("one 1 m"))) << host.dump();
        host.get(Query::text("one 1 m")).tap();
        EXPECT_TRUE(host.find(Query::text("one 2 m"))) << "the kept card's state was not dropped";
        EXPECT_TRUE(host.indexMatchesTree());

        // Another value, or another environment, builds it.
        int built = bodies()["card"];
        host.get(Query::text("rename")).tap();
        EXPECT_TRUE(host.find(Query::text("two 2 m")));
        EXPECT_EQ(bodies()["card"], built + 1);
        host.get(Query::text("tint")).tap();
        EXPECT_EQ(bodies()["card"], built + 2);
        EXPECT_EQ(host.get(Query::text("two 2 m")).foreground(), Color::secondary());
        EXPECT_EQ(bodies()["card gone"], 0) << "a kept card never disappeared";
        EXPECT_TRUE(host.indexMatchesTree());
        line.set("l");
    }
}

// A view that grows moves what follows it; its neighbours keep their frames otherwise.
TEST_F(Incremental, ASizeChangeLaysOutWhatItTouches) {
    struct Growing {
        View body() const {
            auto tall = useState(false);
            return Button(Text("grow"), [tall] { tall.set(!*tall); }).frame(100, *tall ? 60 : 20);
        }
    };
    Host host([] {
        return VStack(HorizontalAlignment::leading, 0.0, {Text("above").id("above"), View(Growing{}).id("g"), Text("below").id("below")});
    }, {300, 300});
    Rect above = host.get(Query::id("above")).frame();
    Rect below = host.get(Query::id("below")).frame();
    host.get(Query::text("grow")).tap();
    EXPECT_EQ(host.fullBuilds(), 1);
    EXPECT_EQ(host.get(Query::id("g")).frame().height, 60);
    // The stack is centred in the window: it grew by 40, so everything moved up by 20 and the row below by 20 more.
    EXPECT_EQ(host.get(Query::id("above")).frame().y, above.y - 20);
    EXPECT_EQ(host.get(Query::id("below")).frame().y, below.y + 20);
}

TEST_F(Incremental, OnlyTheDamagedAreaIsRedrawn) {
    Host host([] {
        return VStack(HorizontalAlignment::leading, 0.0,
                      {View(Row{"a"}).id("a"), View(Color::black()).frame(300, 200), View(Row{"z"}).id("z")});
    }, {300, 400});
    auto backing = host.snapshot(1);
    host.redraw(*backing, 1);
    EXPECT_FALSE(host.takeDamage()) << "nothing changed since the last redraw";
    host.get(Query::text("z 0")).tap();
    auto area = host.redraw(*backing, 1);
    ASSERT_TRUE(area);
    Rect z = host.get(Query::text("z 1")).frame();
    EXPECT_LE(area->y, z.y);
    EXPECT_GE(area->maxY(), z.maxY());
    EXPECT_GT(area->y, 100) << "the black block above was not drawn again";
    // What was drawn matches a full drawing.
    auto whole = host.snapshot(1);
    for (int y = 0; y < whole->height(); y += 7)
        for (int x = 0; x < whole->width(); x += 7) ASSERT_EQ(backing->pixel(x, y), whole->pixel(x, y)) << x << "," << y;
}

// Also when they changed in many passes since the last redraw (an animation's steps, a meter's levels):
// each pass damages the same two places again.
TEST_F(Incremental, ChangesFarApartAreDrawnApartNotWithEverythingBetween) {
    for (int passes : {1, 40}) {
        SCOPED_TRACE(std::to_string(passes) + " passes");
        runtime::Published<std::string> line("1");
        Host host([&line] {
            return VStack(HorizontalAlignment::leading, 0.0,
                          {View(Row{"a", &line}).id("a"), View(Color::black()).frame(300, 300).id("block"), View(Row{"z", &line}).id("z")});
        }, {300, 400});
        auto backing = host.snapshot(1);
        host.redraw(*backing, 1);
        // A mark in the block, below the rows and halfway down, stays only where nothing is drawn again.
        const Rect block = host.get(Query::id("block")).frame();
        const int mx = int(block.x) + 10, my = int(block.midY());
        backing->context(1)->fill(Path::rect({double(mx), double(my), 1, 1}), Fill(Color::whiteColor()));
        for (int pass = 0; pass < passes; ++pass) {
            line.set((passes - 1 - pass) % 2 ? "3" : "2");
            host.render();
        }
        auto area = host.redraw(*backing, 1);
        ASSERT_TRUE(area);
        EXPECT_LE(area->y, host.get(Query::text("a 0 2")).frame().y) << "the union is still what is reported";
        EXPECT_GE(area->maxY(), host.get(Query::text("z 0 2")).frame().maxY());
        EXPECT_EQ(backing->pixel(mx, my), (Rgba{1, 1, 1, 1})) << "the block between the two rows was not drawn again";
        // Both rows are drawn as a full drawing has them.
        auto whole = host.snapshot(1);
        for (const char* id : {"a 0 2", "z 0 2"}) {
            const Rect r = host.get(Query::text(id)).frame();
            for (int y = int(r.y); y < int(r.maxY()); y += 2)
                for (int x = int(r.x); x < int(r.maxX()); x += 2) ASSERT_EQ(backing->pixel(x, y), whole->pixel(x, y)) << id << " " << x << "," << y;
        }
    }
}

// Changes at more places than are drawn one by one are drawn as a few areas that join the nearest of
// them, not as the union of all: a column of changed rows on the left and one row far below leave the
// block to their right as it was.
TEST_F(Incremental, ManyChangesAreJoinedWithTheirNeighboursNotWithEverything) {
    runtime::Published<std::string> line("1");
    Host host([&line] {
        std::vector<View> column;
        for (int i = 0; i < 10; ++i) column.push_back(View(Row{"c" + std::to_string(i), &line}).frame(60.0, 80.0));
        return VStack(HorizontalAlignment::leading, 0.0,
                      {HStack(VerticalAlignment::top, 0.0, {VStack(HorizontalAlignment::leading, 0.0, column), View(Color::black()).frame(400, 800).id("block")}),
                       View(Row{"z", &line}).id("z")});
    }, {460, 840});
    auto backing = host.snapshot(1);
    host.redraw(*backing, 1);
    const Rect block = host.get(Query::id("block")).frame();
    const int mx = int(block.maxX()) - 20, my = int(block.midY());
    backing->context(1)->fill(Path::rect({double(mx), double(my), 1, 1}), Fill(Color::whiteColor()));
    line.set("2");
    ASSERT_TRUE(host.redraw(*backing, 1));
    EXPECT_EQ(backing->pixel(mx, my), (Rgba{1, 1, 1, 1})) << "the block's far side was not drawn again";
    auto whole = host.snapshot(1);
    for (const char* id : {"c0 0 2", "c9 0 2", "z 0 2"}) {
        const Rect r = host.get(Query::text(id)).frame();
        for (int y = int(r.y); y < int(r.maxY()); ++y)
            for (int x = int(r.x); x < int(r.maxX()); ++x) ASSERT_EQ(backing->pixel(x, y), whole->pixel(x, y)) << id << " " << x << "," << y;
    }
}

// A view that was empty (its container dropped it) and now shows something is built again with the view
// around it, not with the whole window, and the window looks as a whole build has it.
TEST_F(Incremental, AViewTurningEmptyIsBuiltWithTheViewAroundIt) {
    struct Maybe {
        const runtime::Published<bool>* shown;
        View body() const { return shown->get() ? View(Text("now")) : View(); }
    };
    struct Around {
        const runtime::Published<bool>* shown;
        View body() const {
            ++bodies()["around"];
            return VStack(HorizontalAlignment::leading, 4.0, {Text("top"), View(Maybe{shown}), Text("bottom")});
        }
    };
    runtime::Published<bool> shown(false);
    bodies().clear();
    Host host([&] { return VStack(HorizontalAlignment::leading, 0.0, {View(Row{"side"}), View(Around{&shown})}); }, {200, 200});
    auto backing = host.snapshot(1);
    host.redraw(*backing, 1);
    int whole = 0, side = 0;
    for (bool on : {true, false, true}) {
        SCOPED_TRACE(on);
        const int full = host.fullBuilds(), sideBodies = bodies()["side"];
        shown.set(on);
        host.redraw(*backing, 1);
        if (on) whole += host.fullBuilds() - full, side += bodies()["side"] - sideBodies;
        EXPECT_EQ(bool(host.find(Query::text("now"))), on);
        auto drawn = host.snapshot(1);
        for (int y = 0; y < drawn->height(); y += 3)
            for (int x = 0; x < drawn->width(); x += 3) ASSERT_EQ(backing->pixel(x, y), drawn->pixel(x, y)) << x << "," << y;
    }
    EXPECT_EQ(whole, 0);
    EXPECT_EQ(side, 0) << "the view beside it was not built again";
    EXPECT_TRUE(host.indexMatchesTree());
}

TEST_F(Incremental, AnotherScaleIsDrawnWhole) {
    Host host([] { return View(Color::black()).frame(100, 50); }, {100, 50});
    Bitmap once(100, 50);
    host.redraw(once, 1);
    // The desktop went to two pixels a point: a new backing of the matching size.
    Bitmap sharper(200, 100);
    auto area = host.redraw(sharper, 2);
    EXPECT_EQ(area, (Rect{0, 0, 100, 50}));
    EXPECT_EQ(sharper.pixel(150, 80), (Rgba{0, 0, 0, 1}));
}

TEST_F(Incremental, AnimationFramesDamageOnlyTheMovingView) {
    struct Pulse {
        View body() const {
            auto out = useState(false);
            return View(Circle().fill(Color::black()))
                .frame(10, 10)
                .scaleEffect(*out ? 2 : 1)
                .onAppear([out] { withAnimation(Animation::linear(1).repeatingForever(true), [out] { out.set(true); }); });
        }
    };
    Host host([] { return VStack(HorizontalAlignment::leading, 0.0, {View(Color::black()).frame(300, 300), View(Pulse{})}); }, {300, 400});
    auto backing = host.snapshot(1);
    host.redraw(*backing, 1);
    int full = host.fullBuilds();
    advance(250ms);
    auto area = host.redraw(*backing, 1);
    ASSERT_TRUE(area);
    EXPECT_LT(area->width * area->height, 100 * 100);
    EXPECT_EQ(host.fullBuilds(), full);
}

// The event index follows rows built again, rows a lazy stack takes in and out while scrolling and a
// geometry reader's content, and stays what one walk over the tree finds.
TEST_F(Incremental, TheEventIndexFollowsEveryChangeOfTheTree) {
    // A row whose handlers come and go with its state, so that a rebuild changes what the index holds.
    struct Handled {
        int n;
        const runtime::Published<int>* tick;
        View body() const {
            auto on = useState(n % 2 == 0);
            View v = Button(Text("row " + std::to_string(n) + " " + std::to_string(tick->get() % 3)), [on] { on.set(!*on); });
            if (*on)
                v = v.onHover([](bool) {})
                        .onDrag([](const DragValue&) {})
                        .keyboardShortcut(std::to_string(n))
                        .onFrameChange("", [](Rect) {});
            return v.frame(200, n % 3 == 0 ? 30 : 20);
        }
    };
    runtime::Published<int> tick(0);
    for (bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "plain");
        Host host([&] {
            std::vector<View> rows;
            for (int i = 0; i < 60; ++i) rows.push_back(View(Handled{i, &tick}).id(std::to_string(i)));
            return VStack({GeometryReader([&](Size s) {
                               return Text(std::to_string(int(s.width)) + " " + std::to_string(tick.get())).onHover([](bool) {});
                           }).frame(std::nullopt, 20),
                           ScrollView(lazy ? LazyVStack(HorizontalAlignment::leading, 0.0, rows) : VStack(rows))});
        }, {300, 200});
        ASSERT_TRUE(host.indexMatchesTree());
        for (int step = 0; step < 24; ++step) {
            switch (step % 4) {
                case 0: tick.set(tick.get() + 1); break;
                case 1:
                    if (auto row = host.find(Query::containing("row " + std::to_string(step))); row) row->tap();
                    break;
                case 2: host.scrollAt({150, 150}, step % 8 == 2 ? 180 : -60); break;
                case 3: host.setSize({300, 200 + double(step)}); break;
            }
            ASSERT_TRUE(host.indexMatchesTree()) << "step " << step;
        }
        EXPECT_GE(host.partialBuilds(), 12) << "the rows' changes were built on their own";
    }
}

// A whole build gathers the event index while the new tree takes the last one's layout: views built
// otherwise, views kept as they were and what layout makes (lazy rows, a reader's content) are all in
// it, in the order of a walk.
TEST_F(Incremental, AWholeBuildIndexesEverythingInItsTree) {
    struct Kept {
        int n = 0;
        bool operator==(const Kept&) const = default;
        View body() const { return Button(Text("kept " + std::to_string(n)), [] {}).onHover([](bool) {}).keyboardShortcut("k"); }
    };
    for (bool lazy : {false, true})
        for (bool reader : {false, true}) {
            SCOPED_TRACE(std::string(lazy ? "lazy" : "plain") + (reader ? " with a reader" : ""));
            int version = 0;
            Host host([&] {
                std::vector<View> rows{EquatableView(Kept{1}).id("kept")};
                for (int i = 0; i < 8; ++i) {
                    const int k = (i + version) % 8;  // the rows move
                    View row = Button(Text("row " + std::to_string(k)), [] {});
                    if ((k + version) % 2 == 0) row = row.onHover([](bool) {}).keyboardShortcut(std::to_string(k));
                    rows.push_back(row.id(std::to_string(k)));
                }
                std::vector<View> page{ScrollView(lazy ? LazyVStack(HorizontalAlignment::leading, 0.0, rows) : VStack(rows))};
                if (reader) page.push_back(GeometryReader([](Size) { return Text("reader").onHover([](bool) {}); }).frame(std::nullopt, 20));
                return VStack(page);
            }, {300, 200});
            for (version = 0; version < 4; ++version) {
                host.invalidate();
                ASSERT_TRUE(host.indexMatchesTree()) << "version " << version;
            }
            EXPECT_GE(host.keptViews(), 3);
        }
}

// A page built again as one view at every change of what it shows: the kept bitmap, redrawn where the new
// nodes draw otherwise than the old ones, is after each change what a full drawing of the same moment is.
class DrawnChanges : public testing::MainLoopTest {
protected:
    struct Look {
        std::vector<std::string> rows{"alpha", "beta", "gamma", "delta", "epsilon"};
        int colour = 0;
        double fade = 1;  // the second row's opacity
        int picture = 0;
        bool shadow = false;
        std::string shaded = "card";
        double turn = 0;
        bool turned = false;  // the colour of a bar inside the turned view
        double radius = 4;
        bool masked = false;
        double nudge = 0;  // moves everything below it by a fraction of a pixel
        double slide = 0;
        bool note = true;  // leaves with a transition
        bool operator==(const Look&) const = default;
    };
    struct Page {
        const runtime::Published<Look>* look;
        const std::vector<Image>* pictures;
        View body() const {
            const Look& l = look->get();
            static const Color colours[] = {Color::srgb(0.9, 0.3, 0.1), Color::srgb(0.1, 0.5, 0.9)};
            std::vector<View> rows{View(Rectangle().fill(Color::srgb(0.3, 0.3, 0.3))).frame(std::nullopt, 2.25 + l.nudge)};
            for (size_t i = 0; i < l.rows.size(); ++i)
                rows.push_back(Text(l.rows[i])
                                   .foregroundColor(i == 0 ? colours[l.colour] : Color::black())
                                   .padding(2)
                                   .background(RoundedRectangle(l.radius), Fill(Color::srgb(0.8, 0.9, 0.2 * double(i))))
                                   .opacity(i == 1 ? l.fade : 1)
                                   .id(l.rows[i]));
            View card = HStack({ImageView((*pictures)[size_t(l.picture)]).frame(16, 16), Text(l.shaded)}).padding(4).background(Color::whiteColor());
            if (l.shadow) card = card.shadow(Color::srgb(0, 0, 0, 0.6), 4, 40, 30);
            rows.push_back(card);
            rows.push_back(HStack({View(Rectangle().fill(l.turned ? Color::srgb(0.9, 0.8, 0.1) : Color::srgb(0.2, 0.3, 0.8))).frame(60.0, 8.0),
                                   View(Capsule().fill(Color::srgb(0.8, 0.3, 0.2))).frame(50.0, 8.0)})
                               .padding(3)
                               .background(Color::srgb(0.6, 0.8, 1))
                               .rotationEffect(l.turn));
            View round = Text("masked text").padding(2).background(Color::srgb(0.2, 0.7, 0.3));
            if (l.masked) round = round.mask(Capsule());
            rows.push_back(round);
            rows.push_back(Text("sliding").offset(l.slide, 0).id("sliding"));
            if (l.note) rows.push_back(Text("a note").transition(Transition::opacity).id("note"));
            return VStack(HorizontalAlignment::leading, 3.0, rows).padding(10);
        }
    };
    static std::vector<Image> pictures() {
        std::vector<Image> out;
        for (Color c : {Color::srgb(0.9, 0.1, 0.5), Color::srgb(0.1, 0.8, 0.4)})
            out.push_back(Image::drawn({16, 16}, [c](GraphicsContext& ctx, Rect r) {
                              ctx.fill(Path::ellipse(r), Fill(c));
                              return true;
                          }).keptAsRaster());
        return out;
    }
    static void expectSame(const Bitmap& kept, const Bitmap& whole) {
        ASSERT_EQ(kept.width(), whole.width());
        ASSERT_EQ(kept.height(), whole.height());
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x) ASSERT_EQ(kept.pixel(x, y), whole.pixel(x, y)) << x << "," << y;
    }
    template <class State>
    struct Step {
        const char* name;
        std::function<void(State&)> change;
        bool animated = false;
    };
    // Each step changes what `state` publishes, at once or animated; the kept bitmap, redrawn after it and at
    // frames on its way (the next change comes mid-flight), is a full drawing of the same moment, and so it
    // is once everything came to rest.
    template <class State, size_t N>
    void expectRedrawsWhole(Host& host, runtime::Published<State>& state, const Step<State> (&steps)[N], double scale) {
        auto kept = host.snapshot(scale);
        host.redraw(*kept, scale);
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            State next = state.peek();
            step.change(next);
            if (step.animated) withAnimation(Animation::linear(0.2), [&] { state.set(next); });
            else state.set(next);
            host.redraw(*kept, scale);
            expectSame(*kept, *host.snapshot(scale));
            for (int frame = 0; step.animated && frame < 4; ++frame) {
                advance(30ms);
                host.redraw(*kept, scale);
                SCOPED_TRACE(frame);
                expectSame(*kept, *host.snapshot(scale));
            }
        }
        advance(1s);
        host.redraw(*kept, scale);
        expectSame(*kept, *host.snapshot(scale));
    }
};

TEST_F(DrawnChanges, AKeptBitmapRedrawnWhereNodesDrawOtherwiseIsAFullDrawing) {
    const Step<Look> steps[] = {
        {"text edited", [](Look& l) { l.rows[2] = "gamma ray"; }},
        {"colour", [](Look& l) { l.colour = 1; }},
        {"opacity", [](Look& l) { l.fade = 0.4; }},
        {"a row inserted in the middle", [](Look& l) { l.rows.insert(l.rows.begin() + 2, "inserted"); }},
        {"a row removed", [](Look& l) { l.rows.erase(l.rows.begin() + 1); }},
        {"rows reordered", [](Look& l) { std::swap(l.rows[0], l.rows[3]); }},
        {"image swapped", [](Look& l) { l.picture = 1; }},
        {"a shadow", [](Look& l) { l.shadow = true; }},
        {"inside a shadow", [](Look& l) { l.shaded = "card edited"; }},
        {"turned", [](Look& l) { l.turn = 90; }},
        {"inside a turned view", [](Look& l) { l.turned = true; }},
        {"corner radius", [](Look& l) { l.radius = 9; }},
        {"a frame moved by a fraction of a pixel", [](Look& l) { l.nudge = 0.3; }},
        {"an animated move", [](Look& l) { l.slide = 60; }, true},
        {"a change while it moves", [](Look& l) { l.slide = 10, l.rows[0] = "omega"; }, true},
        {"rows moved by an animated insertion", [](Look& l) { l.rows.insert(l.rows.begin(), "first"); }, true},
        {"a row edited while the rows move", [](Look& l) { l.rows[3] = "edited"; }},
        {"a view leaving with its transition", [](Look& l) { l.note = false; }, true},
        {"a mask", [](Look& l) { l.masked = true; }},
    };
    const auto images = pictures();
    for (double scale : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        runtime::Published<Look> look{Look{}};
        Host host([&] { return View(Page{&look, &images}).background(Color::whiteColor()); }, {190, 330});
        expectRedrawsWhole(host, look, steps, scale);
        EXPECT_EQ(host.fullBuilds(), 1) << "each change built the page alone";
    }
}

// Shapes that draw past their frames (strokes, shadows, turns and scales, antialiased edges) next to text
// that overhangs its frame, each changed or moved alone: the kept bitmap, redrawn where each draws, is a
// full drawing of the same moment.
class DrawnPastFrames : public DrawnChanges {
protected:
    struct Marks {
        Color ring = Color::srgb(0.9, 0.3, 0.1);
        double square = 20;
        double cast = 20;  // the width of the shape casting a shadow
        double shift = 0;
        double turn = 0;
        double scale = 1;
        double breath = 1;  // animated
        std::string glyphs = "ffj";
        double fraction = 13.3;
        bool operator==(const Marks&) const = default;
    };
    struct Board {
        const runtime::Published<Marks>* marks;
        View body() const {
            const Marks& m = marks->get();
            const Color grey = Color::srgb(0.4, 0.4, 0.45);
            Font italic = Font::system(28);
            italic.italic = true;
            // Apart by more than any of them draws past its frame: a redraw under a clip of an antialiased
            // curve it cuts may round otherwise than a full drawing.
            return VStack(HorizontalAlignment::leading, 40.0,
                          {HStack(VerticalAlignment::center, 40.0,
                                  {View(Circle().stroke(m.ring, 8)).frame(20, 20), View(Rectangle().stroke(grey, 10)).frame(m.square, 20)}),
                           View(Rectangle().fill(m.ring)).frame(m.cast, 12).shadow(Color::srgb(0, 0, 0, 0.6), 5, 14, 10).padding(Edges::leading, m.shift),
                           HStack(VerticalAlignment::center, 40.0,
                                  {View(Rectangle().fill(grey)).frame(40, 6).rotationEffect(m.turn),
                                   View(Circle().fill(m.ring)).frame(12, 12).scaleEffect(m.scale),
                                   View(Capsule().fill(grey)).frame(10, 10).scaleEffect(m.breath)}),
                           Text(m.glyphs).font(italic).frame(14.0, 20.0),
                           View(Circle().fill(m.ring)).frame(m.fraction, m.fraction)})
                .padding(30);
        }
    };
};

TEST_F(DrawnPastFrames, AKeptBitmapRedrawnWhereEachDrawsIsAFullDrawing) {
    const Step<Marks> steps[] = {
        {"a thick stroke's colour", [](Marks& m) { m.ring = Color::srgb(0.1, 0.5, 0.9); }},
        {"a mitred stroke grows", [](Marks& m) { m.square = 27.5; }},
        {"a shadow's caster grows", [](Marks& m) { m.cast = 31; }},
        {"a shadow moves", [](Marks& m) { m.shift = 7.3; }},
        {"a turn", [](Marks& m) { m.turn = 35; }},
        {"a scale", [](Marks& m) { m.scale = 1.7; }},
        {"a scale back below one", [](Marks& m) { m.scale = 0.6; }},
        {"an animated scale", [](Marks& m) { m.breath = 2.2; }, true},
        {"text overhanging its frame", [](Marks& m) { m.glyphs = "WWj"; }},
        {"an antialiased edge by a fraction of a pixel", [](Marks& m) { m.fraction = 13.8; }},
        {"a shadow moved by an animation", [](Marks& m) { m.shift = 1.1; }, true},
    };
    for (double scale : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        runtime::Published<Marks> marks{Marks{}};
        Host host([&] { return View(Board{&marks}).background(Color::whiteColor()); }, {300, 420});
        expectRedrawsWhole(host, marks, steps, scale);
    }
}

// A shape whose extent is known redraws only where it draws, not the margin around it that stands for
// what may overhang.
TEST_F(DrawnPastFrames, AShapeChangedRedrawsOnlyWhereItDraws) {
    runtime::Published<Marks> marks{Marks{}};
    Host host([&] { return View(Board{&marks}).background(Color::whiteColor()); }, {300, 420});
    auto kept = host.snapshot(2);
    host.redraw(*kept, 2);
    Marks next = marks.peek();
    next.square = 24;
    marks.set(next);
    ASSERT_TRUE(host.redraw(*kept, 2));
    ASSERT_FALSE(host.redrawnAreas().empty());
    // The square of 24 x 20 with a mitred line of 10, both frames it had and each pixel cut at its edges.
    const double reach = 2 * (5 * M_SQRT2 + 1) + 1;
    for (const Rect& r : host.redrawnAreas())
        EXPECT_TRUE(r.width <= 24 + reach && r.height <= 20 + reach) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    expectSame(*kept, *host.snapshot(2));
}

// Shapes whose frames lie just outside the area a text's change redraws, while a stroke and a shadow reach
// into it, are drawn there; those that reach nothing of it are left out.
TEST_F(DrawnChanges, ShapesBesideTheAreaDrawWhatReachesIntoIt) {
    struct Beside {
        const runtime::Published<bool>* red;
        View body() const {
            const Color grey = Color::srgb(0.4, 0.4, 0.45), red = Color::srgb(0.9, 0.3, 0.1);
            return VStack(HorizontalAlignment::center, 0.0,
                          {View(Capsule().fill(red)).frame(30.0, 8.0), Spacer().frame(std::nullopt, 30.0),
                           View(Rectangle().fill(grey)).frame(120.0, 10.3), Spacer().frame(std::nullopt, 24.6),
                           HStack(VerticalAlignment::center, 0.0,
                                  {View(Rectangle().stroke(red, 10)).frame(20, 20), Spacer().frame(25.5, std::nullopt),
                                   Text("text").foregroundColor(this->red->get() ? red : Color::black()),
                                   Spacer().frame(26.0, std::nullopt),
                                   View(Rectangle().fill(grey)).frame(20, 20).shadow(Color::srgb(0, 0, 0, 0.6), 3, -8, 0)}),
                           Spacer().frame(std::nullopt, 24.2), Divider()})
                .padding(20);
        }
    };
    const Step<bool> steps[] = {
        {"coloured", [](bool& r) { r = true; }},
        {"back", [](bool& r) { r = false; }},
    };
    for (double scale : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        runtime::Published<bool> red{false};
        Host host([&] { return View(Beside{&red}).background(Color::whiteColor()); }, {220, 200});
        expectRedrawsWhole(host, red, steps, scale);
    }
}

// An area cleared before it is drawn again: on whole pixels its pixels are cleared in place, elsewhere
// through the clear fill; either way as the clear fill leaves them, and nothing outside the area.
TEST_F(DrawnChanges, AnAreaClearedIsWhatAClearFillLeaves) {
    struct Case {
        double scale;
        Rect area;
        bool inPlace;
    };
    const Case cases[] = {
        {1, {3, 4, 20, 10}, true},
        {2, {2.5, 4, 10.5, 6}, true},
        {1.5, {2, 4 / 1.5, 8, 10 / 1.5}, true},
        {1.5, {1, 3, 7, 5}, false},      // edges inside pixels
        {1, {-4, 20, 12, 30}, true},     // past the bitmap's edges
        {1, {3.25, 4, 20, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.area.x) + "," + std::to_string(c.area.y));
        auto paint = [&](Bitmap& b) {
            auto ctx = b.context(c.scale);
            ctx->fill(Path::rect({0, 0, 40, 40}), Fill(Color::srgb(0.2, 0.5, 0.8)));
            ctx->fill(Path::ellipse({5, 5, 15, 15}), Fill(Color::srgb(0.9, 0.3, 0.1, 0.7)));
            return ctx;
        };
        Bitmap cleared(48, 48), filled(48, 48);
        {
            auto ctx = paint(cleared);
            ctx->save();
            ctx->clip(Path::rect(c.area));
            EXPECT_EQ(ctx->clearPixels(c.area), c.inPlace);
            ctx->restore();
        }
        {
            auto ctx = paint(filled);
            ctx->save();
            ctx->clip(Path::rect(c.area));
            ctx->setCompositeOp(CompositeOp::clear);
            ctx->fill(Path::rect(c.area), Fill(Color::black()));
            ctx->restore();
        }
        if (!c.inPlace) continue;
        expectSame(cleared, filled);
    }
}

// A line appended below the others redraws the line, not the list above it.
TEST_F(DrawnChanges, ALineAppendedDrawsOnlyTheLine) {
    runtime::Published<int> lines{12};
    struct List {
        const runtime::Published<int>* lines;
        View body() const {
            std::vector<View> rows;
            for (int i = 0; i < lines->get(); ++i)
                rows.push_back(HStack({Text(std::to_string(i)).frame(24.0, std::nullopt), Text("line " + std::to_string(i) + " of the meeting")})
                                   .padding(Edges::vertical, 2)
                                   .id("line" + std::to_string(i)));
            return ScrollView(VStack(HorizontalAlignment::leading, 0.0, rows)).padding(8);
        }
    };
    Host host([&] { return View(List{&lines}).background(Color::srgb(0.95, 0.95, 0.9)); }, {240, 480});
    auto kept = host.snapshot(2);
    host.redraw(*kept, 2);
    const Rect last = host.get(Query::id("line11")).frame();
    lines.set(13);
    ASSERT_TRUE(host.redraw(*kept, 2));
    ASSERT_FALSE(host.redrawnAreas().empty());
    for (const Rect& r : host.redrawnAreas()) EXPECT_GE(r.y, last.maxY() - 24 - 1e-9) << "drawn from " << r.y;
    EXPECT_EQ(host.fullBuilds(), 1);
    expectSame(*kept, *host.snapshot(2));
}

// Rows that each have an identity of their own, one come before them (as a lazy stack builds a row above
// those it had): the rows that stayed where they were are not drawn again, where matched by place each would
// meet its neighbour and be drawn at both places. Their order changed, they are drawn again.
TEST_F(DrawnChanges, ARowComeBeforeRowsThatStayDrawsOnlyItself) {
    runtime::Published<std::vector<int>> shown{{1, 2, 3, 4, 5}};
    struct Rows {
        const runtime::Published<std::vector<int>>* shown;
        View body() const {
            std::vector<View> rows;
            for (int i : shown->get())
                rows.push_back(View(Text("row " + std::to_string(i)).offset(0, 60.0 * i).id("row" + std::to_string(i))));
            return ZStack(Alignment::topLeading(), rows);
        }
    };
    Host host([&] { return View(Rows{&shown}).background(Color::whiteColor()); }, {200, 380});
    auto kept = host.snapshot(2);
    host.redraw(*kept, 2);
    const double below = host.get(Query::id("row1")).frame().y;
    shown.set({0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(host.redraw(*kept, 2));
    ASSERT_FALSE(host.redrawnAreas().empty());
    for (const Rect& r : host.redrawnAreas()) EXPECT_LE(r.maxY(), below) << "drawn to " << r.maxY();
    expectSame(*kept, *host.snapshot(2));
    shown.set({0, 2, 1, 3, 4, 5});
    ASSERT_TRUE(host.redraw(*kept, 2));
    expectSame(*kept, *host.snapshot(2));
    EXPECT_EQ(host.fullBuilds(), 1);
}

// The keys a partial build passes over are found by ranges of a sorted map: a key that only begins with a
// place's text is not below it, a place inside another (or given twice) meets its keys once, and the
// entries can be erased on the way.
TEST(RebuiltPlaces, MeetEachKeyBelowThemOnceAndNoOther) {
    const std::vector<std::string> keys{"",        "a",   "a/b", "a/b|c", "a~d",  "a%0", "a@x",
                                        "ab",      "ab/c", "a0",  "b",     "b/a",  "ba"};
    struct Case {
        std::vector<std::string> places;
        std::vector<std::string> met;
    };
    const Case cases[] = {
        {{"a"}, {"a", "a%0", "a/b", "a/b|c", "a@x", "a~d"}},
        {{"a/b", "a"}, {"a", "a%0", "a/b", "a/b|c", "a@x", "a~d"}},
        {{"a", "a"}, {"a", "a%0", "a/b", "a/b|c", "a@x", "a~d"}},
        {{"ab", "b"}, {"ab", "ab/c", "b", "b/a"}},
        {{"a~d", "a0", "a"}, {"a", "a%0", "a/b", "a/b|c", "a0", "a@x", "a~d"}},
        {{"a/b|c", "b/a"}, {"a/b|c", "b/a"}},
        {{"c"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::map<std::string, int> map;
        for (const auto& k : keys) map[k] = 0;
        tree::forEachUnder(c.places, map, [&](auto it) {
            ++it->second;
            if (it->first.find_first_of("|%") != std::string::npos) map.erase(it);
        });
        std::vector<std::string> met;
        for (const auto& k : keys)
            if (!map.count(k) || map[k] > 0) met.push_back(k);
        std::sort(met.begin(), met.end());
        EXPECT_EQ(met, c.met) << c.places.size();
        for (const auto& [k, n] : map) EXPECT_LE(n, 1) << k;
    }
    // The whole tree's place is every key.
    std::map<std::string, int> all;
    for (const auto& k : keys) all[k] = 0;
    int n = 0;
    tree::forEachUnder({""}, all, [&](auto) { ++n; });
    EXPECT_EQ(n, int(keys.size()));
}

}  // namespace
}  // namespace ondrel::platform::ui
