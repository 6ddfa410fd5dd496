// The views that read the coordinator: the live partial row and the meeting-ending strip, with a real
// coordinator on the simulated audio system; the placeholders beside them.
#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/palette.h"
#include "app/notesviews/live_partial_row.h"
#include "app/notesviews/notes_placeholders.h"
#include "platform/text/date_format.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Host;
using ui::Query;
using ui::View;

// Adds nothing of its own: it gives these tests a suite name while make(), clock() and advance()
// come from the coordinator's fixture.
class LiveViewsTest : public coordinator_test::AppModelTest {};

// First checks the clock text and column width for fixed start times, then keeps one host alive to
// see the row change by itself, and last leaves the start time out.
TEST_F(LiveViewsTest, PartialRowClockFollowsTheSecondsAndWidensAtAnHour) {
    auto& m = make();
    m.liveSource.set("we should ship");
    struct Case {
        double startedAgo;  // seconds before now; negative: in the future
        std::string clock;
        double width;
    };
    // 3599 and 3600 sit on either side of the hour, where the width goes from 40 to 56. The start
    // 30 seconds in the future must show zero, not a negative time.
    for (const auto& c : std::vector<Case>{{3599, "59:59", 40}, {3600, "1:00:00", 56}, {-30, "00:00", 40}, {12, "00:12", 40}}) {
        SCOPED_TRACE(c.clock);
        auto started = clock().date() - std::chrono::microseconds(int64_t(c.startedAgo * 1e6));
        Host host(View(LivePartialRow{m, started}), {400, 80});
        host.render();
        auto clockText = host.get(Query::text(c.clock));
        // The width is set on the frame wrapped round the text, not on the text itself, hence the
        // parent.
        EXPECT_EQ(clockText.parent()->frame().width, c.width);
        EXPECT_EQ(*clockText.foreground(), Palette::accentInk);
    }
    auto started = clock().date();
    Host host(View(LivePartialRow{m, started}), {400, 80});
    host.render();
    EXPECT_TRUE(host.find(Query::text("00:00")));
    // The host is not rebuilt here, so "00:01" can come only from the row's own timeline.
    advance(std::chrono::seconds(1));
    host.render();
    EXPECT_TRUE(host.find(Query::text("00:01")));
    EXPECT_TRUE(host.find(Query::text("we should ship")));
    // No time passes between this change and the render, which shows that new source text does not
    // have to wait for the next second.
    m.liveSource.set("we should ship it");
    host.render();
    EXPECT_TRUE(host.find(Query::text("we should ship it")));
    EXPECT_TRUE(host.find(Query::text("正在说")));
    Host none(View(LivePartialRow{m, std::nullopt}), {400, 80});
    none.render();
    // An empty clock must still hold its column, or the sentence would move to the left.
    EXPECT_EQ(none.get(Query::text("")).parent()->frame().width, 40);
}

// The deadline is three seconds ahead. The loop looks before it advances, so it reads 3, 2, 1 and
// 0, then two more rounds after the deadline that must stay at 0.
TEST_F(LiveViewsTest, EndingStripCountsDownEachSecondAndHoldsAtZero) {
    auto& m = make();
    MeetingEndWatch::Pending pending{MeetingEndWatch::Reason::appLeft("Zoom"), clock().date() + std::chrono::seconds(3)};
    Host host(View(MeetingEndingStrip{m, pending, false}), {400, 140});
    host.render();
    EXPECT_TRUE(host.find(Query::text("Zoom 已挂断")));
    for (int left : {3, 2, 1, 0, 0, 0}) {
        EXPECT_TRUE(host.find(Query::text(std::to_string(left) + " 秒后结束会议"))) << left;
        advance(std::chrono::seconds(1));
        host.render();
    }
    auto title = host.get(Query::text("Zoom 已挂断"));
    EXPECT_EQ(title.font()->size, 14);
    // A deadline already nine seconds past also reads 0. This strip is compact, so its title is 13
    // points where the one above has 14.
    Host past(View(MeetingEndingStrip{m, {MeetingEndWatch::Reason::silence(), clock().date() - std::chrono::seconds(9)}, true}), {400, 140});
    past.render();
    EXPECT_TRUE(past.find(Query::text("0 秒后结束会议")));
    EXPECT_EQ(past.get(Query::containing("没人说话")).font()->size, 13);
}

