#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/runtime/published.h"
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

// An animated scroll that starts while something else animates steps on the same ticks: on a clock of
// its own each would ask for a frame at its own moment, a part of a frame apart.
TEST_F(Scrolling, AScrollAndAnAnimationUnderWayTogetherAskForFramesAFrameApart) {
    // A mark that starts fading in as it appears, for a second.
    struct Appearing {
        View body() const {
            auto shown = useState(false);
            return View(Color::black()).frame(20.0, 20.0).opacity(*shown ? 1 : 0).onAppear([shown] {
                withAnimation(Animation::linear(1), [shown] { shown.set(true); });
            });
        }
    };
    Host host([this] { return VStack({View(Appearing{}), content(false)}); }, {300, 250});
    std::vector<runtime::MonoTime> asked;
    host.onAnimationFrame = [&] {
        if (asked.empty() || asked.back() != loop().now()) asked.push_back(loop().now());
    };
    go = [](const ScrollProxy& p) { withAnimation(Animation::linear(0.3), [&] { p.scrollTo("r20", UnitPoint::top()); }); };
    host.render();
    ASSERT_GT(host.runningAnimations(), 0u);
    advance(5ms);
    host.get(Query::text("go")).tap();
    advance(200ms);
    ASSERT_EQ(host.runningScrolls(), 1u);
    ASSERT_GE(asked.size(), 10u);
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_EQ(asked[i] - asked[i - 1], std::chrono::microseconds(16667)) << "frame " << i;
    advance(200ms);
    host.render();
    EXPECT_DOUBLE_EQ(offset(host), 600) << "the scroll still ends where it aims";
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

// A row that grows when `grown` names it, built again alone as it changes.
struct GrowingRow {
    int i = 0;
    const runtime::Published<int>* grown = nullptr;
    View body() const {
        return Text("row " + std::to_string(i)).frame(std::nullopt, 20.0 + double(i * 7 % 11) * 6 + (grown->get() == i ? 45 : 0));
    }
};

// The rows of a lazy stack moved along with an animated scroll, instead of placed again at each frame, are
// at every frame where placing them again puts them, whatever changes on the way.
TEST_F(Scrolling, LazyRowsMovedAlongAnAnimatedScrollAreWherePlacingThemAgainPutsThem) {
    runtime::Published<int> grown(-1), inserted(0);
    struct Case {
        const char* name;
        std::function<void(Host&)> change;  // at the animation's eighth frame
    };
    const Case cases[] = {
        {"nothing changes", [](Host&) {}},
        {"a row in view grows",
         [&](Host& host) {
             const Rect view = host.get(Query::role("scrollView")).frame();
             for (const auto& row : nodeAs<LazyStackNode>(&host.get(Query::kind("LazyVStack")).node())->children)
                 if (row->frame.maxY() > view.y + 10) {
                     grown.set(std::stoi(row->identity.substr(row->identity.rfind("#r") + 2)));
                     break;
                 }
         }},
        {"a row comes above the view", [&](Host&) { inserted.set(1); }},
        {"the window grows taller", [](Host& host) { host.setSize({300, 420}); }},
        {"the window gets narrower", [](Host& host) { host.setSize({240, 220}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        grown.set(-1);
        inserted.set(0);
        Host host([&] {
            return ScrollViewReader([&](const ScrollProxy& proxy) {
                std::vector<View> rows;
                if (inserted.get()) rows.push_back(Text("new").frame(std::nullopt, 50.0).id("new"));
                for (int i = 0; i < 300; ++i) rows.push_back(View(GrowingRow{i, &grown}).id("r" + std::to_string(i)));
                return VStack({Button("go", [this, proxy] { go(proxy); }).frame(std::nullopt, 20.0),
                               ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, rows))});
            });
        }, {300, 220});
        host.get(Query::role("scrollView")).scroll(400);
        go = [](const ScrollProxy& p) { withAnimation(Animation::easeInOut(0.35), [&] { p.scrollTo("r90", UnitPoint::bottom()); }); };
        host.get(Query::text("go")).tap();
        for (int frame = 0; frame < 30; ++frame) {
            SCOPED_TRACE(frame);
            if (frame == 8) c.change(host);
            advance(16ms);
            host.render();
            auto& scroll = host.get(Query::role("scrollView")).node();
            auto& lazy = host.get(Query::kind("LazyVStack")).node();
            auto rows = [&] {
                std::vector<std::pair<std::string, Rect>> out{{"stack", lazy.frame}};
                for (const auto& row : lazy.children) out.emplace_back(row->identity, row->frame);
                return out;
            };
            const auto moved = rows();
            lazy.markNeedsLayout();
            scroll.layout(scroll.frame);
            EXPECT_EQ(moved, rows());
        }
        EXPECT_EQ(host.runningScrolls(), 0u);
        const Rect view = host.get(Query::role("scrollView")).frame();
        EXPECT_DOUBLE_EQ(host.get(Query::id("r90")).frame().maxY(), view.maxY());
    }
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

// A scroll view whose drawing is kept in a bitmap: each scroll step moves what was drawn and draws what came
// in, and the bitmap stays what a full drawing of the same moment is, at any scale.
class KeptScrolling : public testing::MainLoopTest {
protected:
    enum class Around { plain, gradientBehind, overlayInFront, allRowsBuilt, barOnTop, barsAtBothEdges, translucentBar, clippedBar, dividersBeside, fadedPillAbove, fadedBar, strokedBadges };
    // A line whose text changes as the view scrolls.
    struct Changing {
        const runtime::Published<int>* tick;
        View body() const { return Text(std::string(size_t(3 + tick->get() % 5), 'w') + " changes"); }
    };
    // A short label that changes with it: its area stays clear of the rows' marks, which an area's edge
    // would cut.
    struct Count {
        const runtime::Published<int>* tick;
        View body() const { return Text(std::to_string(tick->get() % 20)); }
    };
    runtime::Published<int> tick{0};
    View rows(bool lazy) const {
        std::vector<View> rows;
        for (int i = 0; i < 40; ++i)
            rows.push_back(HStack({i == 3 ? View(Changing{&tick}) : Text("line " + std::to_string(i) + " of the transcript").id("t" + std::to_string(i)),
                                   View(RoundedRectangle(3).fill(Color::srgb(0.1 * (i % 10), 0.4, 0.7))).frame(17.0, 9.5)})
                               .padding(Edges::vertical, 3.25)
                               .id("r" + std::to_string(i)));
        return lazy ? LazyVStack(HorizontalAlignment::leading, 1.5, rows) : VStack(HorizontalAlignment::leading, 1.5, rows);
    }
    View page(Around around) const {
        View scroll = ScrollView(rows(around != Around::allRowsBuilt)).frame(std::nullopt, 160.5);
        if (around == Around::gradientBehind)
            scroll = scroll.background(Rectangle(), Fill(LinearGradient{{{Color::whiteColor(), 0}, {Color::srgb(0.2, 0.3, 0.9), 1}}}));
        if (around == Around::overlayInFront)
            scroll = scroll.overlay(View(Capsule().fill(Color::srgb(0.9, 0.2, 0.1, 0.6))).frame(60.0, 14.0), Alignment::top());
        // A bar across the top edge (its bottom inside a pixel at 1.5x), a label on it that overhangs it.
        auto bar = [this](double height, Color color) {
            return HStack({View(Count{&tick}).offset(0, 6), Spacer()}).frame(View::FlexFrame{.maxWidth = kInfinity}).frame(std::nullopt, height).background(color);
        };
        if (around == Around::barOnTop) scroll = scroll.overlay(bar(20.25, Color::whiteColor()), Alignment::top());
        if (around == Around::barsAtBothEdges)
            scroll = scroll.overlay(bar(20.25, Color::srgb(0.8, 0.9, 1)), Alignment::top()).overlay(bar(12, Color::whiteColor()), Alignment::bottom());
        if (around == Around::translucentBar) scroll = scroll.overlay(bar(20.25, Color::srgb(1, 1, 1, 0.8)), Alignment::top());
        // A stroked badge in front at the top, its stroke past its frame, and one with a shadow at the bottom.
        if (around == Around::strokedBadges)
            scroll = scroll.overlay(View(RoundedRectangle(4).stroke(Color::srgb(0.2, 0.5, 0.9), 3.5)).frame(50.0, 15.5).offset(0, 6.25), Alignment::topTrailing())
                         .overlay(View(Capsule().fill(Color::srgb(0.9, 0.8, 0.1))).frame(44.0, 12.0).shadow(Color::srgb(0, 0, 0, 0.5), 3, 0, 2.5),
                                  Alignment::bottomLeading());
        // The same bar faded, with a label whose letters hang below it into the rows.
        if (around == Around::fadedBar)
            scroll = scroll.overlay(bar(20.25, Color::srgb(0.8, 0.9, 1)).overlay(Text("jog").offset(0, 12), Alignment::topTrailing()).opacity(0.6),
                                    Alignment::top());
        // An opaque bar taller than the scroll view in front that cuts it to 8 points.
        if (around == Around::clippedBar)
            scroll = scroll.overlay(ScrollView(bar(60, Color::whiteColor())).frame(std::nullopt, 8.0), Alignment::top());
        // Dividers at its edges, beside it or a part of a pixel over it, drawn after it.
        if (around == Around::dividersBeside)
            return VStack(HorizontalAlignment::leading, 0.0, {Text("above").frame(std::nullopt, 17.25), scroll, Text("below")})
                .overlay(VStack(HorizontalAlignment::leading, 0.0,
                                {Spacer().frame(std::nullopt, 16.75), Divider(), Spacer().frame(std::nullopt, 160.5), Divider().offset(0, -0.4), Spacer()}))
                .background(Color::whiteColor());
        // A fading pill at the end of the line above, overhanging the scroll view's top: the areas drawn at
        // that edge take in a part of its layer.
        if (around == Around::fadedPillAbove) {
            View pill = View(Capsule().fill(Color::srgb(0.9, 0.2, 0.1))).frame(40.0, 12.5).offset(-7.25, 9.5).opacity(0.55);
            View above = Text("above").frame(View::FlexFrame{.maxWidth = kInfinity, .alignment = Alignment::leading()}).frame(std::nullopt, 17.25);
            return VStack(HorizontalAlignment::leading, 0.0, {above.overlay(pill, Alignment::trailing()), scroll, Text("below")})
                .background(Color::whiteColor());
        }
        return VStack(HorizontalAlignment::leading, 0.0, {Text("above").frame(std::nullopt, 17.25), scroll, Text("below")})
            .background(Color::whiteColor());
    }
    static void expectSame(const Bitmap& kept, const Bitmap& whole) {
        ASSERT_EQ(kept.width(), whole.width());
        ASSERT_EQ(kept.height(), whole.height());
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x) ASSERT_EQ(kept.pixel(x, y), whole.pixel(x, y)) << x << "," << y;
    }
};

TEST_F(KeptScrolling, MovedPixelsAreWhatAFullDrawingDraws) {
    struct Case {
        const char* name;
        double scale;
        Around around;
    };
    const Case cases[] = {
        {"2x", 2, Around::plain},
        {"1.5x", 1.5, Around::plain},
        {"1x", 1, Around::plain},
        {"2x, a gradient behind", 2, Around::gradientBehind},
        {"1.5x, an overlay in front", 1.5, Around::overlayInFront},
        {"2x, every row built", 2, Around::allRowsBuilt},
        {"1x, an opaque bar on top", 1, Around::barOnTop},
        {"1.5x, an opaque bar on top", 1.5, Around::barOnTop},
        {"2x, opaque bars at both edges", 2, Around::barsAtBothEdges},
        {"1.5x, a translucent bar on top", 1.5, Around::translucentBar},
        {"2x, an opaque bar cut by a scroll view", 2, Around::clippedBar},
        {"1.5x, dividers at the edges", 1.5, Around::dividersBeside},
        {"1x, dividers at the edges", 1, Around::dividersBeside},
        {"1.5x, a fading pill above", 1.5, Around::fadedPillAbove},
        {"1x, a fading pill above", 1, Around::fadedPillAbove},
        {"1.5x, a faded bar on top", 1.5, Around::fadedBar},
        {"2x, a faded bar on top", 2, Around::fadedBar},
        {"1.5x, stroked and shadowed badges in front", 1.5, Around::strokedBadges},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host([&] { return page(c.around); }, {230, 220});
        auto kept = host.snapshot(c.scale);
        host.redraw(*kept, c.scale);
        Element scroll = host.get(Query::role("scrollView"));
        // Wheel steps of whole pixels down and up, of a fraction of a pixel, then an eased scroll to a row.
        for (double pixels : {3.0, 7.0, 1.0, -5.0, 0.5, 40.0, -2.0}) {
            SCOPED_TRACE(pixels);
            // Lines change before the move and after it.
            tick.set(tick.peek() + 1);
            scroll.scroll(pixels / c.scale);
            if (pixels < 0) {
                tick.set(tick.peek() + 1);
                host.render();
            }
            host.redraw(*kept, c.scale);
            expectSame(*kept, *host.snapshot(c.scale));
        }
        host.requestScroll("r30", UnitPoint::bottom(), Animation::easeInOut(0.35));
        host.render();
        for (int frame = 0; frame < 25; ++frame) {
            if (frame % 3 == 0) tick.set(tick.peek() + 1);
            advance(16667us);
            host.redraw(*kept, c.scale);
            expectSame(*kept, *host.snapshot(c.scale));
        }
        EXPECT_EQ(host.runningScrolls(), 0u);
    }
}

// A window whose pixels the backend moves itself, as an X window does: it makes the moves the redraws report
// and takes the areas they drew from the kept bitmap, which is left as it was where the pixels moved and
// caught up where the window is shown from it (an expose). What the window shows after each frame is a full
// drawing, also when the expose came with a change and a move not drawn yet.
TEST_F(KeptScrolling, MovesLeftToTheWindowAreCaughtUpWhereTheKeptBitmapIsShown) {
    struct Screen {
        int width, height;
        std::vector<Rgba> pixels;
        Rgba& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
        void take(const Bitmap& kept, const Rect& a, double scale) {
            const int x0 = std::max(0, int(std::floor(a.x * scale))), y0 = std::max(0, int(std::floor(a.y * scale)));
            const int x1 = std::min(width, int(std::ceil(a.maxX() * scale))), y1 = std::min(height, int(std::ceil(a.maxY() * scale)));
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) at(x, y) = kept.pixel(x, y);
        }
        void show(const Host& host, const Bitmap& kept, double scale) {
            for (const Host::PixelMove& m : host.redrawnMoves()) {
                const std::vector<Rgba> was = pixels;
                for (int y = std::max(m.y, 0); y < std::min(m.y + m.height, height); ++y)
                    for (int x = std::max(m.x, 0); x < std::min(m.x + m.width, width); ++x)
                        if (const int fx = x - m.dx, fy = y - m.dy; fx >= m.x && fx < m.x + m.width && fy >= m.y && fy < m.y + m.height)
                            at(x, y) = was[size_t(fy) * size_t(width) + size_t(fx)];
            }
            const auto& areas = host.redrawnAreas();
            for (size_t i = host.redrawnMoves().empty() ? 0 : 1; i < areas.size(); ++i) take(kept, areas[i], scale);
        }
        void expectShows(const Bitmap& whole) {
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) ASSERT_EQ(at(x, y), whole.pixel(x, y)) << x << "," << y;
        }
    };
    struct Case {
        const char* name;
        double scale;
        Around around;
    };
    const Case cases[] = {
        {"1x", 1, Around::plain},
        {"1x, an opaque bar on top", 1, Around::barOnTop},
        {"2x", 2, Around::plain},
        {"2x, an opaque bar cut by a scroll view", 2, Around::clippedBar},
        {"2x, an overlay in front", 2, Around::overlayInFront},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host([&] { return page(c.around); }, {230, 220});
        auto kept = host.snapshot(c.scale);
        host.redraw(*kept, c.scale);
        Screen screen{kept->width(), kept->height(), std::vector<Rgba>(size_t(kept->width()) * size_t(kept->height()))};
        screen.take(*kept, {0, 0, 230, 220}, c.scale);
        auto frame = [&] {
            host.redraw(*kept, c.scale, Host::Moves::byCaller);
            screen.show(host, *kept, c.scale);
            screen.expectShows(*host.snapshot(c.scale));
        };
        // The window's lower half shown again from the kept bitmap.
        auto expose = [&] {
            const Rect lower{0, 100, 230, 60.25};
            host.catchUp(*kept, lower);
            screen.take(*kept, lower, c.scale);
        };
        Element scroll = host.get(Query::role("scrollView"));
        for (double pixels : {3.0, 7.0, 1.0, -5.0, 0.5, 40.0, -2.0}) {
            SCOPED_TRACE(pixels);
            if (pixels == 1.0) {
                SCOPED_TRACE("exposed with nothing pending");
                expose();
                screen.expectShows(*host.snapshot(c.scale));
            }
            tick.set(tick.peek() + 1);
            scroll.scroll(pixels / c.scale);
            // A change and a move laid out but not drawn yet when the window is shown from the kept bitmap.
            if (pixels == 0.5) {
                host.render();
                expose();
            }
            frame();
        }
        {
            // A redraw that moves in the kept bitmap again (a draw of GTK's due) draws first what only the
            // window moved.
            SCOPED_TRACE("moved in the kept bitmap");
            scroll.scroll(-9 / c.scale);
            host.redraw(*kept, c.scale);
            expectSame(*kept, *host.snapshot(c.scale));
            screen.show(host, *kept, c.scale);
        }
        host.requestScroll("r30", UnitPoint::bottom(), Animation::easeInOut(0.35));
        host.render();
        for (int f = 0; f < 25; ++f) {
            SCOPED_TRACE(f);
            if (f % 3 == 0) tick.set(tick.peek() + 1);
            advance(16667us);
            if (f % 5 == 2) {
                host.render();
                expose();
            }
            frame();
        }
    }
}

