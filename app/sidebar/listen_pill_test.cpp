/*
 * Exercises the pill by changing the model and the fixture's clock, rendering a ui::Host, and
 * reading the result back through view ids. A model change shows after render(); the passing of
 * time needs step(), which also tells the host. Most tests look at the view tree, one reads
 * MeetingLevel directly, and the last puts the three states on an X server.
 */
#include "app/sidebar/listen_pill.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "testing/support/on_screen.h"
#include "app/interpreting/interpreter.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using ui::Query;
using Pending = MeetingEndWatch::Pending;
using Reason = MeetingEndWatch::Reason;

class ListenPillTest : public coordinator_test::AppModelTest {
protected:
    ListenPillTest() { make(false); }
    // Each call makes a fresh host with its own view state, so the pill's one-second ticks count
    // from this render and its countdown total starts at 30.
    std::unique_ptr<ui::Host> pill() {
        auto host = std::make_unique<ui::Host>([this] { return ui::View(ListenPill{*model, *model->store(), 30}); }, ui::Size{600, 40});
        host->render();
        return host;
    }
    // The clock moves first, so the host finds the new time when it is told of the change and then
    // draws it.
    void step(ui::Host& host, platform::runtime::Duration d) {
        advance(d);
        host.timeChanged();
        host.render();
    }
    ui::Date now() { return clock().date(); }
    // Cut to whole microseconds, which keeps fractions such as 0.4 and 59.5 s.
    static ui::Date later(ui::Date d, double seconds) {
        return d + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
    }
    // The part of the ring still drawn, from 1 when full to 0 at the deadline.
    static double ring(ui::Host& host) { return host.get(Query::id("pill.ring")).shape()->trimTo; }
    static std::string left(ui::Host& host) { return host.get(Query::id("pill.left")).text(); }
};

// One host goes through every change, so the test covers moving between states as well as each
// state by itself.
TEST_F(ListenPillTest, StateFollowsTheMeeting) {
    auto host = pill();
    EXPECT_TRUE(host->find(Query::id("pill.idle")));
    EXPECT_EQ(host->get(Query::id("pill.title")).text(), "开始同传");
    EXPECT_EQ(host->get(Query::id("pill.idle")).accessibilityLabel(), "开始听");
    EXPECT_EQ(host->get(Query::id("pill")).frame().width, 420);
    host->get(Query::id("pill.idle")).tap();  // no hook yet: nothing happens
    int setups = 0;
    model->openSetup = [&] { ++setups; };
    host->get(Query::id("pill.idle")).tap();
    EXPECT_EQ(setups, 1);
    model->autoEnded.set(true);
    host->render();
    EXPECT_EQ(host->get(Query::id("pill.title")).text(), "会议已自动结束");

    // autoEnded is still true here, but only the idle pill reads it.
    model->running.set(true);
    host->render();
    EXPECT_TRUE(host->find(Query::id("pill.listening")));
    EXPECT_TRUE(host->find(Query::text("正在听")));
    EXPECT_EQ(host->get(Query::id("pill.end")).accessibilityLabel(), "结束会议");
    EXPECT_FALSE(host->find(Query::id("pill.clock"))) << "no live record";
    model->ending.set(Pending{Reason::silence(), later(now(), 30)});
    host->render();
    EXPECT_TRUE(host->find(Query::id("pill.ending")));
    EXPECT_TRUE(host->find(Query::text("继续记录")));
    EXPECT_EQ(left(*host), "30 秒后结束");
    model->ending.set(std::nullopt);
    host->render();
    EXPECT_TRUE(host->find(Query::id("pill.listening")));
}

TEST_F(ListenPillTest, CountdownRingAndSecondsLeft) {
    model->running.set(true);
    auto host = pill();
    step(*host, 500ms);  // ticks fall on whole seconds from the pill's first build
    // Published at 0.5 s, so the deadline is 45.5 s after the first build and each tick sees a
    // half second: the tick at 1 s has 44.5 left, the one at 23 s has 22.5.
    model->ending.set(Pending{Reason::silence(), later(now(), 45)});
    host->render();
    EXPECT_EQ(left(*host), "45 秒后结束");
    EXPECT_DOUBLE_EQ(ring(*host), 1);
    step(*host, 500ms);
    EXPECT_EQ(left(*host), "45 秒后结束") << "44.5 rounds away from zero";
    step(*host, 22s);
    EXPECT_EQ(left(*host), "23 秒后结束");
    EXPECT_NEAR(ring(*host), 0.5, 1e-9) << "22.5 s into 45";
    // Now 45.5 s after publishing, half a second past the deadline: the remainder of -0.5 is
    // clamped to 0 for both the ring and the text.
    step(*host, 23s);
    EXPECT_EQ(left(*host), "0 秒后结束");
    EXPECT_DOUBLE_EQ(ring(*host), 0);
    step(*host, 3s);
    EXPECT_EQ(left(*host), "0 秒后结束") << "past the deadline";
}

