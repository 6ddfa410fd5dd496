/*
 * Drives the subtitle bar's controller and view through a headless window backend and checks what
 * comes out: visibility, alpha, drawn pieces, saved placements and menu titles. A fixture installs
 * two screens, a pointer and in-memory defaults before a controller is made, then moves time on
 * with `advance` so that polls, fades and delays can run. Pointer input takes two roads: tests
 * write `backend->pointer`, and they send mouse events to the panel. A passive bar takes no
 * clicks, so tests of mouse drags and of the open menu first rest the pointer on it. Text heights
 * and fitting are checked against Pango's own layout or against the rule that the longest fitting
 * end is kept.
 */
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/live/overlay_controller.h"
#include "platform/storage/defaults.h"
#include "platform/text/tokenizer.h"
#include "platform/text/unicode.h"
#include "platform/ui/host.h"
#include "testing/support/golden_image.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using platform::storage::Defaults;
using platform::storage::MemoryDefaults;
using ui::Point;
using ui::Query;
using ui::Rect;

// The visible frame is smaller than the full one: it spans y 40 to 875 of 0 to 900. Default
// placement measures from the visible frame while clamping uses the full frame, so expected
// numbers differ between those tests. The first number makes the defaults key, here "overlay.7".
const ui::Screen kLeft{7, {0, 0, 1440, 900}, {0, 40, 1440, 835}, 2};
// Adjoins the left screen at x 1440 but starts 100 points higher, so the union of both runs to x
// 1440 + 1920 = 3360 and y 100 + 1080 = 1180.
const ui::Screen kRight{9, {1440, 100, 1920, 1080}, {1440, 100, 1920, 1050}, 1};

// Replaces the process-wide backend and standard defaults around a test. Controllers made by
// `shown` call back into the fixture through `mode` and `onCollapsed`, so they must not outlive
// it.
class OverlayTest : public testing::MainLoopTest {
protected:
    void SetUp() override {
        // The backend goes in before a test constructs a controller, whose panel belongs to
        // whatever backend is installed. The pointer starts in a corner, away from the places
        // where the bar is put.
        backend = std::make_shared<ui::HeadlessBackend>();
        backend->setScreens({kLeft, kRight});
        backend->pointer = Point{5, 5};
        previous = ui::Backend::install(backend);
        defaults = std::make_shared<MemoryDefaults>();
        // Marks the first-use hint as already shown, because the hint makes the panel taller and
        // would shift the expected frames. Tests about the hint remove this key before they make a
        // controller.
        defaults->setBool("overlay.hintShown", true);
        Defaults::setStandard(defaults);
    }
    void TearDown() override {
        ui::Backend::install(previous);
        // Fresh defaults keep placements saved by one test from being restored in the next.
        Defaults::setStandard(std::make_shared<MemoryDefaults>());
    }

    // A controller shown on the left screen at its default place, with a mode of our own.
    std::unique_ptr<OverlayController> shown(bool automatic = true, double hideAfter = 4) {
        auto c = std::make_unique<OverlayController>();
        // The hook reads the fixture's `mode` at call time, so a test can change that field later
        // and call `modeChanged()` on the same controller. With two controllers from `shown` alive
        // at once, both would follow the latest value.
        c->mode = [this] { return mode; };
        mode = {automatic, hideAfter};
        c->onCollapsed = [this] { ++collapses; };
        c->show();
        // Lets the first fold or fade finish, so a test starts from a settled pill or bar. This
        // second also counts towards the hint's time on screen.
        advance(1s);
        return c;
    }
    Point barMiddle(const OverlayController& c) {
        Rect b = c.barFrame();
        return {b.midX(), b.midY()};
    }
    // The pill stands on the bar's bottom edge, centred and 18 points high, so 5 points above the
    // origin lies inside it. The middle of the full bar would be too high for a folded one.
    Point pillMiddle(const OverlayController& c) { return {c.origin().x + c.width() / 2, c.origin().y + 5}; }
    // A drawn piece's frame, in the view's bottom-left coordinates.
    Rect drawn(OverlayController& c, const std::string& id) {
        Rect f = c.panel->host().get(Query::id(id)).frame();
        // The host measures y from the panel's top and the view from its bottom, so the frame is
        // flipped. In a panel 120 high, a piece at y 20 with height 30 ends up at 120 - 20 - 30 =
        // 70.
        return {f.x, c.panel->frame().height - f.y - f.height, f.width, f.height};
    }
    bool has(OverlayController& c, const std::string& id) { return c.panel->host().find(Query::id(id)).has_value(); }
    ui::Event event(OverlayController& c, ui::Event::Type type, Point screen, int clicks = 1) {
        ui::Event e;
        e.type = type;
        Rect f = c.panel->frame();
        // Turns a screen point into the panel's own coordinates, with y counted down from the top
        // edge. For a panel at x 90 with its top at 420, screen point (400, 350) becomes (310,
        // 70).
        e.location = {screen.x - f.x, f.maxY() - screen.y};
        e.clickCount = clicks;
        return e;
    }
    // Rests the pointer on the bar until it is interactive.
    void rest(OverlayController& c) {
        backend->pointer = barMiddle(c);
        advance(1s);
        // One second covers the 0.6 s of rest that the hover poll asks for. A failed ASSERT
        // returns from this helper only, and the calling test goes on.
        ASSERT_TRUE(c.view.hover.peek());
    }

    std::shared_ptr<ui::HeadlessBackend> backend;
    // Kept from `install` so that TearDown can put the same backend back.
    std::shared_ptr<ui::Backend> previous;
    std::shared_ptr<MemoryDefaults> defaults;
    OverlayController::Mode mode;
    int collapses = 0;
};

// ---- Controller: showing, folding and the hover poll ----

TEST_F(OverlayTest, StartsHiddenAndClickThrough) {
    OverlayController c;
    EXPECT_FALSE(c.isShown());
    EXPECT_FALSE(c.panel->isVisible());
    EXPECT_TRUE(c.panel->options().ignoresMouseEvents);
    EXPECT_EQ(c.panel->options().level, ui::WindowLevel::screenSaver);
    EXPECT_TRUE(c.panel->options().nonActivating);
    EXPECT_FALSE(c.panel->options().hasShadow);
}

// The same start is run in both modes: automatic folds the bar to the pill as there is no content
// yet, the other mode leaves it unfolded. The panel must not become key, or it would take typing
// from the user's window.
TEST_F(OverlayTest, ShowPresentsThePillInAutoModeAndTheBarOtherwise) {
    for (bool automatic : {true, false}) {
        auto c = shown(automatic);
        SCOPED_TRACE(automatic);
        EXPECT_TRUE(c->isShown());
        EXPECT_TRUE(c->panel->isVisible());
        EXPECT_FALSE(c->panel->isKey());
        EXPECT_EQ(c->expanded(), !automatic);
        EXPECT_EQ(c->view.collapsed.peek(), automatic);
        EXPECT_EQ(has(*c, "pill"), automatic);
        EXPECT_EQ(has(*c, "bar"), !automatic);
        EXPECT_EQ(c->panel->alpha(), 1);
        c->hide();
        EXPECT_FALSE(c->panel->isVisible());
    }
}

