/*
 * Builds two views of a live transcript: the row for the sentence being heard, and the pane shown
 * before the first line. The row sits in a timeline that runs its closure every second, working
 * out the clock from the start time and reading the running text from the coordinator. The waiting
 * pane has no timeline of its own; it is made from the start time and the identifying flag alone.
 */
#include "app/notesviews/live_partial_row.h"

#include <algorithm>

#include "app/coordinator/app_model.h"
#include "app/live/flow_layout.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/records/transcript_export.h"
#include "platform/text/date_format.h"
#include "platform/text/locale_info.h"
#include "platform/text/localization.h"
#include "platform/ui/host.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using namespace platform::ui::names;

// The closure outlives this call, so it takes a pointer to the model and a copy of the start time
// instead of `this`. The model must therefore live as long as the view does.
View LivePartialRow::body() const {
    AppModel* m = &model;
    auto started = startedAt;
    return ui::TimelineView(ui::TimelineSchedule::periodic(ui::Host::currentDate(), 1), [m, started](ui::Date now) {
        std::string clock;
        // The clock column has a fixed width so the sentence beside it does not shift as digits
        // change. It stays at 40 even without a start time, when the clock is an empty string.
        double width = 40;
        if (started) {
            // A start time later than `now` would give a negative time, so it is held at zero: a
            // start 30 seconds ahead shows "00:00".
            double elapsed = std::max(0.0, std::chrono::duration<double>(now - *started).count());
            clock = TranscriptExport::clock(elapsed);
            // The hour adds a field to the clock: 3599 seconds is "59:59" in 40 points, 3600 is
            // "1:00:00" and needs 56.
            if (elapsed >= 3600) width = 56;
        }
        // liveSource is read inside the closure, so each run picks up the current text. The dots
        // are aligned to the last baseline to follow the end of a sentence that wraps.
        return ui::HStack(
                   ui::VerticalAlignment::top, 12.0,
                   {ui::Text(clock)
                        .font(Font::system(12).monospacedDigit())
                        .foregroundColor(Palette::accentInk)
                        .frame(width, std::nullopt, ui::Alignment::leading())
                        .padding(ui::Edges::top, 2),
                    ui::VStack(ui::HorizontalAlignment::leading, 4.0,
                               {ui::HStack(ui::VerticalAlignment::lastTextBaseline, 0.0,
                                           {ui::Text(m->liveSource.get()).lineSpacing(2), View(AnimatedDots{})})
                                    .font(Font::system(14))
                                    .foregroundColor(Palette::secondary),
                                ui::Text(localized("正在说")).font(Font::system(11)).foregroundColor(Palette::tertiary)}),
                    ui::Spacer(0.0)})
            .padding(ui::EdgeInsets{9, 12, 9, 12});
    });
}

// The start line is put together piece by piece because the time is optional; without it the line
// begins with the rule.
View TranscriptWaitingView::body() const {
    std::vector<View> start;
    if (startedAt)
        start.push_back(ui::Text(platform::text::formatDatePattern(*startedAt, "HH:mm", platform::text::systemLocale()))
                            .monospacedDigit());
    // Only the height is set, which leaves the rule free to stretch between the time and the words
    // after it.
    start.push_back(View(ui::Rectangle().fill(kSettingsHairline)).frame(std::nullopt, 1.0));
    start.push_back(ui::Text(localized("从这里开始听")));
    auto skeleton = [](double a, double b) {
        return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                          {View(SkeletonBar{a, 9, false}), View(SkeletonBar{b, 11, false})})
            .padding(14);
    };
    // The text is passed as a localization key and looked up in here, so callers hand over the raw
    // literal.
    auto legend = [](const char* text, ui::Color c) {
        return ui::HStack(ui::VerticalAlignment::center, 6.0,
                          {View(ui::Capsule().fill(c)).frame(14.0, 4.0), ui::Text(localized(text))});
    };
    // The identifying flag changes only the sentence in this card; the rest of the pane is the
    // same in both states.
    View now = ui::VStack(ui::HorizontalAlignment::leading, 6.0,
                          {ui::Text(localized("此刻")).font(Font::system(11, FontWeight::bold)).foregroundColor(Palette::accentInk),
                           ui::HStack(ui::VerticalAlignment::center, 3.0,
                                      {ui::Text(localized(identifying ? "正在识别语言…" : "等有人开口"))
                                           .font(Font::system(15))
                                           .foregroundColor(Palette::tertiary),
                                       View(BlinkingCaret{})})})
                   .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                   .padding(ui::EdgeInsets{14, 16, 14, 16})
                   .background(ui::RoundedRectangle(14).fill(Palette::raised));
    return ui::VStack(
               ui::HorizontalAlignment::leading, 0.0,
               {ui::HStack(ui::VerticalAlignment::center, 10.0, std::move(start))
                    .font(Font::system(12))
                    .foregroundColor(Palette::tertiary)
                    .padding(ui::Edges::bottom, 14),
                View(FramedList{{skeleton(0.7, 0.88), ui::Divider(), skeleton(0.54, 0.66).opacity(0.55)}}),
                ui::HStack(ui::VerticalAlignment::center, 16.0,
                           {legend("原话", Palette::placeholder.opacity(0.6)), legend("译文", Palette::ink)})
                    .font(Font::system(12))
                    .foregroundColor(Palette::tertiary)
                    .padding(ui::EdgeInsets{10, 2, 0, 0}),
                now.padding(ui::Edges::top, 28)})
        .padding(ui::Edges::top, 8);
}

}  // namespace ondrel
