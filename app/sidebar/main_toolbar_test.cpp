/*
 * Runs the toolbar delegate in a real window on a clock the tests move by hand, and compares
 * spacer widths, tooltip and pill offset with worked values. An align starts a run of timed passes
 * that measure the pill and correct the spacers, so a test advances the clock before it looks at
 * the result. A change of the sidebar value reaches the delegate through the main queue, so there
 * runUntilIdle comes first. Two tests swap in a layout that pins the pill, which makes the number
 * of corrections countable.
 */
#include "app/sidebar/main_toolbar.h"

#include <cmath>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/interpreting/interpreter.h"
#include "app/sidebar/sidebar_test_support.h"
#include "platform/ui/host.h"
#include "platform/ui/toolbar.h"
#include "platform/ui/window.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using sidebar_test::windowOptions;
using ui::Query;

// Places the pill `offset` points right of the detail column's centre, whatever the spacers say.
class FixedPillLayout final : public ui::Layout {
public:
    // A positive offset puts the pill right of centre, a negative one left of it, the same sign as
    // pillOffset().
    explicit FixedPillLayout(double offset) : offset_(offset) {}
    ui::Size sizeThatFits(ui::Proposal p, std::vector<ui::LayoutSubview>&) const override {
        return {p.width.value_or(0), ui::Toolbar::kHeight};
    }
    void placeSubviews(ui::Rect bounds, ui::Proposal, std::vector<ui::LayoutSubview>& subviews) const override {
        // In a toolbar 900 wide the detail column is 900 - 264 = 636 wide and its centre lies at
        // 264 + 318 = 582.
        const double target = MainToolbar::kSidebarWidth + (bounds.width - MainToolbar::kSidebarWidth) / 2;
        for (size_t i = 0; i < subviews.size(); ++i) {
            auto size = subviews[i].sizeThatFits(ui::Proposal::unspecified());
            // Index 3 is the pill in the delegate's default order, after the sidebar slot, the
            // leading spacer and the first flexible space. Half its width turns the centre into a
            // left edge: a pill of 420 with offset 1 starts at 582 + 1 - 210 = 373. The other
            // items pile up at the left edge, as their places play no part here.
            const double x = i == 3 ? target + offset_ - size.width / 2 : 0;
            subviews[i].place({bounds.x + x, bounds.y}, ui::Proposal::of(size));
        }
    }

private:
    double offset_;
};

class MainToolbarTest : public coordinator_test::AppModelTest {
protected:
    // The model must exist before the delegate that refers to it, and the delegate is set before
    // the window first asks the toolbar for its content. The toolbar is attached last, once there
    // is a window to measure in.
    MainToolbarTest() {
        make(false);
        items = std::make_unique<MainToolbar>(*model);
        toolbar->setDelegate(items.get());
        window = std::make_unique<ui::Window>([this] { return toolbar->above(ui::View()); }, windowOptions("main", {900, 600}));
        toolbar->attach(window.get());
    }
    // The window's content draws the toolbar, and the toolbar was given the delegate as a plain
    // pointer, so the window goes before the delegate.
    ~MainToolbarTest() override {
        window.reset();
        items.reset();
    }
    void resize(double width) {
        auto f = window->frame();
        window->setFrame({f.x, f.y, width, f.height});
    }
    // One align and the passes it schedules.
    void alignAndSettle() {
        items->align();
        advance(std::chrono::seconds(1));
    }

    std::shared_ptr<ui::Toolbar> toolbar = std::make_shared<ui::Toolbar>("ondrel.main");
    std::unique_ptr<MainToolbar> items;
    std::unique_ptr<ui::Window> window;
};

TEST_F(MainToolbarTest, ItemsInOrderWithTheirLabels) {
    std::vector<std::string> ids, labels;
    for (const auto& item : toolbar->items()) {
        ids.push_back(item.identifier);
        labels.push_back(item.label);
        EXPECT_FALSE(item.bordered) << item.identifier;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"ondrel.sidebarSpace", "ondrel.leadingSpace", ui::Toolbar::flexibleSpace, "ondrel.pill",
                                             ui::Toolbar::flexibleSpace, "ondrel.trailingSpace"}));
    // Just the sidebar slot and the pill carry a label; the spacers have none.
    EXPECT_EQ(labels, (std::vector<std::string>{"侧栏", "", "", "开始同传", "", ""}));
    EXPECT_EQ(items->allowedItemIdentifiers(*toolbar), items->defaultItemIdentifiers(*toolbar));
    // The test has neither called align nor run the main queue, so these are the starting widths:
    // 160 for the slot, and a leading spacer that is still shut.
    EXPECT_EQ(items->spacer().width(), 160);
    EXPECT_EQ(items->leading().width(), 0);
}