TEST_F(OverlayTest, HoverTimelineFromPillToInteractiveBarAndBack) {
    auto c = shown(true, 4);
    ASSERT_FALSE(c->expanded());
    // The pointer on the pill unfolds it for a peek.
    backend->pointer = pillMiddle(*c);
    // The poll runs every 50 ms, so 100 ms is enough for at least one step to see the new pointer.
    // The same wait is used after later pointer moves.
    advance(100ms);
    EXPECT_TRUE(c->peeking());
    EXPECT_TRUE(c->expanded());
    advance(300ms);
    EXPECT_FALSE(c->view.collapsed.peek());
    EXPECT_EQ(c->panel->alpha(), 1);
    // Leaving a peeked bar folds it again.
    backend->pointer = Point{5, 5};
    advance(100ms);
    EXPECT_FALSE(c->peeking());
    // `expanded()` flips as soon as folding starts, while `view.collapsed` follows after the
    // fade-out. That is why the view is checked only after a further wait.
    EXPECT_FALSE(c->expanded());
    advance(1s);
    EXPECT_TRUE(c->view.collapsed.peek());
    EXPECT_EQ(c->panel->alpha(), 1) << "the pill fades back in";

    // Content unfolds; the pointer crossing the bar dims it and leaves it click-through.
    c->setSubtitle("hello", "你好");
    advance(300ms);
    ASSERT_TRUE(c->expanded());
    backend->pointer = barMiddle(*c);
    advance(100ms);
    EXPECT_TRUE(c->dimmed());
    advance(200ms);
    // Dimmed and still passive: the bar fades to 0.15 so that what lies below stays readable, and
    // clicks go through to it until the pointer rests.
    EXPECT_NEAR(c->panel->alpha(), 0.15, 1e-9);
    EXPECT_TRUE(c->panel->options().ignoresMouseEvents);
    EXPECT_FALSE(c->view.hover.peek());
    // At rest for 0.6 s (after the poll that saw it arrive) it becomes interactive at full alpha.
    advance(250ms);
    // By now 100 + 200 + 250 = 550 ms have passed since the pointer arrived, short of 0.6 s. The
    // next 150 ms make it 700 ms, which also covers the delay of up to one 50 ms poll before the
    // arrival was noticed.
    EXPECT_FALSE(c->view.hover.peek());
    advance(150ms);
    EXPECT_TRUE(c->view.hover.peek());
    EXPECT_FALSE(c->dimmed());
    EXPECT_FALSE(c->panel->options().ignoresMouseEvents);
    advance(300ms);
    EXPECT_EQ(c->panel->alpha(), 1);
    // Hovering never folds.
    advance(10s);
    EXPECT_TRUE(c->expanded());
    // Outside, the bar is passive again and folds after hideAfter.
    backend->pointer = Point{5, 5};
    advance(100ms);
    EXPECT_FALSE(c->view.hover.peek());
    EXPECT_TRUE(c->panel->options().ignoresMouseEvents);
    // Leaving does not start a new wait: the 4 seconds count from the last content, which is over
    // 10 seconds old here, so the first poll outside folds the bar.
    EXPECT_FALSE(c->expanded()) << "the content is older than hideAfter";
}

TEST_F(OverlayTest, APointerThatKeepsMovingKeepsTheBarDimmedAndUnfolded) {
    auto c = shown(true, 1);
    c->setSubtitle("a", "b");
    Point p = barMiddle(*c);
    for (int i = 0; i < 100; ++i) {
        // The pointer swings 3 points left and right, once per poll interval, so its time at rest
        // starts over and never reaches 0.6 s. The loop runs 100 × 50 ms = 5 s, five times the 1 s
        // of `hideAfter`.
        p.x += (i % 2 ? 3 : -3);
        backend->pointer = p;
        advance(50ms);
    }
    EXPECT_TRUE(c->dimmed());
    EXPECT_FALSE(c->view.hover.peek());
    EXPECT_TRUE(c->expanded()) << "a dimmed bar never folds";
}

TEST_F(OverlayTest, AutoFoldsAfterHideAfterUnlessSpeaking) {
    auto c = shown(true, 4);
    c->setSubtitle("a", "b");
    // 3.9 s is just inside the 4 s limit and 4.1 s just beyond it, with room for the 50 ms poll
    // step.
    advance(3900ms);
    EXPECT_TRUE(c->expanded());
    // The count is taken relative to this moment, so folds during `shown` do not matter.
    int before = collapses;
    advance(200ms);
    EXPECT_FALSE(c->expanded());
    EXPECT_EQ(collapses, before + 1);
    // The fold fades out first, then shows the pill.
    EXPECT_FALSE(c->view.collapsed.peek());
    advance(400ms);
    EXPECT_TRUE(c->view.collapsed.peek());

    c->setSpeaking(OverlaySpeaking{SpeakPhase::listening, "I am", ""});
    EXPECT_TRUE(c->expanded());
    advance(30s);
    EXPECT_TRUE(c->expanded()) << "never folds while a speaking block shows";
    c->setSpeaking(std::nullopt);
    advance(100ms);
    // Removing the block is not new content. The last content is at least 30 s old, so the next
    // poll folds without another 4 s wait.
    EXPECT_FALSE(c->expanded());
}

// Hiding by hand wins over everything that would normally bring the bar back. New text and the
// pointer both leave alpha at 0 until the second toggle.
TEST_F(OverlayTest, ManualHideIgnoresNewContentUntilToggled) {
    auto c = shown(false);
    c->toggleManual();
    EXPECT_TRUE(c->manualHidden());
    advance(300ms);
    EXPECT_EQ(c->panel->alpha(), 0);
    c->setSubtitle("new", "新的");
    advance(1s);
    EXPECT_EQ(c->panel->alpha(), 0);
    backend->pointer = barMiddle(*c);
    advance(2s);
    EXPECT_FALSE(c->view.hover.peek()) << "polling pauses";
    EXPECT_FALSE(c->dimmed());
    // Moved away before the toggle, since the poll starts again with it and a pointer on the bar
    // would dim it and spoil the check for alpha 1.
    backend->pointer = Point{5, 5};
    c->toggleManual();
    advance(300ms);
    EXPECT_FALSE(c->manualHidden());
    EXPECT_EQ(c->panel->alpha(), 1);
}

TEST_F(OverlayTest, TheHintShowsOncePerUserAtTheFirstUnfold) {
    defaults->remove("overlay.hintShown");
    auto c = shown(true);
    EXPECT_FALSE(c->view.hint.peek());
    // Measured while only the pill shows. The unfolded bar later adds just the hint to this
    // height, so the panel keeps room for the whole bar in its folded state too.
    double panelHeight = c->panel->frame().height;
    c->setSubtitle("a", "b");
    ASSERT_TRUE(c->view.hint.peek());
    EXPECT_EQ(*c->view.hint.peek(), "指针停住可拖动 · 右键更多选项");
    // The flag is stored when the hint appears, not when it goes, so quitting within the 8 seconds
    // still counts as having seen it.
    EXPECT_EQ(defaults->boolean("overlay.hintShown"), true);
    EXPECT_EQ(c->panel->frame().height, panelHeight + c->view.alertHeight(28) + 8);
    EXPECT_TRUE(has(*c, "hint"));
    EXPECT_GT(drawn(*c, "hint").y, c->view.barRect().maxY());
    // 7.9 s and then 8.1 s bracket the 8 seconds after which the hint is removed and the panel
    // shrinks back.
    advance(7900ms);
    EXPECT_TRUE(c->view.hint.peek());
    advance(200ms);
    EXPECT_FALSE(c->view.hint.peek());
    EXPECT_EQ(c->panel->frame().height, panelHeight);
    OverlayController again;
    // A mode that does not fold shows the bar unfolded at once, which is when the hint would
    // appear if the stored flag were not read.
    again.mode = [] { return OverlayController::Mode{false, 4}; };
    again.show();
    EXPECT_FALSE(again.view.hint.peek());
}

// ---- Content calls ----

TEST_F(OverlayTest, StatusNeverReplacesLiveSubtitles) {
    auto c = shown(false);
    c->setStatus("连接中…");
    EXPECT_TRUE(c->view.isStatus.peek());
    EXPECT_EQ(c->view.translation.peek(), "连接中…");
    c->setStatus("重新连接…");
    EXPECT_EQ(c->view.translation.peek(), "重新连接…") << "a status replaces a status";
    c->clearStatus();
    EXPECT_FALSE(c->view.isStatus.peek());
    EXPECT_EQ(c->view.translation.peek(), "");
    // A source line alone already counts as live subtitles, so the status that follows is dropped
    // even though the translation slot is empty.
    c->setSubtitle("hi", "");
    c->setStatus("连接中…");
    EXPECT_FALSE(c->view.isStatus.peek());
    EXPECT_EQ(c->view.source.peek(), "hi");
    EXPECT_EQ(c->view.translation.peek(), "");
    c->clearStatus();
    EXPECT_EQ(c->view.source.peek(), "hi") << "clearing is only for a status";
}