// What the moved pixels spare: a mark left in the kept bitmap inside the scroll view moves with the content
// instead of being drawn over, and only the rows that come in are drawn.
TEST_F(KeptScrolling, OnlyWhatComesIntoViewIsDrawn) {
    Host host([&] { return page(Around::plain); }, {230, 220});
    auto kept = host.snapshot(2);
    host.redraw(*kept, 2);
    const Rect frame = host.get(Query::role("scrollView")).frame();
    const int mx = int(frame.maxX() * 2) - 3, my = int(frame.midY() * 2);
    kept->context(1)->fill(Path::rect({double(mx), double(my), 1, 1}), Fill(Color::srgb(0, 1, 0)));
    host.get(Query::role("scrollView")).scroll(5);
    auto area = host.redraw(*kept, 2);
    ASSERT_TRUE(area);
    EXPECT_EQ(kept->pixel(mx, my - 10), (Rgba{0, 1, 0, 1})) << "moved up by 10 pixels with what was drawn";
    EXPECT_GE(area->y, frame.y - 1e-9) << "the moved pixels are shown again";
    EXPECT_LE(area->maxY(), frame.maxY() + 1e-9);
}

// Content built again as a row is added (a live transcript) and scrolled in the same pass: what it kept
// moves with the pixels drawn, and the kept bitmap stays a full drawing.
TEST_F(KeptScrolling, ContentBuiltAgainAsItScrollsMovesWhatItKept) {
    struct Lines {
        const runtime::Published<int>* count;
        View body() const {
            std::vector<View> rows;
            for (int i = 0; i < count->get(); ++i)
                rows.push_back(Text("line " + std::to_string(i) + " of the transcript").padding(Edges::vertical, 3.25).id("r" + std::to_string(i)));
            return LazyVStack(HorizontalAlignment::leading, 1.5, rows);
        }
    };
    runtime::Published<int> count(40);
    Host host([&] { return VStack({ScrollView(View(Lines{&count})).frame(std::nullopt, 160.5), Text("below")}).background(Color::whiteColor()); },
              {230, 220});
    auto kept = host.snapshot(2);
    host.redraw(*kept, 2);
    Element scroll = host.get(Query::role("scrollView"));
    scroll.scroll(100);
    host.redraw(*kept, 2);
    const Rect frame = scroll.frame();
    const int mx = int(frame.maxX() * 2) - 3, my = int(frame.midY() * 2);
    kept->context(1)->fill(Path::rect({double(mx), double(my), 1, 1}), Fill(Color::srgb(0, 1, 0)));
    count.set(41);
    scroll.scroll(5);
    host.redraw(*kept, 2);
    EXPECT_EQ(kept->pixel(mx, my - 10), (Rgba{0, 1, 0, 1})) << "moved up by 10 pixels with what was drawn";
    kept->context(1)->fill(Path::rect({double(mx), double(my - 10), 1, 1}), Fill(Color::whiteColor()));
    expectSame(*kept, *host.snapshot(2));
}