TEST_F(MainToolbarTest, PillCentredOverTheDetailColumnForEveryInsetSidebarAndWidth) {
    struct Case {
        double inset;
        bool sidebar;
        double width;
    };
    std::vector<Case> cases;
    for (double inset : {0.0, 78.0})
        for (bool sidebar : {true, false})
            for (double width : {900.0, 1600.0}) cases.push_back({inset, sidebar, width});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "inset " << c.inset << ", sidebar " << c.sidebar << ", width " << c.width);
        toolbar->setWindowControlsInset(c.inset);
        // The delegate hears of the new value on the main queue, so the queue is emptied before
        // the window gets its new width.
        model->sidebarShown.set(c.sidebar);
        runUntilIdle();
        resize(c.width);
        alignAndSettle();
        EXPECT_LE(std::abs(items->pillOffset()), 0.25);
        const double slotX = c.inset + ui::Toolbar::kEdgePadding;
        // With the sidebar shown the slot fills the rest of its 264 points: inset 78 starts it at
        // 78 + 8 = 86 and leaves 178, inset 0 leaves 256. With the sidebar hidden the slot is 38
        // at either inset.
        EXPECT_EQ(*items->spacer().width(), c.sidebar ? 264 - slotX : 38);
        auto button = window->host().get(Query::id("sidebarButton")).frame();
        if (c.sidebar) {
            // The slot ends at 264 whatever the inset, so the button's right edge stays 10 points
            // inside the sidebar's edge.
            EXPECT_NEAR(button.maxX(), 264 - 10, 0.5);
        }
        EXPECT_EQ(button.size(), (ui::Size{28, 28}));
        EXPECT_EQ(items->sidebarTooltip(), c.sidebar ? "隐藏侧栏" : "显示侧栏");
        auto pill = window->host().get(Query::id("pill")).frame();
        EXPECT_EQ(pill.width, 420);
    }
}

TEST_F(MainToolbarTest, SlotWidthFollowsWhereItStartsAndSmallDifferencesStay) {
    struct Case {
        double inset;
        double width;
    };
    // The slot starts 8 points after the inset.
    for (const auto& c : std::vector<Case>{{72, 184}, {232, 38}, {250, 38}}) {
        SCOPED_TRACE(c.inset);
        // 72 + 8 leaves 264 - 80 = 184. 232 + 8 leaves 24 and 250 + 8 leaves 6, and both are
        // raised to the minimum of 38.
        toolbar->setWindowControlsInset(c.inset);
        alignAndSettle();
        EXPECT_EQ(*items->spacer().width(), c.width);
    }
    // Brings the slot back from 38 to 184, the width the next two steps are measured against.
    toolbar->setWindowControlsInset(72);
    alignAndSettle();
    toolbar->setWindowControlsInset(72.4);  // wants 183.6: within half a point of 184
    alignAndSettle();
    EXPECT_EQ(*items->spacer().width(), 184);
    // Wants 264 - 81 = 183, a whole point away from the 184 still in place, so this time the width
    // is applied.
    toolbar->setWindowControlsInset(73);
    alignAndSettle();
    EXPECT_EQ(*items->spacer().width(), 183);
}