TEST_F(OverlayTest, OnlyNewNonEmptyContentUnfoldsAFoldedBar) {
    auto c = shown(true);
    c->setSubtitle("", "");
    EXPECT_FALSE(c->expanded()) << "two empty texts do not unfold";
    c->setSubtitle("one", "一");
    EXPECT_TRUE(c->expanded());
    advance(5s);
    ASSERT_FALSE(c->expanded());
    c->setSubtitle("one", "一");
    EXPECT_FALSE(c->expanded()) << "the same pair again is nothing new";
    c->notice("30 秒后结束记录");
    EXPECT_FALSE(c->expanded()) << "a notice over live subtitles is not shown";
    // Emptying both lines takes the live subtitles away, so the same notice that was refused above
    // is now shown and unfolds the bar.
    c->setSubtitle("", "");
    c->notice("30 秒后结束记录");
    EXPECT_TRUE(c->expanded());
    EXPECT_TRUE(c->view.isStatus.peek());
    advance(5s);
    c->setAlert("麦克风权限被拒绝");
    EXPECT_TRUE(c->expanded());
    advance(5s);
    c->setAlert("麦克风权限被拒绝");
    EXPECT_FALSE(c->expanded()) << "the same alert again does nothing";
    c->setAlert(std::nullopt);
    EXPECT_FALSE(c->expanded()) << "removing an alert does not unfold";
    // The hook hands out the new value, but no time passes here, so it is `modeChanged()` that
    // unfolds the bar and not a later poll.
    mode.automatic = false;
    c->modeChanged();
    EXPECT_TRUE(c->expanded());
}

TEST_F(OverlayTest, AlertAndSpeakingBlockChangeTheBarHeight) {
    auto c = shown(false);
    const double plain = c->barFrame().height;
    c->setAlert("需要处理");
    const double withAlert = c->barFrame().height;
    // At font size 28 the gaps have a scale of 28 / 28 = 1, so the alert adds a gap of 8 points
    // and its own height.
    EXPECT_NEAR(withAlert - plain, 8 + c->view.alertHeight(28), 1);
    // The panel has a margin of 10 points around the bar, thus 20 in height.
    EXPECT_EQ(c->panel->frame().height, withAlert + 20);
    c->setAlert(std::nullopt);
    c->setSpeaking(OverlaySpeaking{SpeakPhase::speaking, "I said", "我说"});
    EXPECT_GT(c->barFrame().height, plain);
    c->setSpeaking(std::nullopt);
    EXPECT_EQ(c->barFrame().height, plain) << "an absent block removes the lines at once";
}

// The `idle` phase marks a finished block and starts a 4 s removal. A later block must cancel that
// removal, or it would be taken away by the timer of the one before.
TEST_F(OverlayTest, AFinishedSpeakingBlockLeavesFourSecondsLaterUnlessAnotherCame) {
    auto c = shown(false);
    c->setSpeaking(OverlaySpeaking{SpeakPhase::idle, "done", "完成"});
    advance(3900ms);
    EXPECT_TRUE(c->view.speaking.peek());
    advance(200ms);
    EXPECT_FALSE(c->view.speaking.peek());
    c->setSpeaking(OverlaySpeaking{SpeakPhase::idle, "one", "一"});
    advance(3s);
    c->setSpeaking(OverlaySpeaking{SpeakPhase::listening, "two", ""});
    // The first block's removal would have come due 1 s into this wait, so five seconds show that
    // it did not hit the second block.
    advance(5s);
    ASSERT_TRUE(c->view.speaking.peek()) << "the pending removal was cancelled";
    EXPECT_EQ(c->view.speaking.peek()->source, "two");
}

TEST_F(OverlayTest, LongTranslationTakesTwoLinesExceptDuringADrag) {
    auto c = shown(false);
    const double one = c->barFrame().height;
    const std::string longText(300, 'w');
    c->setSubtitle("", "word " + std::string(40, 'x') + " and more words to wrap the line twice over here");
    EXPECT_EQ(c->view.transLines.peek(), 2);
    EXPECT_GT(c->barFrame().height, one);
    c->setSubtitle("", "短");
    EXPECT_EQ(c->view.transLines.peek(), 1);
    // A value in `dragMode` means that a drag is running: false for a move, true for a resize,
    // none for no drag. Setting it here stands for a move without sending events.
    c->view.dragMode.set(false);
    c->setSubtitle("", longText + " " + longText);
    // Another line would change the bar's height under the pointer in the middle of the drag, so
    // the count stays at 1 although this text is far too long for it.
    EXPECT_EQ(c->view.transLines.peek(), 1) << "a running drag keeps the line count";
    c->view.dragMode.set(std::nullopt);
}

TEST_F(OverlayTest, AGrowingTranslationKeepsItsSecondLineUntilReplacedOrWidened) {
    auto c = shown(false);
    const std::string wraps = "a sentence long enough to need two lines at five hundred points, and then some";
    struct Step {
        double width;
        std::string text;
        int lines;
    };
    // The steps run on one controller and build on each other: whether a text has grown or been
    // replaced depends on the step before, so their order is part of the test.
    const Step steps[] = {
        {500, "短", 1},
        {500, wraps, 2},
        {500, wraps + " more", 2},           // grew at its end
        {500, "短", 1},                       // replaced
        {500, wraps, 2},
        {1400, wraps + " more", 1},          // the same text grown, but on a wider bar
        {1400, wraps + " more words", 1},
        {500, wraps + " more words", 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.width) + " " + step.text);
        // The width is set before the text, so the line count is decided for the new width. At
        // 1400 points the long text fits one line; back at 500 the same text needs two again.
        c->place(c->origin().x, c->origin().y, step.width, 28);
        c->setSubtitle("", step.text);
        EXPECT_EQ(c->view.transLines.peek(), step.lines);
    }
    // A cut character is drawn as a replacement character that may wrap; completed by the next bytes it is
    // a combining mark that does not.
    const std::string full = "one line of words";
    const auto style = OverlayView::lineStyle(OverlayView::translationFont(28));
    // The bar's side insets take 26 + 26 = 52 points at font size 28, so a bar of `exact + 52`
    // leaves the words less than 2 points to spare. One more visible glyph wraps.
    const double exact = std::ceil(ui::text::measure({ui::TextRun{full}}, style, std::nullopt).size.width) + 1;
    c->place(c->origin().x, c->origin().y, exact + 52, 28);
    c->setSubtitle("", full + "\xcc");
    EXPECT_EQ(c->view.transLines.peek(), 2);
    // In bytes this text only grew, yet it needs fewer lines. Keeping the second line merely
    // because the old text is a prefix of the new one would give 2 here.
    c->setSubtitle("", full + "\xcc\x81");
    EXPECT_EQ(c->view.transLines.peek(), 1);
}

TEST_F(OverlayTest, MicFlagRedrawsOnlyOnChange) {
    auto c = shown(false);
    // The mic button is drawn only on an interactive bar, so without this rest a change of the
    // flag would have nothing to redraw.
    rest(*c);
    // Draws whatever is still pending first, so that the count taken next changes only through the
    // mic flag.
    c->panel->host().render();
    int renders = c->panel->host().renderCount();
    c->setMicOn(false);
    c->panel->host().render();
    EXPECT_EQ(c->panel->host().renderCount(), renders);
    c->setMicOn(true);
    EXPECT_TRUE(c->view.micOn.peek());
    c->panel->host().render();
    EXPECT_GT(c->panel->host().renderCount(), renders);
}

// ---- Drawing ----

// A change builds the bar again alone, not the whole panel, and what is drawn again over the kept pixels
// ends as a full drawing of the new bar.
TEST_F(OverlayTest, AChangeRedrawsOnlyTheBarAndEndsAsAFullDrawing) {
    auto c = shown(false);
    c->setSubtitle("hello there", "你好");
    auto& host = c->panel->host();
    // `backing` plays the window's kept pixels. It is redrawn in place after a change, while
    // `full` is drawn from nothing each time and serves as the expected picture.
    auto backing = host.snapshot(1);
    host.redraw(*backing, 1);
    // The rows are applied in order to the same bar, so each starts from the state the previous
    // ones left. Removing the alert or the speaking block needs the row that set it.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"a longer subtitle", [&] { c->setSubtitle("hello there, how are you today", "你好，你今天好吗"); }},
        {"another subtitle", [&] { c->setSubtitle("bye", "再见"); }},
        {"a status", [&] { c->setStatus("正在连接…"); }},
        {"an alert", [&] { c->setAlert("出错了"); }},
        {"a speaking block", [&] { c->setSpeaking(OverlaySpeaking{SpeakPhase::listening, "hi", "嗨"}); }},
        {"the alert gone", [&] { c->setAlert(std::nullopt); }},
        {"the speaking block gone", [&] { c->setSpeaking(std::nullopt); }},
    };
    for (const auto& [what, change] : changes) {
        const int whole = host.fullBuilds();
        change();
        auto full = host.snapshot(1);
        // A panel of another height is built and drawn whole, into a new copy.
        if (full->width() != backing->width() || full->height() != backing->height()) {
            // The old copy has the wrong size for the new panel and cannot be drawn over, so the
            // next row starts from a new one. The count of whole builds is not checked for such a
            // row.
            backing = host.snapshot(1);
            host.redraw(*backing, 1);
            continue;
        }
        // `fullBuilds` was read before the change, so equality shows that neither the change nor
        // the snapshot built the whole panel again.
        EXPECT_EQ(host.fullBuilds(), whole) << what;
        host.redraw(*backing, 1);
        EXPECT_EQ(testing::differingPixels(*backing, *full), 0) << what;
    }
}