// A scroll view cut shorter by a bar that comes and goes below it (a view of its own): the kept bitmap stays
// a full drawing, scrolled at the top, at the bottom (where the offset follows the frame) or mid-scroll, and
// only the strip its edge uncovered or covered is drawn again. Kept at its end (scrolled there again with
// each change, as a live transcript is) by a bar of whole pixels, the rows it still shows move with it: only
// strips at its edges are drawn.
TEST_F(KeptScrolling, AScrollViewResizedByItsNeighbourIsDrawnAtItsEdge) {
    // Hidden, a bar of no height; an empty one is a gap that draws nothing, where only the scroll view's clip
    // tells what changed.
    struct Bar {
        const runtime::Published<bool>* shown;
        bool empty = false;
        double tall = 30.25;
        View body() const {
            const double height = shown->get() ? tall : 0.0;
            if (empty) return Spacer(0.0).frame(std::nullopt, height);
            View bar = View(Rectangle().fill(Color::srgb(0.8, 0.9, 1))).frame(std::nullopt, height);
            return shown->get() ? bar.overlay(Text("a bar below")) : bar;
        }
    };
    // The bar built alone, or a gap built with the page as the page's own view.
    struct Page {
        const runtime::Published<bool>* shown;
        View content;
        bool alone, empty;
        double tall;
        View body() const {
            View below = empty && !alone ? Spacer(0.0).frame(std::nullopt, shown->get() ? tall : 0.0) : View(Bar{shown, empty, tall});
            return VStack(HorizontalAlignment::leading, 0.0, {ScrollView(content), below});
        }
    };
    enum class At { top, bottom, end, scrolling };
    struct Case {
        const char* name;
        double scale;
        At at;
        bool alone;
        bool empty = false;
        double tall = 30.25;
    };
    const Case cases[] = {{"1x, at the top", 1, At::top, true},
                          {"1x, kept at its end by a bar of whole pixels", 1, At::end, true, false, 30},
                          {"2x, kept at its end by a bar of whole pixels", 2, At::end, true, false, 30.5},
                          {"1.5x, kept at its end", 1.5, At::end, true},
                          {"1.5x, at the bottom", 1.5, At::bottom, true},
                          {"2x, mid-scroll", 2, At::scrolling, true},
                          {"1x, at the top, a gap", 1, At::top, true, true},
                          {"1.5x, at the bottom, a gap", 1.5, At::bottom, true, true},
                          {"1.5x, at the top, a gap built with the page", 1.5, At::top, false, true},
                          {"2x, mid-scroll, a gap built with the page", 2, At::scrolling, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Published<bool> shown{false};
        Host host([&] { return View(Page{&shown, rows(true), c.alone, c.empty, c.tall}).background(Color::whiteColor()); },
                  {230, 220});
        auto kept = host.snapshot(c.scale);
        host.redraw(*kept, c.scale);
        if (c.at == At::bottom || c.at == At::end) {
            host.requestScroll("r39", UnitPoint::bottom());
            host.redraw(*kept, c.scale);
        }
        if (c.at == At::scrolling) host.requestScroll("r20", UnitPoint::top(), Animation::easeInOut(0.35));
        for (int step = 0; step < 6; ++step) {
            SCOPED_TRACE(step);
            const Rect before = host.get(Query::role("scrollView")).frame();
            shown.set(step % 2 == 0);
            if (c.at == At::end) host.requestScroll("r39", UnitPoint::bottom());
            if (c.at == At::scrolling) advance(16667us);
            host.redraw(*kept, c.scale);
            expectSame(*kept, *host.snapshot(c.scale));
            EXPECT_EQ(host.fullBuilds(), 1);
            const Rect after = host.get(Query::role("scrollView")).frame();
            if (c.at == At::top) {
                // The rows above the bar stayed where they were.
                for (const Rect& r : host.redrawnAreas())
                    EXPECT_GE(r.maxY(), std::min(before.maxY(), after.maxY()) - 24 - 1) << "drawn from " << r.y;
            } else if (c.at == At::end && std::fmod(c.tall * c.scale, 1) == 0) {
                // The rows move up as the bar comes and down as it goes, by its height: drawn are the rows
                // that came in at one edge and the strip the bar took or gave at the other.
                ASSERT_EQ(host.redrawnMoves().size(), 1u);
                EXPECT_EQ(std::abs(host.redrawnMoves().front().dy), int(c.tall * c.scale));
                const auto& areas = host.redrawnAreas();
                for (size_t i = 1; i < areas.size(); ++i)
                    EXPECT_TRUE(areas[i].maxY() <= after.y + c.tall + 24 + 1 || areas[i].y >= std::min(before.maxY(), after.maxY()) - c.tall - 24 - 1)
                        << "drawn from " << areas[i].y << " to " << areas[i].maxY();
            }
        }
    }
}

// An opaque bar in front at the top edge hides what scrolls under it: its pixels are neither moved nor drawn.
TEST_F(KeptScrolling, WhatAnOpaqueBarCoversStaysAsItWas) {
    Host host([&] { return page(Around::barOnTop); }, {230, 220});
    auto kept = host.snapshot(2);
    host.redraw(*kept, 2);
    const Rect frame = host.get(Query::role("scrollView")).frame();
    const int mx = int(frame.maxX() * 2) - 3, my = int(frame.y * 2) + 30;
    kept->context(1)->fill(Path::rect({double(mx), double(my), 1, 1}), Fill(Color::srgb(0, 1, 0)));
    host.get(Query::role("scrollView")).scroll(5);
    auto area = host.redraw(*kept, 2);
    ASSERT_TRUE(area);
    EXPECT_EQ(kept->pixel(mx, my), (Rgba{0, 1, 0, 1})) << "left where it was";
    EXPECT_NE(kept->pixel(mx, my - 10), (Rgba{0, 1, 0, 1}));
    // Only the pixels its edges cut.
    for (const Rect& r : host.redrawnAreas())
        EXPECT_TRUE(r.y >= frame.y + 20.25 - 0.5 || r.maxY() <= frame.y + 0.5) << r.y << " " << r.height << ": under the bar";
}

// Two scroll views side by side, wheeled in turn between two frames, a line changing between the steps: each
// step is a move of its own, and the kept bitmap is still a full drawing.
TEST_F(KeptScrolling, StepsOfTwoScrollViewsInTurnBeforeAFrameShowWhereEachWent) {
    for (double scale : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        Host host([&] { return HStack(VerticalAlignment::top, 0.0, {page(Around::plain), page(Around::barOnTop)}); }, {460, 220});
        auto kept = host.snapshot(scale);
        host.redraw(*kept, scale);
        const auto views = host.findAll(Query::role("scrollView"));
        ASSERT_EQ(views.size(), 2u);
        for (int step = 0; step < 12; ++step) {
            tick.set(tick.peek() + 1);
            views[size_t(step % 2)].scroll((step % 3 == 2 ? -2 : 4) / scale);
        }
        host.redraw(*kept, scale);
        expectSame(*kept, *host.snapshot(scale));
        EXPECT_EQ(host.redrawnMoves().size(), 12u);
    }
}

// A fast wheel: many steps queued between two frames. The frame moves the pixels once, by the steps' sum,
// and shows where the steps took the content, lines that changed between the steps included.
TEST_F(KeptScrolling, ManyWheelStepsBeforeAFrameMoveThePixelsOnceByTheirSum) {
    struct Case {
        const char* name;
        double scale;
        Around around;
        std::vector<double> pixels;  // the steps, in pixels
        bool changing;               // a line changes before each step
        size_t moves;                // pixel moves the frame makes
    };
    auto repeated = [](std::vector<double> steps, int times) {
        std::vector<double> out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), steps.begin(), steps.end());
        return out;
    };
    const Case cases[] = {
        {"2x, 16 steps down", 2, Around::plain, repeated({3}, 16), false, 1},
        {"1.5x, 16 steps down and up under an opaque bar", 1.5, Around::barOnTop, repeated({5, -3}, 8), false, 1},
        {"2x, 16 steps down under an opaque bar", 2, Around::barOnTop, repeated({4}, 16), false, 1},
        {"1x, 20 steps of a pixel, a line changing between them", 1, Around::plain, repeated({1}, 20), true, 1},
        {"2x, 16 steps down and up, a line changing between them", 2, Around::overlayInFront, repeated({7, -2}, 8), true, 1},
        {"2x, 16 steps past the frame's height", 2, Around::plain, repeated({30}, 16), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host([&] { return page(c.around); }, {230, 220});
        Host once([&] { return page(c.around); }, {230, 220});
        auto kept = host.snapshot(c.scale);
        auto keptOnce = once.snapshot(c.scale);
        host.redraw(*kept, c.scale);
        once.redraw(*keptOnce, c.scale);
        Element scroll = host.get(Query::role("scrollView"));
        double sum = 0;
        for (double pixels : c.pixels) {
            if (c.changing) tick.set(tick.peek() + 1);
            scroll.scroll(pixels / c.scale);
            sum += pixels / c.scale;
        }
        once.get(Query::role("scrollView")).scroll(sum);
        host.redraw(*kept, c.scale);
        once.redraw(*keptOnce, c.scale);
        expectSame(*kept, *host.snapshot(c.scale));
        EXPECT_EQ(host.redrawnMoves().size(), c.moves);
        auto offset = [](Host& h) { return nodeAs<ScrollNode>(&h.get(Query::role("scrollView")).node())->offset->y; };
        EXPECT_NEAR(offset(host), offset(once), 1e-9) << "where the sum of the steps takes it";
        // What the frame drew besides the moved pixels (the first area when they moved).
        auto drawn = [](const Host& h) {
            double area = 0;
            const auto& areas = h.redrawnAreas();
            for (size_t i = h.redrawnMoves().empty() ? 0 : 1; i < areas.size(); ++i) area += areas[i].width * areas[i].height;
            return area;
        };
        // Steps one way that change nothing else draw what one step does; back and forth, rows come and go
        // at the ends of the lazy stack.
        const bool oneWay = std::all_of(c.pixels.begin(), c.pixels.end(), [](double p) { return p > 0; });
        if (!c.changing && oneWay) {
            EXPECT_LE(drawn(host), drawn(once) + 1e-6);
        }
    }
}

}  // namespace
}  // namespace ondrel::platform::ui
