#include <gtest/gtest.h>

#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

using namespace std::chrono_literals;

class Scrolling : public testing::MainLoopTest {
protected:
    // 50 rows of 30 points in a scroll view 200 points high; `go` scrolls as the content asks.
    std::function<void(const ScrollProxy&)> go;
    std::vector<std::pair<ScrollPhase, ScrollPhase>> phases;
    View content(bool lazy) {
        return ScrollViewReader([this, lazy](const ScrollProxy& proxy) {
            std::vector<View> rows;
            for (int i = 0; i < 50; ++i) rows.push_back(Text("row " + std::to_string(i)).frame(std::nullopt, 30.0).id("r" + std::to_string(i)));
            View stack = lazy ? LazyVStack(HorizontalAlignment::leading, 0.0, rows) : VStack(HorizontalAlignment::leading, 0.0, rows);
            return VStack({Button("go", [this, proxy] { go(proxy); }).frame(std::nullopt, 20.0),
                           ScrollView(stack).frame(std::nullopt, 200.0).onScrollPhaseChange([this](ScrollPhase a, ScrollPhase b) {
                               phases.push_back({a, b});
                           })});
        });
    }
    static double offset(Host& h) { return nodeAs<ScrollNode>(&h.get(Query::role("scrollView")).node())->offset->y; }
};

TEST_F(Scrolling, AnAnchorPlacesTheRowAtTheTopTheMiddleOrTheBottom) {
    struct Case {
        const char* name;
        std::string id;
        UnitPoint anchor;
        double expect;
    };
    const Case cases[] = {
        {"top", "r20", UnitPoint::top(), 600},
        {"centre", "r20", UnitPoint::center(), 600 - 85},
        {"bottom", "r20", UnitPoint::bottom(), 600 - 170},
        {"first row to the bottom stays at the start", "r0", UnitPoint::bottom(), 0},
        {"last row to the top stops at the end", "r49", UnitPoint::top(), 1500 - 200},
    };
    for (bool lazy : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lazy ? " (lazy)" : ""));
            Host host(content(lazy), {300, 220});
            go = [&](const ScrollProxy& p) { p.scrollTo(c.id, c.anchor); };
            ASSERT_TRUE(host.get(Query::text("go")).tap());
            EXPECT_DOUBLE_EQ(offset(host), c.expect);
        }
}

TEST_F(Scrolling, InsideAnAnimationTheScrollMovesOnTheClockAndReportsItsPhase) {
    Host host(content(false), {300, 220});
    go = [](const ScrollProxy& p) { withAnimation(Animation::linear(0.3), [&] { p.scrollTo("r20", UnitPoint::top()); }); };
    host.get(Query::text("go")).tap();
    EXPECT_EQ(offset(host), 0) << "it starts where it was";
    EXPECT_EQ(host.runningScrolls(), 1u);
    advance(150ms);
    host.render();
    EXPECT_NEAR(offset(host), 300, 40);
    EXPECT_GT(host.get(Query::text("row 11")).frame().y, 0) << "the rows on the way are laid out as it moves";
    advance(300ms);
    host.render();
    EXPECT_DOUBLE_EQ(offset(host), 600);
    EXPECT_EQ(host.runningScrolls(), 0u);
    using P = ScrollPhase;
    EXPECT_EQ(phases, (std::vector<std::pair<P, P>>{{P::idle, P::animating}, {P::animating, P::idle}}));
}

TEST_F(Scrolling, AnAnimatedScrollToALazyRowEndsOnItWhateverTheRowsOnTheWayMeasure) {
    // Rows of uneven heights: each row measured on the way changes the guess for the rows not yet built.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 5000; ++i) v.push_back("r" + std::to_string(i));
        return v;
    }();
    auto row = [](size_t i) { return Text("row " + std::to_string(i)).frame(std::nullopt, 20.0 + double(i * 7 % 11) * 6); };
    for (bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "rows by number" : "rows as views");
        Host host([&] {
            return ScrollViewReader([&](const ScrollProxy& proxy) {
                View stack;
                if (counted) {
                    stack = LazyVStack(HorizontalAlignment::leading, 0.0, LazyRows{ids.size(), [](size_t i) -> std::string_view { return ids[i]; }, row});
                } else {
                    std::vector<View> rows;
                    for (size_t i = 0; i < ids.size(); ++i) rows.push_back(row(i).id(ids[i]));
                    stack = LazyVStack(HorizontalAlignment::leading, 0.0, rows);
                }
                return VStack({Button("go", [this, proxy] { go(proxy); }).frame(std::nullopt, 20.0), ScrollView(stack).frame(std::nullopt, 200.0)});
            });
        }, {300, 220});
        for (const char* id : {"r40", "r3000", "r2990", "r10"}) {
            SCOPED_TRACE(id);
            go = [id](const ScrollProxy& p) { withAnimation(Animation::easeInOut(0.3), [&] { p.scrollTo(id, UnitPoint::top()); }); };
            host.get(Query::text("go")).tap();
            for (int frame = 0; frame < 30; ++frame) {
                advance(16ms);
                host.render();
            }
            EXPECT_EQ(host.runningScrolls(), 0u);
            EXPECT_DOUBLE_EQ(host.get(Query::id(id)).frame().y, host.get(Query::role("scrollView")).frame().y);
        }
    }
}

}  // namespace
}  // namespace ondrel::platform::ui