TEST_F(OverlayTest, PiecesSitAtTheirRectangles) {
    auto c = shown(false);
    c->setSubtitle("Hello there", "你好");
    OverlayView& v = c->view;
    const Rect bar = v.barRect();
    EXPECT_EQ(drawn(*c, "bar"), bar);
    EXPECT_EQ(c->panel->host().get(Query::id("bar")).shape()->cornerRadius, 16);
    const Rect content = bar.insetBy(26, 14);
    const double srcSlot = OverlayView::lineHeight(OverlayView::sourceFont(28));
    const Rect src = drawn(*c, "source");
    EXPECT_EQ(src.x, content.x);
    EXPECT_EQ(src.width, content.width);
    // Slots are stacked down from the content's top, and `content.maxY() - srcSlot` is the bottom
    // of the first one. A text lower than its slot leaves the free space above itself.
    EXPECT_NEAR(src.y, content.maxY() - srcSlot, 1e-9) << "a short text sits at its slot's bottom";
    EXPECT_LE(src.height, srcSlot);
    const double transSlot = OverlayView::lineHeight(OverlayView::translationFont(28));
    EXPECT_NEAR(drawn(*c, "translation").y, content.maxY() - srcSlot - 6 - transSlot, 1e-9);
    // The bar's height is the sum of 14 + 14 insets, the 6 point gap and both slots, rounded up to
    // a whole point. That rounding is why the lines may miss the bottom inset by up to 1.
    EXPECT_NEAR(content.maxY() - srcSlot - 6 - transSlot, content.minY(), 1) << "the lines fill the bar";
    auto tr = c->panel->host().get(Query::id("translation"));
    EXPECT_EQ(tr.text(), "你好");
    EXPECT_EQ(*tr.foreground(), ui::Color::whiteColor());
    EXPECT_EQ(tr.font()->weight, ui::FontWeight::semibold);
    EXPECT_FALSE(has(*c, "grip"));
    EXPECT_FALSE(has(*c, "mic"));
    EXPECT_FALSE(has(*c, "border"));
    EXPECT_FALSE(has(*c, "pill"));
}

TEST_F(OverlayTest, StatusShowsDimmedUnderAnEmptySourceSlot) {
    auto c = shown(false);
    c->setSubtitle("", "");
    c->setStatus("连接中…");
    EXPECT_FALSE(has(*c, "source"));
    auto tr = c->panel->host().get(Query::id("translation"));
    EXPECT_EQ(*tr.foreground(), ui::Color::whiteColor().opacity(0.7));
    const Rect content = c->view.barRect().insetBy(26, 14);
    // The translation still ends at the content's bottom, where it would stand below a source
    // line. The bar thus keeps its height when subtitles take over from the status.
    EXPECT_NEAR(drawn(*c, "translation").y, content.minY(), 1) << "the source slot stays reserved";
}

TEST_F(OverlayTest, SpeakingLabelsFollowThePhase) {
    auto c = shown(false);
    const std::pair<SpeakPhase, std::string> cases[] = {{SpeakPhase::idle, "你："},
                                                        {SpeakPhase::listening, "你在说…  "},
                                                        {SpeakPhase::translating, "翻译中…  "},
                                                        {SpeakPhase::speaking, "你："}};
    for (const auto& [phase, label] : cases) {
        c->setSpeaking(OverlaySpeaking{phase, "hello", "你好"});
        c->panel->host().render();
        EXPECT_EQ(c->panel->host().get(Query::id("speaking.source")).text(), label + "hello");
        auto second = c->panel->host().get(Query::id("speaking.translation"));
        EXPECT_EQ(*second.foreground(), c->view.orange);
        // The speaking block uses 0.78 of the bar's font size, here 21.84, which is above its
        // lower limit of 14.
        EXPECT_EQ(second.font()->size, 0.78 * 28);
    }
}

TEST_F(OverlayTest, FoldedDrawsOnlyThePillOrTheAlertCapsule) {
    auto c = shown(true);
    // Written straight into the view, because `setSubtitle` would unfold the bar and the folded
    // drawing could not be seen. The alert below is set the same way.
    c->view.source.set("still here");
    c->view.translation.set("还在");
    c->panel->host().render();
    EXPECT_TRUE(has(*c, "pill"));
    EXPECT_FALSE(has(*c, "translation"));
    const Rect bar = c->view.barRect();
    EXPECT_EQ(drawn(*c, "pill"), (Rect{bar.midX() - 23, bar.minY(), 46, 18}));
    // The dot is 5 points wide and starts 12 points into the pill. Half the pill's height less
    // half the dot's, 9 - 2.5, centres it vertically.
    EXPECT_EQ(drawn(*c, "pill.dot"), (Rect{bar.midX() - 23 + 12, bar.minY() + 9 - 2.5, 5, 5}));
    c->view.alert.set("出错了");
    c->panel->host().render();
    EXPECT_FALSE(has(*c, "pill"));
    const Rect capsule = drawn(*c, "alert");
    EXPECT_EQ(capsule.y, bar.minY());
    EXPECT_EQ(capsule.height, c->view.alertHeight(28));
    EXPECT_NEAR(capsule.midX(), bar.midX(), 1e-9);
    EXPECT_EQ(c->panel->host().get(Query::id("alert.text")).text(), "出错了");
}

TEST_F(OverlayTest, ControlsShowOnlyWhileInteractive) {
    auto c = shown(false);
    // Grip, mic button and border belong to the interactive state, which the pointer reaches by
    // resting.
    rest(*c);
    EXPECT_TRUE(has(*c, "grip"));
    EXPECT_EQ(drawn(*c, "grip"), c->view.gripRect());
    EXPECT_EQ(drawn(*c, "mic"), c->view.micRect());
    EXPECT_EQ(c->panel->host().get(Query::id("mic.symbol")).symbolName(), "mic");
    EXPECT_EQ(c->panel->host().get(Query::id("mic.symbol")).accessibilityLabel(), "打开麦克风");
    EXPECT_EQ(*c->panel->host().get(Query::id("border")).strokeColor(), ui::Color::whiteColor().opacity(0.5));
    c->setMicOn(true);
    c->panel->host().render();
    EXPECT_EQ(c->panel->host().get(Query::id("mic.symbol")).symbolName(), "mic.fill");
    EXPECT_EQ(c->panel->host().get(Query::id("mic.symbol")).accessibilityLabel(), "关闭麦克风");
    EXPECT_EQ(*c->panel->host().get(Query::id("mic.symbol")).foreground(), c->view.accent);
}

// The grip's two strokes are drawn in the grip, not at the panel's corner (where, without a compositor,
// they showed as dark pieces beside the bar's outline).
TEST_F(OverlayTest, TheGripsStrokesLieInTheGrip) {
    auto c = shown(false);
    rest(*c);
    auto& host = c->panel->host();
    host.render();
    auto shot = host.snapshot(1);
    // Taken from the host without the flip that `drawn` makes, as snapshot rows also count from
    // the top. At scale 1 a point is one pixel, so the frame can index pixels directly.
    const Rect grip = host.get(Query::id("grip")).frame();
    int dark = 0;
    for (int y = int(grip.minY()); y < int(grip.maxY()); ++y)
        for (int x = int(grip.minX()); x < int(grip.maxX()); ++x) {
            const ui::Rgba p = shot->pixel(x, y);
            // Nearly opaque and dark picks out the strokes against the lighter grip. Half-covered
            // edge pixels are left out by the alpha limit.
            if (p.a > 0.9 && p.r < 0.3) ++dark;
        }
    EXPECT_GT(dark, 10) << "the strokes in the grip";
    // Between the bar's top-left corner and its outline: nothing drawn.
    for (const Point p : {Point{13, 14}, Point{14, 13}})
        EXPECT_EQ(shot->pixel(int(p.x), int(p.y)).a, 0) << p.x << "," << p.y;
}

// ---- Text fitting and heights against pango itself ----

struct PangoFont {
    double size;
    int weight;
};