TEST_F(MainToolbarTest, CorrectionRunsByTheOffsetMeasured) {
    struct Case {
        double offset;
        double balance;  // after the run
    };
    // A layout deaf to the spacers never comes closer: the run measures and corrects 11 times and stops.
    const std::vector<Case> cases{{0.25, 0}, {-0.25, 0}, {0.3, 11 * 0.3}, {-40, 11 * -40.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // The balance adds up for as long as its object lives, so each case needs one that starts
        // at 0.
        MainToolbar fresh(*model);
        toolbar->setDelegate(&fresh);
        toolbar->setLayout(std::make_shared<FixedPillLayout>(c.offset));
        fresh.align();
        advance(std::chrono::seconds(5));
        EXPECT_NEAR(fresh.balance(), c.balance, 1e-9);
        // One spacer carries the whole correction while the other stays at 0. A pill too far right
        // gives a positive balance that widens the trailing spacer (3.3) and so pushes it left;
        // -440 widens the leading spacer by 440.
        EXPECT_NEAR(*fresh.trailing().width(), std::max(c.balance, 0.0), 1e-9);
        EXPECT_NEAR(*fresh.leading().width(), std::max(-c.balance, 0.0), 1e-9);
        // `fresh` dies at the end of this round, so the toolbar must stop pointing at it first.
        toolbar->setDelegate(items.get());
    }
}

TEST_F(MainToolbarTest, RunsStartedTogetherEachCountTheirOwnPasses) {
    toolbar->setLayout(std::make_shared<FixedPillLayout>(1));
    items->align();
    advance(std::chrono::milliseconds(120));  // passes 0 to 2 of the first run
    // The second align neither stops nor restarts the first run. Three corrections are done, and 8
    // more of the first run and 11 of the second follow, 22 in all at 1 point each; had the first
    // been dropped, the sum would be 3 + 11 = 14.
    items->align();
    advance(std::chrono::seconds(5));
    EXPECT_NEAR(items->balance(), 22, 1e-9) << "two runs of 11 corrections into one balance";
}

TEST_F(MainToolbarTest, SidebarButtonTogglesAndEveryPublishedValueRealigns) {
    toolbar->setWindowControlsInset(78);
    alignAndSettle();
    window->host().get(Query::id("sidebarButton")).tap();
    EXPECT_FALSE(model->sidebarShown.peek());
    EXPECT_EQ(items->sidebarTooltip(), "隐藏侧栏") << "aligned on the main queue, after the change";
    runUntilIdle();
    EXPECT_EQ(items->sidebarTooltip(), "显示侧栏");
    EXPECT_EQ(*items->spacer().width(), 38);
    advance(std::chrono::seconds(1));
    EXPECT_LE(std::abs(items->pillOffset()), 0.25);
    // The same value again: the pill is centred anew without anyone calling align.
    toolbar->setWindowControlsInset(0);
    EXPECT_GT(std::abs(items->pillOffset()), 1);
    // The new inset moved the items without an align. Setting the value it already has still
    // publishes, and that alone starts the run which centres the pill.
    model->sidebarShown.set(false);
    runUntilIdle();
    advance(std::chrono::seconds(1));
    EXPECT_LE(std::abs(items->pillOffset()), 0.25);
}

TEST_F(MainToolbarTest, WhileThePillListensItsMeterAndClockRedrawOnlyThePill) {
    model->store()->begin();
    model->running.set(true);
    model->interpreter().phase.set(Interpreter::Phase::live());
    window->show();
    alignAndSettle();
    auto& host = window->host();
    host.render();
    // Throws away the damage of the first full draw, so that the loop sees just what a tick
    // redraws.
    host.takeDamage();
    const int wholeBuilds = host.fullBuilds();
    const ui::Rect pill = host.get(Query::id("pill")).frame();
    // Meter ticks (every 0.08 s) with a level each, and a clock tick at each whole second.
    for (int tick = 0; tick < 25; ++tick) {
        SCOPED_TRACE(tick);
        // The level runs from 0.40 to 0.58 and falls back to 0.40, so it differs from the one
        // before at each step and the meter has to move. 25 steps of 80 ms make 2 seconds, which
        // brings the clock's own ticks into the loop too.
        model->interpreter().themLevel.set(0.4f + 0.02f * float(tick % 10));
        advance(std::chrono::milliseconds(80));
        host.timeChanged();
        host.render();
        auto damage = host.takeDamage();
        ASSERT_TRUE(damage) << "the meter moved";
        // Across the pill (widened by the redraw margin) and no lower than the breathing rings reach.
        EXPECT_TRUE(damage->x >= pill.x - 24 && damage->maxX() <= pill.maxX() + 24 && damage->maxY() <= 100)
            << damage->x << "," << damage->y << " " << damage->width << "x" << damage->height;
    }
    EXPECT_EQ(host.fullBuilds(), wholeBuilds) << "no tick builds the whole window";
}

TEST_F(MainToolbarTest, WithoutAWindowOnlyTheTooltipChanges) {
    toolbar->attach(nullptr);
    // The change still reaches the delegate and turns the tooltip, but with no window to measure
    // in the slot keeps its starting 160 and no correction is added.
    model->sidebarShown.set(false);
    runUntilIdle();
    EXPECT_EQ(items->sidebarTooltip(), "显示侧栏");
    EXPECT_EQ(items->pillOffset(), 0);
    EXPECT_EQ(*items->spacer().width(), 160);
    EXPECT_EQ(items->balance(), 0);
    // The window goes away while a run is pending.
    toolbar->attach(window.get());
    items->align();
    // The passes still scheduled now have to find no window and end quietly, and the toolbar must
    // have let go of the one destroyed.
    window.reset();
    advance(std::chrono::seconds(1));
    EXPECT_EQ(toolbar->window(), nullptr);
}

}  // namespace
}  // namespace ondrel