TEST_F(ListenPillTest, TotalIsSetOnlyByAChangeAndAtLeastOneSecond) {
    struct Case {
        // One pending end, and what the pill shows for it without any time passing.
        std::string what;
        double leftAtPublish;  // seconds to the deadline when it is published
        bool beforeFirstShown;
        double ring;  // right after
        std::string left;
    };
    // By case: 0.4 / max(0.4, 1) = 0.4; 59.5 / 59.5 = 1, with 59.5 rounded up to 60 in the text;
    // 15 / 30 = 0.5; 45 / 30 = 1.5, cut to 1.
    const std::vector<Case> cases{
        {"0.4 s: the total is 1", 0.4, false, 0.4, "0 秒后结束"},
        {"59.5 s", 59.5, false, 1, "60 秒后结束"},
        {"published before the pill: the total stays 30", 15, true, 0.5, "15 秒后结束"},
        {"before the pill, 45 s: clipped at full", 45, true, 1, "45 秒后结束"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model->running.set(true);
        // The cases share one model, so the end left by the previous case has to go. Otherwise the
        // new pill would be built with it, and a case meant to publish later would start from an
        // end already shown.
        model->ending.set(std::nullopt);
        if (c.beforeFirstShown) model->ending.set(Pending{Reason::silence(), later(now(), c.leftAtPublish)});
        auto host = pill();
        if (!c.beforeFirstShown) {
            model->ending.set(Pending{Reason::silence(), later(now(), c.leftAtPublish)});
            // This render is where the pill sees the end change and sets its total.
            host->render();
        }
        EXPECT_NEAR(ring(*host), c.ring, 1e-9);
        EXPECT_EQ(left(*host), c.left);
    }
}

TEST_F(ListenPillTest, ClockOfTheLiveRecord) {
    model->running.set(true);
    // Begins the live record, without which the pill has no clock; the fixture's clock doesn't
    // move before the first render, hence 00:00.
    model->store()->begin();
    auto host = pill();
    EXPECT_EQ(host->get(Query::id("pill.clock")).text(), "00:00");
    step(*host, 9min + 5s);
    EXPECT_EQ(host->get(Query::id("pill.clock")).text(), "09:05");
    // 9:05 plus 55:55 makes 65 minutes, past the hour, where the clock gains an hours field.
    step(*host, 56min - 5s);
    EXPECT_EQ(host->get(Query::id("pill.clock")).text(), "1:05:00");
}

TEST_F(ListenPillTest, ShowButtonNamesTheLiveDisplay) {
    model->running.set(true);
    model->summary.set("Zoom · 12 句");
    // Any mode other than "bar" gets the second label; "notes" stands for those.
    for (const auto& [mode, label] : std::vector<std::pair<std::string, std::string>>{{"bar", "显示字幕条"}, {"notes", "显示这场会议"}}) {
        SCOPED_TRACE(mode);
        model->settings().displayMode.set(mode);
        auto host = pill();
        auto show = host->get(Query::id("pill.show"));
        EXPECT_EQ(show.accessibilityLabel(), label);
        EXPECT_EQ(show.tooltip(), label + "\nZoom · 12 句");
    }
}

TEST_F(ListenPillTest, HiddenInSettingsButKeepsItsSlot) {
    auto host = pill();
    model->mainPane.set(MainPane::settings);
    host->render();
    auto p = host->get(Query::id("pill"));
    EXPECT_EQ(p.opacity(), 0);
    EXPECT_FALSE(p.isHitTestable());
    EXPECT_TRUE(p.isAccessibilityHidden());
    EXPECT_EQ(p.frame().width, 420);
    int setups = 0;
    // Set so that a tap reaching the idle button would be counted.
    model->openSetup = [&] { ++setups; };
    // The pill's middle: half of its 420 width, and half of its 36 height, which is the 32 capsule
    // with 2 of padding above and below.
    host->tapAt({p.frame().x + 210, p.frame().y + 18});
    EXPECT_EQ(setups, 0);
}

TEST_F(ListenPillTest, MeetingLevelTakesTheLouderInterpretedSide) {
    Interpreter& in = model->interpreter();
    struct Case {
        std::string what;
        std::vector<std::pair<float, float>> chunks;  // them, me
        float rms;
    };
    // Samples all at 0.1 have an RMS of 0.1, so rmsOf has to bring this level back to 0.1.
    const float tenth = Interpreter::meterLevel(std::vector<float>(480, 0.1f));
    const std::vector<Case> cases{
        {"nothing delivered", {}, 0},
        {"the other side at RMS 0.1", {{tenth, 0}}, 0.1f},
        {"the louder side, wherever it spoke", {{0.2f, 0}, {0, tenth}, {0.1f, 0}}, 0.1f},
        {"silence", {{0, 0}, {0, 0}}, 0},
    };
    // Made before any chunk is set, because it gathers levels only as they are published.
    MeetingLevel level(*model);
    // A live phase makes take() use the gathered peak instead of the router.
    in.phase.set(Interpreter::Phase::live());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides feed a single peak, so the order of the chunks and the side they come from
        // make no difference.
        for (auto [them, me] : c.chunks) {
            in.themLevel.set(them);
            in.meLevel.set(me);
        }
        EXPECT_NEAR(level.take(), c.rms, 1e-4);
        EXPECT_EQ(level.take(), 0) << "a take resets";
    }
    // Equal chunks count too: the level after a take is the same value set again.
    in.themLevel.set(tenth);
    level.take();
    // The same value again must still count, or a steady voice would read as silence after the
    // first take.
    in.themLevel.set(tenth);
    EXPECT_NEAR(level.take(), 0.1f, 1e-4);
    in.phase.set(Interpreter::Phase::idle());
    in.themLevel.set(tenth);
    EXPECT_EQ(level.take(), 0) << "outside interpreting the router is read, and it heard nothing";
}