// Pango's own measure of a text in Noto Sans CJK SC, as the kit lays it out (72 dpi, unhinted).
double pangoHeight(const std::string& text, PangoFont f, double width) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* ctx = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(ctx, 72);
    cairo_font_options_t* o = cairo_font_options_create();
    // Hinting would snap metrics and glyphs to whole pixels. With it off, and with unrounded glyph
    // positions below, line breaks fall where the fractional widths put them.
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx, o);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    PangoLayout* l = pango_layout_new(ctx);
    PangoFontDescription* d = pango_font_description_from_string("Noto Sans CJK SC");
    // Pango counts in units of 1/1024, so size 28 is passed as 28672. An absolute size is taken in
    // device units and does not depend on the resolution.
    pango_font_description_set_absolute_size(d, f.size * PANGO_SCALE);
    pango_font_description_set_weight(d, PangoWeight(f.weight));
    pango_layout_set_font_description(l, d);
    // Breaks between words where possible and inside a word otherwise, so a long run without
    // spaces wraps too instead of overflowing the line.
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
    // Rounded down, so the layout is never given more room than asked for: 848 points become
    // 868352 units.
    pango_layout_set_width(l, int(std::floor(width * PANGO_SCALE)));
    pango_layout_set_text(l, text.c_str(), int(text.size()));
    PangoRectangle logical;
    // The ink rectangle is not wanted. The logical one includes the font's line spacing, so it
    // does not change with the shapes of the glyphs.
    pango_layout_get_extents(l, nullptr, &logical);
    double h = logical.height / double(PANGO_SCALE);
    // The layout holds its own copy of the description. The default font map belongs to Pango and
    // is not released here, unlike the context, layout, options and description created above.
    pango_font_description_free(d);
    g_object_unref(l);
    cairo_font_options_destroy(o);
    g_object_unref(ctx);
    return h;
}

// The height of one line slot, taken from the font's metrics and not from a text, so that a slot
// does not change with what is written in it.
double pangoLine(PangoFont f) {
    PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
    pango_cairo_context_set_resolution(ctx, 72);
    PangoFontDescription* d = pango_font_description_from_string("Noto Sans CJK SC");
    pango_font_description_set_absolute_size(d, f.size * PANGO_SCALE);
    pango_font_description_set_weight(d, PangoWeight(f.weight));
    PangoFontMetrics* m = pango_context_get_metrics(ctx, d, pango_language_from_string("zh-cn"));
    double h = pango_font_metrics_get_height(m) / double(PANGO_SCALE);
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
    g_object_unref(ctx);
    // Rounded up first and multiplied after, so the result may be fractional: metrics of 40.3 give
    // 41 × 1.18 = 48.38. Swapping the two steps would give another number.
    return std::ceil(h) * 1.18;
}

// Runs the sizing checks at the smallest, the default and a large font size, with the fixture of
// the other tests.
class OverlaySizes : public OverlayTest, public ::testing::WithParamInterface<double> {};

TEST_P(OverlaySizes, BarHeightSumsTheSlots) {
    // `t` scales the gaps with the font, while the smaller fonts have lower limits. At size 18 the
    // source font would be 0.58 × 18 = 10.44 and is raised to 12, and the caption's 8.28 is raised
    // to 11; at 28 they are 16.24 and 12.88.
    const double fs = GetParam(), t = fs / 28;
    const PangoFont src{std::max(0.58 * fs, 12.0), 500}, trans{fs, 600}, speech{std::max(0.78 * fs, 14.0), 600},
        cap{std::max(0.46 * fs, 11.0), 600};
    OverlayView v;
    EXPECT_DOUBLE_EQ(v.alertHeight(fs), std::ceil(6 * t + pangoLine(cap)));
    // The parts are the 6 point gap, the source line, insets of 14 + 14 and the translation line.
    // The sum is rounded up once at the end, as rounding each part could add points.
    EXPECT_DOUBLE_EQ(v.barHeight(fs), std::ceil(6 * t + pangoLine(src) + 28 * t + pangoLine(trans)));
    v.transLines.set(2);
    v.alert.set("!");
    // Even a block with empty texts takes its full height of one source line and two speech lines:
    // the slots depend on the block being there, not on its words.
    v.speaking.set(OverlaySpeaking{});
    // The alert's height goes in already rounded up, with a gap of 8 before it. The speaking block
    // brings a gap of 12.
    EXPECT_DOUBLE_EQ(v.barHeight(fs), std::ceil(6 * t + pangoLine(src) + 28 * t + 2 * pangoLine(trans) + 8 * t +
                                                 v.alertHeight(fs) + 12 * t + pangoLine(src) + 2 * pangoLine(speech)));
}

TEST_P(OverlaySizes, FitTailKeepsTheLongestEndThatFits) {
    const double fs = GetParam();
    const PangoFont trans{fs, 600};
    // The text width of a bar 900 wide: 52 points of side insets, scaled with the font. That
    // leaves 848 at size 28 and about 867 at size 18.
    const double width = 900 - 52 * fs / 28, slot = 2 * pangoLine(trans);
    const auto style = OverlayView::lineStyle(OverlayView::translationFont(fs));
    std::string text;
    for (int i = 0; i < 40; ++i) text += "第" + std::to_string(i) + "句话 and some words, ";
    std::string fitted = OverlayView::fitTail(text, style, width, slot + 1);
    ASSERT_EQ(fitted.rfind("…", 0), 0u);
    // The ellipsis takes several bytes in UTF-8, so its length is asked for and not assumed to be
    // 1.
    const std::string kept = fitted.substr(std::string("…").size());
    EXPECT_EQ(text.substr(text.size() - kept.size()), kept) << "the end of the text is kept";
    EXPECT_LE(std::ceil(pangoHeight(fitted, trans, width)), slot + 1);
    // One more character would not fit.
    const std::string more = "…" + text.substr(text.size() - kept.size() - 1);
    EXPECT_GT(std::ceil(pangoHeight(more, trans, width)), slot + 1);
    // A text that fits comes back unchanged.
    EXPECT_EQ(OverlayView::fitTail("短句", style, width, slot + 1), "短句");
    EXPECT_EQ(OverlayView::fitTail("", style, width, slot + 1), "");
}

INSTANTIATE_TEST_SUITE_P(ResizeLimitsAndDefault, OverlaySizes, ::testing::Values(18.0, 28.0, 48.0));

// No line fits into a height of 5, so the search keeps no character at all. The result is still
// the ellipsis and not an empty string, which leaves a sign that there is text.
TEST_F(OverlayTest, FitTailOfABareEllipsisThatDoesNotFit) {
    const auto style = OverlayView::lineStyle(OverlayView::translationFont(28));
    EXPECT_EQ(OverlayView::fitTail("什么都放不下", style, 400, 5), "…");
}

