/*
 * Draws the panes shown while there are no notes to read yet, and the strip that counts down to an
 * automatic meeting end. The listening and generating panes are sketches of the later layout,
 * built from the same small helpers, and the number of lines heard is the only input that changes
 * them. The strip is different: it holds on to the coordinator, asks it for its texts every second
 * and sends the two answers back to it.
 */
#include "app/notesviews/notes_placeholders.h"

#include "app/coordinator/app_model.h"
#include "app/live/flow_layout.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "platform/text/localization.h"
#include "platform/ui/font.h"
#include "platform/ui/host.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using namespace platform::ui::names;

namespace {

// Takes a localization key, not a translated text. The placeholder colour marks the heading as
// part of the sketch.
View sketchTitle(const char* text) {
    return ui::Text(localized(text)).font(Font::system(15, FontWeight::bold)).foregroundColor(Palette::placeholder);
}

// The first bar is given one height and the others another, so it reads as a title above its
// lines: three fractions with 11 and 8 give heights 11, 8 and 8.
View bars(double spacing, const std::vector<double>& fractions, double first, double rest) {
    std::vector<View> out;
    for (size_t i = 0; i < fractions.size(); ++i) out.push_back(SkeletonBar{fractions[i], i == 0 ? first : rest, false});
    return ui::VStack(ui::HorizontalAlignment::leading, spacing, std::move(out));
}

// The cast matches %lld in the format, which needs a long long. Callers check that the count is at
// least 1.
View heardCount(int heard) {
    return ui::Text(localized("已听到 %lld 句", (long long)heard)).font(Font::system(12)).foregroundColor(Palette::tertiary);
}

}  // namespace

// The time is plain text and is never parsed, which lets the second slot pass "--:--" for a topic
// whose start is not known.
View NotesListeningView::topicSlot(const std::string& time, const std::vector<double>& lines) {
    return ui::HStack(ui::VerticalAlignment::top, 12.0,
                      {ui::Text(time).font(Font::system(12).monospacedDigit()).foregroundColor(Palette::placeholder),
                       bars(8, lines, 11, 8)})
        .padding(14)
        .overlay(ui::RoundedRectangle(12).strokeBorder(Palette::line, ui::StrokeStyle{.width = 1.5, .dash = {5, 4}}));
}

View NotesListeningView::body() const {
    std::vector<View> strip{View(SoundBars{22}),
                            ui::Text(localized("有人开口后，约半分钟出第一版")).font(Font::system(13)).foregroundColor(Palette::ink),
                            ui::Spacer(0.0)};
    // The spacer before it pushes the count to the right end, and fixedSize() keeps it at its own
    // width when the sentence on the left needs the room.
    if (heard >= 1) strip.push_back(heardCount(heard).fixedSize());
    // The lead-in goes into the same list as the chips so that it wraps with them; its vertical
    // padding of 4 equals theirs, which keeps the text level.
    std::vector<View> chips{ui::Text(localized("会整理出")).font(Font::system(12)).foregroundColor(Palette::tertiary).padding(ui::EdgeInsets{4, 0, 4, 0})};
    // fixedSize() comes before the padding and the capsule, so a label stays on one line and a
    // narrow pane moves the whole chip to the next line.
    for (const char* kind : {"结论", "待办", "人名和术语", "鱼骨图"})
        chips.push_back(ui::Text(localized(kind))
                            .font(Font::system(12))
                            .foregroundColor(Palette::secondary)
                            .fixedSize()
                            .padding(ui::EdgeInsets{4, 10, 4, 10})
                            .background(ui::Capsule().fill(Palette::fill)));
    return ui::VStack(
        ui::HorizontalAlignment::leading, 22.0,
        {ui::HStack(ui::VerticalAlignment::center, 12.0, std::move(strip))
             .padding(ui::EdgeInsets{12, 14, 12, 14})
             .background(ui::RoundedRectangle(12).fill(Palette::accentPale.opacity(0.7))),
         ui::VStack(ui::HorizontalAlignment::leading, 10.0,
                    {sketchTitle("总结"), View(SkeletonBar{0.94, 10, false}), View(SkeletonBar{0.8, 10, false}), View(SkeletonBar{0.56, 10, false})}),
         ui::VStack(ui::HorizontalAlignment::leading, 12.0,
                    {sketchTitle("议题"), topicSlot("00:00", {0.52, 0.88, 0.7}), topicSlot("--:--", {0.4, 0.76}).opacity(0.6)}),
         FlowLayout::view(6, std::move(chips)).padding(ui::Edges::top, 4)});
}