// Both buttons are tapped on the same strip, so the coordinator gets keepRecording() first and
// stop() after it.
TEST_F(LiveViewsTest, EndingStripButtonsAnswerTheCoordinator) {
    auto& m = make();
    MeetingEndWatch::Pending pending{MeetingEndWatch::Reason::silence(), clock().date() + std::chrono::seconds(30)};
    Host host(View(MeetingEndingStrip{m, pending, false}), {400, 140});
    ASSERT_TRUE(host.get(Query::text("继续记录")).tap());
    ASSERT_TRUE(host.get(Query::text("现在结束")).tap());
    EXPECT_FALSE(m.ending.peek());
}

TEST_F(LiveViewsTest, PlaceholdersCountTheLinesHeard) {
    struct Case {
        std::optional<int> heard;
        bool listening;
        std::optional<std::string> count;
    };
    // The count appears from one line upwards. Zero, a negative number and no number at all must
    // each leave it out, in both placeholders.
    const std::vector<Case> cases = {{0, true, std::nullopt},  {-2, true, std::nullopt}, {1, true, "已听到 1 句"},
                                     {std::nullopt, false, std::nullopt}, {0, false, std::nullopt}, {12, false, "已听到 12 句"}};
    for (const auto& c : cases) {
        // Only the generating view takes an optional; the listening view holds a plain int, so a
        // missing count becomes 0 there.
        View v = c.listening ? View(NotesListeningView{c.heard.value_or(0)}) : View(NotesGeneratingView{c.heard});
        Host host(v, {500, 600});
        host.render();
        auto found = host.find(Query::containing("已听到"));
        EXPECT_EQ(found ? std::optional<std::string>(found->text()) : std::nullopt, c.count);
        if (found) {
            // The pane is 500 wide and a spacer comes before the count, so its left edge must lie
            // well past the middle.
            EXPECT_GT(found->frame().x, 300) << "at the right end";
        }
    }
}

// At 600 points the lead-in and the last chip share a line; at 160 the last chip must be lower.
// The line count of 1 shows that whole chips move and their labels do not break.
TEST_F(LiveViewsTest, ListeningChipsWrapOnANarrowPane) {
    Host wide(View(NotesListeningView{0}), {600, 600});
    Host narrow(View(NotesListeningView{0}), {160, 800});
    wide.render();
    narrow.render();
    EXPECT_EQ(wide.get(Query::text("会整理出")).frame().y, wide.get(Query::text("鱼骨图")).frame().y);
    EXPECT_GT(narrow.get(Query::text("鱼骨图")).frame().y, narrow.get(Query::text("会整理出")).frame().y);
    EXPECT_EQ(narrow.get(Query::text("人名和术语")).lineCount(), 1);
    // The second topic slot of the sketch is faded, the first is not.
    EXPECT_DOUBLE_EQ(narrow.get(Query::text("--:--")).opacity(), 0.6);
    EXPECT_DOUBLE_EQ(narrow.get(Query::text("00:00")).opacity(), 1);
}

TEST_F(LiveViewsTest, WaitingViewTellsWhatItWaitsFor) {
    // The view formats the start as a local time, so the zone is pinned for the test and given
    // back with nullopt at the end.
    platform::text::setTimeZoneForTesting(std::string("UTC"));
    for (bool identifying : {true, false}) {
        Host host(View(TranscriptWaitingView{clock().date(), identifying}), {400, 400});
        host.render();
        EXPECT_TRUE(host.find(Query::text(identifying ? "正在识别语言…" : "等有人开口")));
        EXPECT_TRUE(host.find(Query::text("从这里开始听")));
        EXPECT_TRUE(host.find(Query::text("原话")));
    }
    Host none(View(TranscriptWaitingView{std::nullopt, false}), {400, 400});
    none.render();
    // The parent of the start text is the whole start line, so its first child tells what the line
    // begins with when there is no time.
    auto start = none.get(Query::text("从这里开始听")).parent()->children();
    EXPECT_TRUE(start.front().find(Query::role("shape"))) << "the start line begins with the rule";
    EXPECT_FALSE(start.front().find(Query::role("text")));
    platform::text::setTimeZoneForTesting(std::nullopt);
}

}  // namespace
}  // namespace ondrel