// A subtitle grows at every frame and is fitted again each time: every fit is the one a first fit of
// that text gives (the whole text when it fits, else the ellipsis and the longest end that fits with it),
// whatever came before it.
TEST_F(OverlayTest, FitTailOfAGrowingSubtitleIsItsFreshFit) {
    const auto transStyle = OverlayView::lineStyle(OverlayView::translationFont(28));
    const auto srcStyle = OverlayView::lineStyle(OverlayView::sourceFont(28));
    const double width = 848, twoLines = 2 * OverlayView::lineHeight(OverlayView::translationFont(28)) + 1;
    const double oneLine = OverlayView::lineHeight(OverlayView::sourceFont(28)) + 1;
    // One call to make later. `style` points to one of the two styles declared above, which live
    // until the end of the test.
    struct Fit {
        std::string text;
        const ui::TextStyle* style;
        double width;
        double maxHeight;
    };
    // All calls are collected first and made in this order below. The order matters: a fit that
    // reused anything from the one before would have to survive these particular successions.
    std::vector<Fit> fits;
    // Appends to the caller's string and records a copy of the whole text so far, so successive
    // entries share a growing prefix.
    auto grow = [&](std::string& text, const std::string& piece, const ui::TextStyle* style, double w, double h) {
        text += piece;
        fits.push_back({text, style, w, h});
    };
    std::string t = "短句";
    fits.push_back({t, &transStyle, width, twoLines});
    // Word by word past the slot: from the whole text to a moving tail.
    for (int i = 0; i < 24; ++i) grow(t, "第" + std::to_string(i) + "句话 and some words, ", &transStyle, width, twoLines);
    grow(t, std::string(300, 'x'), &transStyle, width, twoLines);  // more than the slot at once
    grow(t, "", &transStyle, width, twoLines);                    // the same text again
    // The text is unchanged in this and the next entry, only the space is smaller. A result
    // remembered by text alone would be wrong for both.
    fits.push_back({t, &transStyle, width - 300, twoLines});        // a narrower bar
    fits.push_back({t, &transStyle, width, oneLine});               // one line less
    // The source line grows beside it in its own style.
    std::string s = "hello";
    // Source and translation alternate, as they do on the bar, so each call meets the other style
    // and another text just before it.
    for (int i = 0; i < 12; ++i) {
        grow(s, " and hello again", &srcStyle, width, oneLine);
        grow(t, " 然后", &transStyle, width, twoLines);
    }
    // A new sentence replaces the text, then grows as one run with no break point.
    std::string digits = "新的一句";
    fits.push_back({digits, &transStyle, width, twoLines});
    // Sixteen pieces of 19 digits make a run of 304 without a space, so the line can only be
    // broken inside it.
    for (int i = 0; i < 16; ++i) grow(digits, "1797537402200780612", &transStyle, width, twoLines);
    // The bare ellipsis, then more text and a combining mark on its last character.
    std::string none = "什么都放不下";
    fits.push_back({none, &transStyle, 400, 5});
    grow(none, "再多一点", &transStyle, 400, 5);
    grow(none, "\xcc\x81", &transStyle, 400, 5);
    // A word corrected in the middle of the turn, and the corrected text growing on.
    std::string corrected = t;
    // The position and the length count bytes, so the cut need not fall on a character's border.
    // The check below therefore compares with a decoded copy of the text.
    corrected.replace(corrected.size() / 2, 6, "改过了");
    fits.push_back({corrected, &transStyle, width, twoLines});
    for (int i = 0; i < 4; ++i) grow(corrected, " 又一句", &transStyle, width, twoLines);
    // Flags grown one regional indicator at a time, and an emoji joined to the one before it: where a
    // character starts depends on what precedes it.
    std::string flags = t;
    // Two indicators make one flag, so 40 steps give 20 flags and every second text ends in a half
    // one. Counting pairs from the wrong place would shift all flags after it.
    for (int i = 0; i < 40; ++i) grow(flags, i % 2 ? "\xf0\x9f\x87\xaa" : "\xf0\x9f\x87\xa9", &transStyle, width, twoLines);
    // Ends with a joiner, so the emoji added next merges with this one and the last character's
    // start stays where it was.
    grow(flags, "\xf0\x9f\x91\xa9\xe2\x80\x8d", &transStyle, width, twoLines);
    grow(flags, "\xf0\x9f\x92\xbb", &transStyle, width, twoLines);
    // A character cut in two by the network, completed by the next frame.
    std::string cut = t + "\xe5\xad";
    fits.push_back({cut, &transStyle, width, twoLines});
    grow(cut, "\x97", &transStyle, width, twoLines);

    for (const auto& f : fits) {
        SCOPED_TRACE(std::to_string(f.width) + "/" + std::to_string(f.maxHeight) + ": " + f.text);
        const auto fitted = OverlayView::fitTail(f.text, *f.style, f.width, f.maxHeight);
        // The same rounding and limit that decide a fit: the height is rounded up before it is
        // compared, so 97.2 does not fit into 97.
        auto holds = [&](const std::string& x) { return f.maxHeight >= std::ceil(OverlayView::measuredHeight(x, *f.style, f.width)); };
        // Decoding and encoding again replaces malformed bytes, as a fitted text is valid UTF-8
        // even if the input was cut inside a character.
        const std::string whole = platform::text::fromCodepoints(platform::text::toCodepoints(f.text));
        if (holds(whole)) {
            EXPECT_EQ(fitted, whole);
            continue;
        }
        ASSERT_EQ(fitted.rfind("…", 0), 0u);
        const std::string kept = fitted.substr(std::string("…").size());
        ASSERT_TRUE(whole.ends_with(kept));
        const auto starts = platform::text::characterOffsets(whole);
        // Offsets mark where whole characters start, with combining marks and joined emoji kept
        // together. If nothing was kept, the offset looked for is the text's end, which the list
        // must therefore contain too.
        const auto at = std::find(starts.begin(), starts.end(), whole.size() - kept.size());
        ASSERT_NE(at, starts.end()) << "the kept end starts at a character";
        // A bare ellipsis is returned even where it is too high, as with the height of 5, so only
        // a kept end has to fit.
        if (!kept.empty()) {
            EXPECT_TRUE(holds(fitted));
        }
        // At the first offset there is no character before the kept end, and `at - 1` would lie in
        // front of the list.
        if (at != starts.begin()) {
            EXPECT_FALSE(holds("…" + whole.substr(*(at - 1)))) << "one more character would fit";
        }
    }
}

TEST_F(OverlayTest, BadSubtitleTextDrawsAFittedTailWithinTheFrame) {
    // Every seventh character is a space, the first one included, so this text can break between
    // words, while the run of letters below cannot.
    std::string thousands;
    for (int i = 0; i < 10000; ++i) thousands += i % 7 ? "字" : " ";
    const std::string cases[] = {std::string("ok \xff\xfe broken \xc3"), "\xcc\x81", thousands,
                                 std::string(10000, 'a'), "\xcc\x81" + thousands};
    for (const auto& text : cases) {
        // A new bar for each text, so that the line count of the previous one cannot carry over.
        auto c = shown(false);
        c->setSubtitle(text, text);
        c->panel->host().render();
        for (const char* id : {"source", "translation"}) {
            auto e = c->panel->host().get(Query::id(id));
            SCOPED_TRACE(id);
            EXPECT_TRUE(platform::text::isValidUtf8(e.text()));
            EXPECT_FALSE(e.text().empty());
            Rect f = drawn(*c, id);
            EXPECT_GE(f.y, c->view.barRect().minY());
            EXPECT_LE(f.maxY(), c->view.barRect().maxY());
            // The source has a single slot and the translation at most two. Overlong text has to
            // be shortened to its end, not drawn past the bar.
            EXPECT_LE(e.lineCount(), std::string(id) == "source" ? 1 : 2);
        }
        // Picks the three long texts by their size in bytes. They must fill both translation
        // lines, which a fit that cut too much would not.
        if (text.size() > 5000) {
            EXPECT_EQ(c->view.transLines.peek(), 2);
        }
    }
}

// ---- Placement ----

TEST_F(OverlayTest, DefaultPlacementOnTheScreenUnderThePointer) {
    backend->pointer = Point{2000, 500};
    OverlayController c;
    c.show();
    EXPECT_EQ(c.screenKey(), "overlay.9");
    EXPECT_EQ(c.width(), 1000);
    EXPECT_EQ(c.fontSize(), 28);
    // The visible frame of the right screen is centred at 1440 + 960 = 2400, so x is 1900, and y
    // is 100 + 56 = 156.
    EXPECT_EQ(c.origin().x, kRight.visibleFrame.midX() - 500);
    EXPECT_EQ(c.origin().y, kRight.visibleFrame.minY() + 56);
    EXPECT_EQ(c.panel->frame(), (Rect{c.origin().x - 10, c.origin().y - 10, 1020, c.barFrame().height + 20}));
}