TEST_F(ListenPillTest, BarsStandNearHalfWhileTheOtherSideSpeaksAtATenth) {
    Interpreter& in = model->interpreter();
    // Both are needed: the phase makes take() read the interpreter's levels, and the running flag
    // puts the pill in its listening state with the meter in it.
    in.phase.set(Interpreter::Phase::live());
    model->running.set(true);
    auto host = pill();
    const float tenth = Interpreter::meterLevel(std::vector<float>(480, 0.1f));
    // A chunk before every tick; past the eighth the bars stand still, so no animation is under way.
    for (int i = 0; i < 12; ++i) {
        in.themLevel.set(tenth);
        step(*host, 80ms);
    }
    // The meter has 8 bars and is 15 high, so half height is 7.5.
    auto meter = host->get(Query::id("pill.meter"));
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(meter.get(Query::id("bar" + std::to_string(i))).frame().height, 7.5, 0.3) << i;
}

TEST_F(ListenPillTest, TheThreeStatesAsTheXServerShowsThem) {
    ondrel::testing::OnScreen screen(loop());
    // On the toolbar's own background, with room around it for the idle capsule's outline.
    auto& h = screen.open([this] { return ui::View(ListenPill{*model, *model->store(), 30}).padding(ui::EdgeInsets{10, 20, 10, 20}); },
                          460, "pill");
    screen.expectShown("pill-idle");
    // Listening for 1:05 with the other side speaking: bars of different heights.
    Interpreter& in = model->interpreter();
    in.phase.set(Interpreter::Phase::live());
    model->store()->begin();
    model->running.set(true);
    h.render();
    // Stops 640 ms short because the eight steps of 80 ms below make up the rest; the clock then
    // stands at exactly 65 s, on a tick.
    step(h, 65s - 640ms);
    for (int i = 0; i < 8; ++i) {
        // The levels repeat 0.62, 0.70, 0.78, 0.86, which keeps neighbouring bars unequal.
        in.themLevel.set(0.62f + 0.08f * float(i % 4));
        step(h, 80ms);
    }
    // Asserted, so the picture isn't compared when the pill is not at the intended moment.
    ASSERT_EQ(h.get(Query::id("pill.clock")).text(), "01:05");
    screen.expectShown("pill-listening");
    // Ending: 45 s to go, half of them gone (published half a second after a tick, as the ticks fall).
    step(h, 500ms);
    model->ending.set(Pending{Reason::silence(), later(now(), 45)});
    h.render();
    // Half of 45 s. Together with the half second above this makes 23 s, so the countdown is drawn
    // on a tick with 22.5 s left.
    step(h, 22500ms);
    ASSERT_NEAR(ring(h), 0.5, 1e-9);
    screen.expectShown("pill-ending");
}

}  // namespace
}  // namespace ondrel
