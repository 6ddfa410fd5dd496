/*
 * Checks that a lazy stack in a scroll view builds, measures and draws only the rows near the
 * visible area, and that positions on screen stay exact although the heights of unbuilt rows are
 * guesses. Most tests follow one path: make a Host, scroll or tap, then look up rows by id or text
 * and compare their frames with the scroll view's. Rows come either as a ready vector of views or
 * on demand through callbacks that count their calls, which lets the tests bound the work done for
 * a million rows. The last tests cover row state across scrolling and the width at which rows are
 * measured.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

class LazyStack : public testing::MainLoopTest {};

// Every row is 30 points tall, so without spacing row i starts at 30 * i. The handlers keep the
// raw `appeared` pointer, so the vector must outlive the Host; the tests declare it first for that
// reason.
std::vector<View> rows(int n, std::vector<int>* appeared = nullptr) {
    std::vector<View> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Text("Row " + std::to_string(i)).frame(std::nullopt, 30.0).onAppear([appeared, i] {
            if (appeared) appeared->push_back(i);
        }).id("r" + std::to_string(i)));
    return out;
}

// The static cast relies on the query by kind returning nothing but a LazyStackNode. Callers fetch
// the node anew after each change instead of holding the reference.
LazyStackNode& lazyOf(Host& host) {
    return static_cast<LazyStackNode&>(host.get(Query::kind("LazyVStack")).node());
}

TEST_F(LazyStack, BuildsOnlyTheRowsNearTheVisibleArea) {
    std::vector<int> appeared;
    Host host([&] { return ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, rows(10000, &appeared))); }, {200, 300});
    EXPECT_TRUE(host.find(Query::text("Row 0")));
    EXPECT_FALSE(host.find(Query::text("Row 100")));
    // The bound is 300 / 30 = 10 visible rows, 150 / 30 = 5 on either side, and one for a row that
    // is only partly inside.
    EXPECT_LE(lazyOf(host).builtRows(), 21u) << "300 points of rows and half a screen either side";
    EXPECT_LE(appeared.size(), 21u);
    // A row is measured to guess the height of the others; that must not fire its onAppear a
    // second time when it is built for display.
    EXPECT_EQ(std::count(appeared.begin(), appeared.end(), 0), 1) << "the row measured first appears once";
    auto g = static_cast<ScrollNode&>(host.get(Query::role("scrollView")).node()).geometry();
    // The scroll range has to cover the whole list from the start: 10000 * 30 = 300000.
    EXPECT_EQ(g.contentSize.height, 300000) << "unbuilt rows count at the measured height";
}

TEST_F(LazyStack, ScrollingBuildsTheRowsThatComeIntoView) {
    std::vector<int> appeared;
    Host host([&] { return ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, rows(1000, &appeared))); }, {200, 300});
    host.render();
    ASSERT_TRUE(host.get(Query::role("scrollView")).scroll(3000));
    // Looked up after the scroll, because row 100 is not in the tree before it.
    auto row = host.get(Query::id("r100"));
    EXPECT_EQ(row.frame().y, 0) << "row 100 starts 3000 points down: at the top after the scroll";
    EXPECT_FALSE(host.find(Query::text("Row 0")));
    EXPECT_NE(std::find(appeared.begin(), appeared.end(), 100), appeared.end());
}

TEST_F(LazyStack, ScrollingToAnUnbuiltRowBringsItToTheTop) {
    Host host([] {
        // The target is not built when the button is tapped, so there is no frame to read and its
        // place has to come from the row ids. With the spacing of 2 it starts 700 * 32 = 22400
        // points down.
        return ScrollViewReader([](const ScrollProxy& proxy) {
            return VStack({Button("jump", [proxy] { proxy.scrollTo("r700"); }),
                           ScrollView(LazyVStack(HorizontalAlignment::leading, 2.0, rows(1000)))});
        });
    }, {200, 300});
    host.get(Query::text("jump")).tap();
    auto scroll = host.get(Query::role("scrollView")).frame();
    // Compared with the scroll view's own top and not with 0, since the button above it takes up
    // height.
    EXPECT_NEAR(host.get(Query::id("r700")).frame().y, scroll.y, 1e-9);
}

TEST_F(LazyStack, ScrollingToARowOfAnAlreadyScrolledView) {
    Host host([] {
        return ScrollViewReader([](const ScrollProxy& proxy) {
            return VStack({Button("jump", [proxy] { proxy.scrollTo("r20"); }),
                           ScrollView(VStack(HorizontalAlignment::leading, 0.0, rows(100)))});
        });
    }, {200, 300});
    // Row 20 starts at 20 * 30 = 600 in the content, but after this scroll it is only 150 below
    // the view's top. Using 150 as the new offset would leave the row 450 points too low.
    host.get(Query::role("scrollView")).scroll(450);
    host.get(Query::text("jump")).tap();
    EXPECT_NEAR(host.get(Query::id("r20")).frame().y, host.get(Query::role("scrollView")).frame().y, 1e-9)
        << "the target's place in the content, not its distance from where the view was scrolled";
}

TEST_F(LazyStack, RowStateLastsWhileTheRowIsBuilt) {
    struct Counter {
        int index;
        View body() const {
            auto n = useState(0);
            return Button(Text("Row " + std::to_string(index) + ": " + std::to_string(*n)), [n] { n.set(*n + 1); })
                .frame(std::nullopt, 30.0);
        }
    };
    Host host([] {
        std::vector<View> out;
        for (int i = 0; i < 100; ++i) out.push_back(View(Counter{i}).id("c" + std::to_string(i)));
        return ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, out));
    }, {200, 300});
    host.get(Query::text("Row 1: 0")).tap();
    EXPECT_TRUE(host.find(Query::text("Row 1: 1")));
    // Row 1 covers 30 to 60, so a scroll of 60 moves it just out of sight, yet well within the
    // half screen of rows that stay built.
    host.get(Query::role("scrollView")).scroll(60);
    EXPECT_TRUE(host.find(Query::text("Row 1: 1"))) << "still near the visible area";
}

// Uses a plain VStack, so all 200 rows exist as nodes. What is tested is which of them get
// painted, seen through an image callback that records its row.
TEST_F(LazyStack, ScrollViewsDrawOnlyTheRowsTheyShow) {
    auto drawn = std::make_shared<std::set<int>>();
    auto list = [drawn](bool scrolled) {
        std::vector<View> out;
        for (int i = 0; i < 200; ++i) {
            Image mark = Image::drawn({20, 20}, [drawn, i](GraphicsContext&, Rect) {
                drawn->insert(i);
                return true;
            });
            out.push_back(ImageView(mark).frame(std::nullopt, 30.0));
        }
        View stack = VStack(HorizontalAlignment::leading, 0.0, out);
        return scrolled ? ScrollView(stack) : stack;
    };
    Host scrolled([&] { return list(true); }, {200, 300});
    scrolled.snapshot(1);
    EXPECT_TRUE(drawn->count(0));
    EXPECT_TRUE(drawn->count(9));
    EXPECT_LE(drawn->size(), 12u) << "ten rows show; one more at either edge may be drawn";
    scrolled.get(Query::role("scrollView")).scroll(3000);
    // Cleared after the scroll and before the snapshot, so the set holds only what the second
    // painting draws: 3000 / 30 puts row 100 at the top.
    drawn->clear();
    scrolled.snapshot(1);
    EXPECT_TRUE(drawn->count(100));
    EXPECT_FALSE(drawn->count(0));
    drawn->clear();
    // The window is 200 * 30 = 6000 tall, so every row fits in it.
    Host plain([&] { return list(false); }, {200, 6000});
    plain.snapshot(1);
    EXPECT_EQ(drawn->size(), 200u) << "outside a scroll view everything is drawn";
}

// `count` rows made on demand, row i `height(i)` points tall with the id "r<i>", counting what the stack asks.
struct MadeRows {
    // Read each time stack() runs, so a test can change the number of rows and have it take effect
    // at the next rebuild.
    std::shared_ptr<size_t> count = std::make_shared<size_t>(0);
    std::shared_ptr<size_t> idsAsked = std::make_shared<size_t>(0);
    std::shared_ptr<size_t> rowsMade = std::make_shared<size_t>(0);
    std::function<double(size_t)> height;
    MadeRows(size_t n, std::function<double(size_t)> h) : height(std::move(h)) { *count = n; }
    // Built once and kept for the whole run, because the id callback returns a string_view that
    // needs storage outliving the call. The size is also the limit: a test with more than
    // 1'000'100 rows would read past the end.
    static const std::vector<std::string>& ids() {
        static const std::vector<std::string> all = [] {
            std::vector<std::string> v(1'000'100);
            for (size_t i = 0; i < v.size(); ++i) v[i] = "r" + std::to_string(i);
            return v;
        }();
        return all;
    }
    View stack() const {
        return LazyVStack(HorizontalAlignment::leading, 0.0,
                          LazyRows{*count,
                                   [asked = idsAsked](size_t i) -> std::string_view {
                                       // Counters and the height function are captured by value,
                                       // so the callbacks do not depend on the MadeRows object
                                       // itself staying alive.
                                       ++*asked;
                                       return ids()[i];
                                   },
                                   [made = rowsMade, h = height](size_t i) {
                                       ++*made;
                                       return Text("Row " + std::to_string(i)).frame(std::nullopt, h(i));
                                   }});
    }
};

double uniform(size_t) { return 30; }
// Heights repeat as 20, 30, 40, 50, 60: 200 points for every five rows, 40 on average. No single
// measured row tells the height of the rest.
double uneven(size_t i) { return 20 + double(i % 5) * 10; }

// The row whose frame meets the top of the scroll view.
std::string rowAtTop(Host& host) {
    const Rect view = host.get(Query::role("scrollView")).frame();
    // Goes through the built rows from top to bottom and takes the first that reaches below the
    // view's top edge; a row ending exactly on the edge does not count. The id is what follows the
    // last '#' of the identity. Without a '#', npos + 1 wraps to 0 and the whole identity is
    // returned.
    for (const auto& row : lazyOf(host).children)
        if (row->frame.maxY() > view.y) return row->identity.substr(row->identity.rfind("#") + 1);
    return {};
}

TEST_F(LazyStack, AMillionRowsLayOutByWhatTheViewShowsNotByWalkingThemAll) {
    MadeRows rows(1'000'000, uniform);
    Host host([&] { return ScrollView(rows.stack()); }, {200, 300});
    host.render();
    auto g = static_cast<ScrollNode&>(host.get(Query::role("scrollView")).node()).geometry();
    EXPECT_EQ(g.contentSize.height, 30'000'000);
    struct Case {
        const char* name;
        double scroll;
        std::string top;
    };
    // Scrolls are relative, so the cases build on each other and must keep their order. The third
    // goes from 15'000'000 to 15'000'040, and 15'000'040 / 30 = 500001.33. The last is cut off at
    // 30'000'000 - 300 = 29'999'700, which is row 999990.
    const Case cases[] = {
        {"top", 0, "r0"},
        {"middle", 30.0 * 500'000, "r500000"},
        {"a row and a third further", 40, "r500001"},
        {"past the end stops at the last screen", 1e12, "r999990"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *rows.idsAsked = *rows.rowsMade = 0;
        host.get(Query::role("scrollView")).scroll(c.scroll);
        EXPECT_EQ(rowAtTop(host), c.top);
        EXPECT_LE(lazyOf(host).builtRows(), 22u) << "300 points of rows and half a screen either side";
        // The counters were reset just before the scroll, so these limits apply to a single
        // scroll, however far it jumps.
        EXPECT_LE(*rows.idsAsked, 200u);
        EXPECT_LE(*rows.rowsMade, 42u);
    }
    auto view = host.get(Query::role("scrollView")).frame();
    EXPECT_EQ(host.get(Query::id("r999999")).frame().maxY(), view.maxY());
}

TEST_F(LazyStack, ScrollingToARowAmongAMillionOfUnevenHeightsPutsItAtItsAnchor) {
    MadeRows rows(1'000'000, uneven);
    struct Case {
        std::string id;
        UnitPoint anchor;
    };
    // Covers both ends, a long jump in each direction and one row at both anchors. Row 500002
    // starts at 100'000 * 200 + 20 + 30 = 20'000'050.
    const Case cases[] = {{"r0", UnitPoint::top()}, {"r3", UnitPoint::top()}, {"r500002", UnitPoint::top()},
                          {"r500002", UnitPoint::bottom()}, {"r999999", UnitPoint::bottom()}, {"r12", UnitPoint::top()}};
    // The button calls through this variable, so each case can change what a tap does without
    // rebuilding the tree. It is declared before the Host because the handler refers to it.
    std::function<void(const ScrollProxy&)> go;
    Host host([&] {
        return ScrollViewReader([&](const ScrollProxy& proxy) {
            return VStack({Button("jump", [&go, proxy] { go(proxy); }), ScrollView(rows.stack())});
        });
    }, {200, 300});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        go = [&](const ScrollProxy& p) { p.scrollTo(c.id, c.anchor); };
        // Must succeed before going on, or the checks below would look at the position left by the
        // previous case.
        ASSERT_TRUE(host.get(Query::text("jump")).tap());
        const Rect view = host.get(Query::role("scrollView")).frame(), row = host.get(Query::id(c.id)).frame();
        if (c.anchor == UnitPoint::top()) EXPECT_DOUBLE_EQ(row.y, view.y);
        else EXPECT_DOUBLE_EQ(row.maxY(), view.maxY());
        EXPECT_LE(lazyOf(host).builtRows(), 40u);
    }
}

TEST_F(LazyStack, RowsMeasuredAboveTheViewDoNotMoveWhatItShows) {
    // Every row newly measured changes the guess for the half million rows above: the view stays put.
    MadeRows rows(1'000'000, uneven);
    Host host([&] { return ScrollView(rows.stack()); }, {200, 300});
    auto scroll = host.get(Query::role("scrollView"));
    // Jumps to the middle, so the rows above are almost all unmeasured and their total height is a
    // guess.
    scroll.scroll(20'000'000);
    const std::string top = rowAtTop(host);
    double expected = host.get(Query::id(top)).frame().y;
    // The running total goes -100, -200, -50, 0, -120, which keeps the watched row inside the 300
    // point view and therefore built. Its y must change by exactly the opposite of each step; any
    // correction of the guess that leaked through would show up here.
    for (double step : {-100.0, -100.0, 150.0, 50.0, -120.0}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(scroll.scroll(step));
        expected -= step;
        EXPECT_DOUBLE_EQ(host.get(Query::id(top)).frame().y, expected);
    }
}

TEST_F(LazyStack, RowsAddedOrTakenAtTheEndKeepTheViewAndItsEnd) {
    MadeRows rows(100'000, uneven);
    Host host([&] { return ScrollView(rows.stack()); }, {200, 300});
    // These helpers search again on every call, since the tree is rebuilt between uses and the
    // last row's id depends on the current count.
    auto scroll = [&] { return host.get(Query::role("scrollView")); };
    auto last = [&] { return host.get(Query::id("r" + std::to_string(*rows.count - 1))).frame(); };
    // The last rows turn out taller or shorter than guessed as they come: scrolled on until it stops.
    auto toEnd = [&] {
        // scroll returns false once the view can go no further. The cap of five keeps an end that
        // never settles from looping for ever.
        for (int i = 0; i < 5 && scroll().scroll(1e12);) ++i;
    };
    struct Case {
        const char* name;
        double from;  // where the view is: past the end, or this far down
        size_t count;
    };
    const Case cases[] = {{"a few rows more below the end", 1e12, 100'005},
                          {"many more", 1e12, 100'500},
                          {"fewer, seen from the middle", 30.0 * 50'000, 100'200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case finished at the end of the list, so each one starts again from the
        // top.
        scroll().scroll(-1e12);
        if (c.from >= 1e12) toEnd();
        else scroll().scroll(c.from);
        const std::string top = rowAtTop(host);
        const double y = host.get(Query::id(top)).frame().y;
        *rows.count = c.count;
        // The count is a plain number that the host does not watch, so it has to be told to
        // rebuild.
        host.invalidate();
        host.render();
        EXPECT_EQ(host.get(Query::id(top)).frame().y, y) << "rows below the view do not move it";
        toEnd();
        EXPECT_EQ(last().maxY(), scroll().frame().maxY()) << "the new last row ends the list";
        EXPECT_LE(lazyOf(host).builtRows(), 40u);
    }
}

TEST_F(LazyStack, OutsideAScrollViewEveryRowIsBuilt) {
    Host host([] { return LazyVStack(HorizontalAlignment::center, 0.0, rows(50)); }, {200, 300});
    // The 50 rows need 1500 points, five times the window's height. With no scroll view to define
    // a visible area, all of them are built anyway.
    host.idealSize(200);
    EXPECT_EQ(lazyOf(host).builtRows(), 50u);
    EXPECT_TRUE(host.find(Query::text("Row 49")));
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

// The count is part of the text, so a test can read a row's state through a query such as "row1
// 2".
struct TapCounterRow {
    std::string name;
    View body() const {
        auto taps = useState(0);
        return Text(name + " " + std::to_string(*taps)).frame(std::nullopt, 30.0).onTapGesture([taps] { taps.set(*taps + 1); });
    }
};

TEST(LazyRowState, RowsKeepTheirStateWhenScrolledOutAndBack) {
    // The make callback reads this vector by reference, so later edits show up when the host
    // rebuilds.
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("row" + std::to_string(i));
    Host host([&] {
        std::vector<View> rows;
        for (auto& n : names) rows.push_back(View(TapCounterRow{n}).id(n));
        return ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, rows));
    }, {200, 300});
    ASSERT_TRUE(host.get(Query::text("row1 0")).tap());
    // Finding "row1 1" already proves that the first tap was counted; this one brings the state to
    // 2.
    ASSERT_TRUE(host.get(Query::text("row1 1")).tap());
    host.scrollAt({100, 100}, 4000);
    // 4000 points are about 133 rows, far beyond the half screen that stays built. The trailing
    // space in the query matters: without it, rows such as "row133 0" would match too.
    EXPECT_FALSE(host.find(Query::containing("row1 ")));
    host.scrollAt({100, 100}, -4000);
    EXPECT_TRUE(host.find(Query::text("row1 2"))) << "the row's state came back with it";
    names.erase(names.begin() + 1);
    host.invalidate();
    // Rendering while row1 is missing is what lets the stack see that it left the data. Putting
    // the name back before this render would look like no change at all, and the old count of 2
    // would rightly remain.
    host.render();
    names.insert(names.begin() + 1, "row1");
    host.scrollAt({100, 100}, 4000);
    host.scrollAt({100, 100}, -4000);
    host.invalidate();
    host.render();
    EXPECT_TRUE(host.find(Query::text("row1 0"))) << "a row that left the data starts over";
}

// A row 30 points tall that notes every width it is asked about.
struct WidthsAsked final : Layout {
    std::shared_ptr<std::vector<double>> widths;
    Size sizeThatFits(Proposal p, std::vector<LayoutSubview>&) const override {
        // An open width is noted as -1, so a request for the ideal size cannot go unnoticed among
        // the real widths.
        widths->push_back(p.width.value_or(-1));
        return {p.width.value_or(10), 30};
    }
    void placeSubviews(Rect, Proposal, std::vector<LayoutSubview>&) const override {}
};

TEST_F(LazyStack, RowsAreMeasuredAtTheStacksWidth) {
    // Beside a sidebar, the stack around the scroll view asks it for its minimum and ideal widths first.
    auto widths = std::make_shared<std::vector<double>>();
    Host host([widths] {
        std::vector<View> rows;
        for (int i = 0; i < 100; ++i) {
            auto l = std::make_shared<WidthsAsked>();
            l->widths = widths;
            rows.push_back(CustomLayout(l, {}).id("r" + std::to_string(i)));
        }
        return HStack(VerticalAlignment::top, 0.0,
                      {View(Color::black()).frame(100.0, std::nullopt), ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, rows))
                                                                       .frame(View::FlexFrame{.maxWidth = kInfinity})});
    }, {400, 300});
    host.render();
    double stackWidth = lazyOf(host).frame.width;
    EXPECT_EQ(stackWidth, 300);
    // The loop below would pass without checking anything if no row had been measured.
    ASSERT_FALSE(widths->empty());
    // The row has 400 points and the sidebar takes 100, which leaves 300. A minimum or ideal query
    // passed on to the rows would add some other width to the list and fail here.
    for (double w : *widths) EXPECT_EQ(w, stackWidth);
    EXPECT_EQ(host.get(Query::id("r3")).frame(), (Rect{100, 90, 300, 30}));
}

}  // namespace
}  // namespace ondrel::platform::ui