TEST_F(OverlayTest, RestoreTakesOnlyAValidPlacementThatMeetsItsScreen) {
    struct Case {
        const char* name;
        nlohmann::json stored;
        bool taken;
    };
    // A rejected entry falls back to the default placement as a whole; no valid part of it is
    // used. The placement at x 3000 lies on the right screen, but it is stored for the left one
    // and so is refused.
    const std::vector<Case> cases{
        {"valid", {100, 200, 700, 36}, true},
        {"partly off its screen, onto the next", {1300, 200, 700, 36}, true},
        {"off its screen", {3000, 200, 700, 36}, false},
        {"three numbers", {100, 200, 700}, false},
        {"five numbers", {100, 200, 700, 36, 1}, false},
        {"a text inside", {100, "200", 700, 36}, false},
        {"a flag inside", {100, 200, true, 36}, false},
        {"zero width", {100, 200, 0, 36}, false},
        {"negative font", {100, 200, 700, -3}, false},
        {"not an array", {{"x", 1}}, false},
        {"a number", 12, false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        defaults->setString("overlay.lastScreen", "overlay.7");
        defaults->setJsonValue("overlay.7", cs.stored);
        OverlayController c;
        c.show();
        EXPECT_EQ(c.screenKey(), "overlay.7");
        if (cs.taken) {
            EXPECT_EQ(c.origin().x, cs.stored[0].get<double>());
            EXPECT_EQ(c.width(), 700);
            EXPECT_EQ(c.fontSize(), 36);
        } else {
            EXPECT_EQ(c.width(), 1000);
            EXPECT_EQ(c.fontSize(), 28);
            // 40 + 56 = 96, which shows that the stored y of 200 was not taken either.
            EXPECT_EQ(c.origin().y, kLeft.visibleFrame.minY() + 56);
        }
    }
}

// A placement that meets its screen but could not have been left there by a drag is brought back as a
// drag would have left it: its width limited as a resize limits it there, clamped as a move is.
TEST_F(OverlayTest, ARestoredPlacementIsFittedOntoTheScreens) {
    struct Case {
        const char* name;
        std::vector<ui::Screen> screens;
        nlohmann::json stored;
        double x, width, fontSize;
        bool atTop = false;  // else y stays 300
    };
    // The first row is cut to 1440 - 16 = 1424 points and its font shrinks with it, 40 × 1424 /
    // 1800 = 31.6, rounded to 32. To the right 120 points must stay on screen; to the left 124
    // must, so x -650 becomes 124 - 700 = -576.
    const std::vector<Case> cases{
        {"wider than the smaller screen", {kLeft}, {200, 300, 1800, 40}, 200, 1424, 32},
        {"past the right edge", {kLeft}, {1400, 300, 900, 28}, 1440 - 120, 900, 28},
        {"past the left edge", {kLeft}, {-650, 300, 700, 36}, 124 - 700, 700, 36},
        {"partly past the right edge, as a drag may leave it", {kLeft}, {700, 300, 900, 28}, 700, 900, 28},
        {"above the top", {kLeft}, {100, 880, 700, 36}, 100, 700, 36, true},
        {"across two screens", {kLeft, kRight}, {1000, 300, 900, 28}, 1000, 900, 28},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        backend->setScreens(cs.screens);
        defaults->setString("overlay.lastScreen", "overlay.7");
        defaults->setJsonValue("overlay.7", cs.stored);
        OverlayController c;
        c.show();
        EXPECT_EQ(c.origin().x, cs.x);
        EXPECT_EQ(c.width(), cs.width);
        EXPECT_EQ(c.fontSize(), cs.fontSize);
        const Rect bar = c.barFrame();
        // The upper limit is the top of the full frame, 900, less 4 points, and not the visible
        // frame's 875.
        EXPECT_EQ(bar.y, cs.atTop ? 900 - 4 - bar.height : 300);
        EXPECT_EQ(defaults->jsonValue("overlay.7"), cs.stored) << "kept as saved until the bar is placed again";
    }
}

TEST_F(OverlayTest, RestoreFallsBackWhenTheLastScreenIsGone) {
    defaults->setString("overlay.lastScreen", "overlay.42");
    defaults->setJsonValue("overlay.9", {1500, 300, 800, 30});
    backend->pointer = Point{2000, 500};
    OverlayController c;
    c.show();
    EXPECT_EQ(c.screenKey(), "overlay.9") << "the screen under the pointer";
    EXPECT_EQ(c.width(), 800);
    backend->pointer = Point{-50, -50};
    // Written again so that the second bar also starts from a screen that does not exist, whatever
    // the first one saved.
    defaults->setString("overlay.lastScreen", "overlay.42");
    OverlayController d;
    d.show();
    EXPECT_EQ(d.screenKey(), "overlay.7") << "else the main screen";
}

TEST_F(OverlayTest, SavedAndResetPlacementsPerScreen) {
    auto c = shown(false);
    // x 1600 is on the right screen, so the placement is stored under that screen's key and the
    // screen is remembered as the last one.
    c->place(1600, 400, 900, 32);
    EXPECT_EQ(defaults->jsonValue("overlay.9"), nlohmann::json({1600, 400, 900, 32}));
    EXPECT_EQ(defaults->string("overlay.lastScreen"), "overlay.9");
    EXPECT_EQ(c->currentFontSize(), 32);
    c->resetPosition();
    EXPECT_EQ(c->width(), 1000);
    EXPECT_EQ(c->origin().y, kRight.visibleFrame.minY() + 56);
    EXPECT_EQ(defaults->jsonValue("overlay.9"), nlohmann::json({c->origin().x, c->origin().y, 1000, 28}));
    c->hide();
    OverlayController next;
    // The pointer is still on the left screen, so finding the right one here proves that the
    // remembered screen comes before the pointer.
    next.show();
    EXPECT_EQ(next.origin().x, c->origin().x);
    EXPECT_EQ(next.screenKey(), "overlay.9");
}

// ---- Dragging ----

TEST_F(OverlayTest, MoveSnapsToTheCentreWithOneTickPerApproach) {
    auto c = shown(false);
    c->place(100, 300, 600, 28);
    // A bar that is not interactive ignores the mouse button, so no drag would begin without this.
    rest(*c);
    Point start = barMiddle(*c);
    c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDown, start));
    ASSERT_EQ(c->view.dragMode.peek(), std::optional<bool>(false));
    EXPECT_EQ(ui::Cursor::current(), ui::PointerStyle::closedHand);
    // 720 - 300 = 420 is the x at which a bar 600 wide is centred.
    const double centre = kLeft.visibleFrame.midX() - 300;
    // The bar would go to 380, 410, 415, 425, 450 and 430. It snaps on the way in, stays snapped
    // while close, is released at 450 and snaps again at 430, which makes two ticks. Staying near
    // the centre adds none.
    for (double x : {centre - 40, centre - 10, centre - 5, centre + 5, centre + 30, centre + 10}) {
        // A drag adds the pointer's way to the origin at its start, so going from x 100 to `x`
        // needs a pointer shift of `x - 100`.
        backend->pointer = Point{start.x + (x - 100), start.y};
        c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDragged, *backend->pointer));
    }
    EXPECT_EQ(c->alignmentHaptics(), 2);
    EXPECT_TRUE(c->snapped());
    EXPECT_TRUE(c->view.snapped.peek());
    EXPECT_EQ(c->origin().x, centre);
    c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseUp, *backend->pointer));
    EXPECT_FALSE(c->view.dragMode.peek());
    EXPECT_FALSE(c->view.snapped.peek());
    // The closed hand was pushed on a cursor stack at the start. Depth 0 shows that the end of the
    // drag took it off again.
    EXPECT_EQ(ui::Cursor::depth(), 0u);
    EXPECT_EQ(defaults->jsonValue("overlay.7"), nlohmann::json({centre, 300, 600, 28}));
}

TEST_F(OverlayTest, MovesAreClampedToTheUnionOfScreens) {
    struct Case {
        double dx, dy;
        double x, y;
    };
    auto c = shown(false);
    const double h = c->barFrame().height;
    // Union: x 0..3360, y 0..1180.
    const Case cases[] = {{5000, 0, 3360 - 120, 300}, {-5000, 0, 124 - 600, 300}, {0, 5000, 100, 1180 - h - 4},
                          {0, -5000, 100, 4}};
    for (const auto& cs : cases) {
        c->place(100, 300, 600, 28);
        // `beginDrag` gets no event and takes the start from the backend's pointer, so the pointer
        // has to be set before it.
        backend->pointer = Point{400, 320};
        c->beginDrag();
        backend->pointer = Point{400 + cs.dx, 320 + cs.dy};
        c->drag(false);
        EXPECT_EQ(c->origin().x, cs.x);
        EXPECT_EQ(c->origin().y, cs.y);
        c->endDrag();
    }
}

TEST_F(OverlayTest, ResizeScalesTheFontWithinLimitsAndKeepsTheTopEdge) {
    struct Case {
        double dx;
        double width, font;
    };
    auto c = shown(false);
    // The font follows the width: 28 × 1200 / 900 = 37.3 gives 37 and 28 × 1050 / 900 = 32.7 gives
    // 33. Dragging in by 500 would leave 400 points, which is raised to 420, with the font held at
    // 18. The widest bar is the screen less 16, 1424.
    const Case cases[] = {{300, 1200, 37}, {-500, 420, 18}, {5000, 1424, 44}, {150, 1050, 33}};
    for (const auto& cs : cases) {
        c->place(10, 300, 900, 28);
        const double top = c->barFrame().maxY();
        rest(*c);
        Point grip{c->origin().x + 900 - 5, c->origin().y + 5};
        backend->pointer = grip;
        c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDown, grip));
        ASSERT_EQ(c->view.dragMode.peek(), std::optional<bool>(true));
        // The 200 points downwards must have no effect, since a resize follows the horizontal way
        // only. The origin moves down as the bar grows, which is what holds the top edge.
        backend->pointer = Point{grip.x + cs.dx, grip.y - 200};
        c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDragged, *backend->pointer));
        EXPECT_EQ(c->width(), cs.width);
        EXPECT_EQ(c->fontSize(), cs.font);
        EXPECT_NEAR(c->barFrame().maxY(), top, 1e-9);
        EXPECT_FALSE(c->view.snapped.peek());
        c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseUp, *backend->pointer));
    }
}