// The frame of 36 points stands where a topic's time would be, and the bar of fraction 1 fills it.
View NotesGeneratingView::topicRow(const std::vector<double>& lines) {
    return ui::HStack(ui::VerticalAlignment::top, 12.0,
                      {View(SkeletonBar{1, 12, false}).frame(36.0, std::nullopt), bars(9, lines, 14, 10)});
}

View NotesGeneratingView::body() const {
    std::vector<View> header{View(Spinner{16, Palette::accentPale}),
                             ui::HStack(ui::VerticalAlignment::center, 0.0, {ui::Text(localized("正在生成纪要")), View(AnimatedDots{})})
                                 .font(Font::system(15, FontWeight::bold)),
                             ui::Spacer()};
    // The count is optional here, so it is tested before it is read; an absent count, 0 and a
    // negative one all leave the header without it.
    if (heard && *heard >= 1) header.push_back(heardCount(*heard));
    return ui::VStack(
        ui::HorizontalAlignment::leading, 18.0,
        {ui::HStack(ui::VerticalAlignment::center, 10.0, std::move(header)),
         ui::VStack(ui::HorizontalAlignment::leading, 10.0,
                    {sketchTitle("总结"), View(SkeletonBar{1.0, 12, false}), View(SkeletonBar{0.92, 12, false}), View(SkeletonBar{0.64, 12, false})})
             .padding(18)
             .background(ui::RoundedRectangle(18).fill(Palette::raised)),
         ui::VStack(ui::HorizontalAlignment::leading, 14.0,
                    {sketchTitle("议题"), topicRow({0.55, 0.88, 0.72}), topicRow({0.42, 0.8}).opacity(0.6)})});
}

// Everything but the seconds is settled when the strip is made. Reaching zero does nothing in
// here: the strip only shows the countdown, and it calls stop() only when the button is pressed.
View MeetingEndingStrip::body() const {
    // `now` starts when the strip is made and moves on each second on the run loop's clock; the timeline
    // keeps ticking while a menu is open or the user scrolls.
    AppModel* m = &model;
    // The closure runs again long after body() has returned, so the pending end and the size are
    // copied. The coordinator is held by pointer and must outlive the strip.
    const auto p = pending;
    const bool small = compact;
    // The title depends on the pending end alone, while the detail also gets `now`. With a
    // deadline three seconds ahead it counts 3, 2, 1, 0 and then stays at 0.
    return ui::TimelineView(ui::TimelineSchedule::periodic(ui::Host::currentDate(), 1), [m, p, small](ui::Date now) {
        return ui::VStack(ui::HorizontalAlignment::leading, small ? 8.0 : 10.0,
                          {ui::VStack(ui::HorizontalAlignment::leading, 3.0,
                                      {ui::Text(m->endingTitle(p)).font(Font::system(small ? 13 : 14, FontWeight::bold)).lineLimit(2),
                                       ui::Text(m->endingDetail(p, now))
                                           .font(Font::system(12).monospacedDigit())
                                           .foregroundColor(Palette::secondary)
                                           .lineLimit(2)}),
                           ui::HStack(ui::VerticalAlignment::center, 8.0,
                                      {View(SoftButton{localized("继续记录"), true, false, [m] { m->keepRecording(); }}),
                                       View(SoftButton{localized("现在结束"), false, false, [m] { m->stop(std::nullopt); }})})})
            .padding(small ? 12.0 : 14.0)
            .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
            .background(ui::RoundedRectangle(12).fill(Palette::accentPale));
    });
}

}  // namespace ondrel