TEST_F(OverlayTest, DoubleClickResetsAndSaves) {
    auto c = shown(false);
    c->place(100, 300, 600, 28);
    rest(*c);
    Point p = barMiddle(*c);
    c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDown, p));
    c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseUp, p));
    // The first press and release start and end an ordinary move. Only the press with a click
    // count of 2 resets the bar, and it must not leave a drag open.
    c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDown, p, 2));
    EXPECT_FALSE(c->view.dragMode.peek());
    EXPECT_EQ(c->width(), 1000);
    EXPECT_EQ(defaults->jsonValue("overlay.7"), nlohmann::json({c->origin().x, c->origin().y, 1000, 28}));
}

TEST_F(OverlayTest, MicButtonCallsItsHookAndStartsNoDrag) {
    auto c = shown(false);
    int mics = 0;
    c->onMic = [&] { ++mics; };
    rest(*c);
    Rect mic = c->view.micRect();
    Rect f = c->panel->frame();
    // `micRect` has its origin at the bottom left like the screen, so adding the panel's origin is
    // enough and nothing is flipped.
    Point p{f.x + mic.midX(), f.y + mic.midY()};
    c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDown, p));
    // The hook runs on the press itself; no release is sent.
    EXPECT_EQ(mics, 1);
    EXPECT_FALSE(c->view.dragMode.peek());
}

TEST_F(OverlayTest, PassiveBarTakesNoClicks) {
    auto c = shown(false);
    c->place(100, 300, 600, 28);
    // There is no `rest` before this press, so the bar is still passive.
    c->panel->sendEvent(event(*c, ui::Event::Type::leftMouseDown, barMiddle(*c)));
    EXPECT_FALSE(c->view.dragMode.peek());
}

// ---- Context menu ----

TEST_F(OverlayTest, MenuItemsFollowTheState) {
    struct Case {
        bool automatic, withMic, micOn;
        std::vector<std::string> titles;
        bool autoChecked;
    };
    const std::vector<Case> cases{
        {true, false, false, {"关闭字幕条", "---", "# 显示", "有人说话时", "始终显示", "---", "重设位置", "显示设置…"}, true},
        {false, true, false, {"关闭字幕条", "---", "# 显示", "有人说话时", "始终显示", "---", "打开麦克风", "重设位置", "显示设置…"}, false},
        {true, true, true, {"关闭字幕条", "---", "# 显示", "有人说话时", "始终显示", "---", "关闭麦克风", "重设位置", "显示设置…"}, true},
    };
    for (const auto& cs : cases) {
        auto c = shown(cs.automatic);
        // The microphone item is listed only if its hook is set, and its title names what a click
        // would do: switch on while off, switch off while on.
        if (cs.withMic) c->onMic = [] {};
        c->setMicOn(cs.micOn);
        // In the titles "---" stands for a separator and "# " marks a heading.
        ui::OpenMenu m{c->menuItems()};
        EXPECT_EQ(m.titles(), cs.titles);
        EXPECT_EQ(m.find("有人说话时")->checked, cs.autoChecked);
        EXPECT_EQ(m.find("始终显示")->checked, !cs.autoChecked);
    }
}

TEST_F(OverlayTest, MenuPausesThePollAndEndsHoverWhenTheBarMovedAway) {
    defaults->remove("overlay.hintShown");
    auto c = shown(false);
    c->place(100, 300, 600, 28);
    std::vector<bool> autos;
    c->onSetAuto = [&](bool on) { autos.push_back(on); };
    rest(*c);
    // About two seconds after the bar was shown, so the hint has not reached its 8 seconds and its
    // later absence must come from the menu.
    ASSERT_TRUE(c->view.hint.peek());
    c->panel->sendEvent(event(*c, ui::Event::Type::rightMouseDown, barMiddle(*c)));
    ASSERT_TRUE(c->panel->host().openMenu());
    EXPECT_TRUE(c->menuOpen());
    EXPECT_FALSE(c->view.hint.peek()) << "the menu removes the hint";
    backend->pointer = Point{5, 5};
    // Without the menu the first poll after the pointer left would have ended the hover state.
    advance(1s);
    EXPECT_TRUE(c->view.hover.peek()) << "the poll pauses while the menu is up";
    // Chosen with the pointer back on the bar: the bar stays interactive.
    backend->pointer = barMiddle(*c);
    c->panel->host().chooseMenuItem("始终显示");
    runUntilIdle();
    EXPECT_EQ(autos, std::vector<bool>{false});
    EXPECT_FALSE(c->menuOpen());
    EXPECT_TRUE(c->view.hover.peek());
    // "重设位置" moves the bar from under the pointer, which ends the interactive state.
    c->panel->sendEvent(event(*c, ui::Event::Type::rightMouseDown, barMiddle(*c)));
    // The reset bar is 1000 wide from x 220, so the pointer at x 400 is still within it sideways.
    // It is the drop from y 300 to 96 that leaves the pointer above the bar.
    c->panel->host().chooseMenuItem("重设位置");
    runUntilIdle();
    EXPECT_EQ(c->width(), 1000);
    EXPECT_EQ(defaults->jsonValue("overlay.7"), nlohmann::json({c->origin().x, c->origin().y, 1000, 28}));
    EXPECT_FALSE(c->view.hover.peek());
    EXPECT_TRUE(c->panel->options().ignoresMouseEvents);
}

TEST_F(OverlayTest, MenuDismissedOutsideTheBarLeavesTheInteractiveState) {
    auto c = shown(false);
    rest(*c);
    c->panel->sendEvent(event(*c, ui::Event::Type::rightMouseDown, barMiddle(*c)));
    backend->pointer = Point{5, 5};
    // Closing without a choice has to check the pointer as well, or the bar would stay interactive
    // with nobody on it.
    c->panel->host().dismissMenu();
    runUntilIdle();
    EXPECT_FALSE(c->menuOpen());
    EXPECT_FALSE(c->view.hover.peek());
}

TEST_F(OverlayTest, MenuHandlersDoNothingOnceTheBarIsGone) {
    int closes = 0;
    std::vector<ui::MenuItem> items;
    {
        auto c = shown(false);
        c->onClose = [&] { ++closes; };
        // The items are a copy that outlives the controller, which is destroyed at the end of this
        // block. Their handlers must notice that and not touch it.
        items = c->menuItems();
        ui::OpenMenu{items}.choose("关闭字幕条");
        EXPECT_EQ(closes, 1);
    }
    ui::OpenMenu{items}.choose("关闭字幕条");
    ui::OpenMenu{items}.choose("重设位置");
    EXPECT_EQ(closes, 1);
}

// ---- State line ----

TEST_F(OverlayTest, StateDescriptionInCNumbersWhateverTheLocale) {
    const char* previousLocale = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later `setlocale` call may overwrite the string that the query returned.
    std::string saved = previousLocale ? previousLocale : "C";
    // German numbers use a decimal comma, which would turn the alpha into "1,00" if the text were
    // formatted by the locale. Where that locale is not installed the call changes nothing.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    auto c = shown(false);
    c->place(100.4, 300.6, 600.2, 28);
    backend->pointer = Point{12.9, -3.5};
    advance(100ms);
    const Rect b = c->barFrame();
    // The frame is rounded outwards: 300.6 goes down to 300 and the top edge goes up. Sideways,
    // 100.4 to 700.6 becomes 100 to 701, hence the width 601. The pointer is cut towards zero
    // instead, so -3.5 reads -3.
    const int h = int(std::ceil(b.maxY()) - 300);
    EXPECT_EQ(c->stateDescription(), "shown=true expanded=true manualHidden=false dimmed=false editing=false peek=false "
                                     "alpha=1.00 clickThrough=true mouse=12,-3 bar=(100, 300, 601, " +
                                         std::to_string(h) + ")");
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace ondrel
