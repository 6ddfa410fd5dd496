/*
 * Builds the card of one topic and the notice that the notes lag behind the transcript. The card
 * stacks a header with title, tag and tappable time range, then the summary, the points and a
 * fishbone diagram if there is one. Whether the topic is the current one decides the tag, the
 * wording of the range and the tinted background. Taps in both views go through the same kind of
 * jump callback, which receives seconds and may be empty.
 */
#include "app/live/flow_layout.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/notesviews/notes_views.h"
#include "app/records/transcript_export.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/font.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using namespace platform::ui::names;

std::string TopicView::range() const {
    const std::string start = TranscriptExport::clock(topic.start);
    // The end must lie more than one second after the start, or the range would look empty. From
    // 190, an end of 465 gives 03:10–07:45, while 191 fails the test and falls through to the open
    // form for a current topic or the bare start for another.
    if (end && *end > topic.start + 1) return start + "\u2013" + TranscriptExport::clock(*end);
    if (current) return localized("%@ 起", start);
    return start;
}

View TopicView::body() const {
    std::vector<View> header{ui::Text(topic.title).font(Font::system(15, FontWeight::bold)).fixedSize(false, true)};
    // Current wins over fresh, so a topic that is both carries one tag.
    if (current)
        header.push_back(Tag{localized("正在讲"), true});
    else if (fresh.count(topic.title))
        header.push_back(Tag{localized("新"), true});
    header.push_back(ui::Spacer(8.0));
    // The callback and the start are copied into the button's closure, which runs at a later tap
    // and must not depend on this view still existing.
    auto jump = onJump;
    const double start = topic.start;
    header.push_back(ui::buttonStyle(ui::Button(ui::Text(range())
                                                    .font(Font::system(12, current ? FontWeight::semibold : FontWeight::regular).monospacedDigit())
                                                    .foregroundColor(current ? Palette::accentInk : Palette::tertiary)
                                                    .fixedSize(),
                                                [jump, start] {
                                                    // Without a callback the button stays in place and a
                                                    // tap does nothing.
                                                    if (jump) jump(start);
                                                }),
                                     ui::ButtonStyles::plain())
                         .help(localized("看原话")));

    std::vector<View> content{ui::HStack(ui::VerticalAlignment::firstTextBaseline, 8.0, std::move(header))};
    if (!topic.summary.empty())
        content.push_back(ui::Text(topic.summary)
                              .font(Font::system(13))
                              .foregroundColor(Palette::secondary)
                              .lineSpacing(2)
                              .fixedSize(false, true));
    for (size_t i = 0; i < topic.points.size(); ++i) {
        const std::string& point = topic.points[i];
        const bool isNew = fresh.count(point) > 0;
        std::vector<View> marker;
        // The times may be missing, shorter than the points, or hold an empty entry. The checks
        // must run in this order, since each makes the next access valid; a point that fails one
        // is shown without a link.
        if (topic.pointTimes && i < topic.pointTimes->size() && (*topic.pointTimes)[i]) {
            const double t = *(*topic.pointTimes)[i];
            marker.push_back(TimeLink{TranscriptExport::clock(t), t, onJump});
        }
        if (isNew) marker.push_back(Tag{localized("新"), true});
        std::vector<View> block;
        if (!marker.empty()) block.push_back(ui::HStack(ui::VerticalAlignment::center, 6.0, std::move(marker)));
        block.push_back(ui::Text(point)
                            .font(Font::system(14))
                            .lineSpacing(2)
                            .textSelection()
                            .fixedSize(false, true)
                            .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()}));
        // The id is the point's index, not its text, so two equal or empty points still have
        // different ids. The same flag that adds the tag also turns on the fade.
        content.push_back(fadeIn(ui::VStack(ui::HorizontalAlignment::leading, 3.0, std::move(block)), isNew).id(std::to_string(i)));
    }
    if (topic.fishbone) content.push_back(View(FishboneView{*topic.fishbone, onJump}).padding(ui::Edges::top, 4));
    // A topic that is not current gets zero padding and a clear fill instead of a different
    // structure, so becoming current changes values and not the shape of the tree.
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0, std::move(content))
        .padding(current ? 12.0 : 0.0)
        .background(ui::RoundedRectangle(14).fill(current ? Palette::accentWash : Color::clear()));
}

View NotesBehindRow::body() const {
    View label = ui::VStack(ui::HorizontalAlignment::leading, 3.0,
                            {ui::HStack(ui::VerticalAlignment::center, 8.0,
                                        {View(LiveDot{}),
                                         ui::Text(localized("%@ 之后的 %lld 句还在整理", TranscriptExport::clock(after), (long long)lines))
                                             .font(Font::system(13, FontWeight::semibold))
                                             .fixedSize(false, true)}),
                             ui::Text(localized("先看原话 →")).font(Font::system(12))})
                     .foregroundColor(Palette::accentInk)
                     .padding(ui::EdgeInsets{11, 14, 11, 14})
                     .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                     .overlay(ui::RoundedRectangle(12).strokeBorder(Palette::accent.opacity(0.45), ui::StrokeStyle{.width = 1, .dash = {4, 3}}))
                     .contentShape(ui::RoundedRectangle(12));
    // Copied for the same reason as in the topic card: the tap comes after this call has returned.
    auto jump = onJump;
    const double at = after;
    return ui::buttonStyle(ui::Button(label,
                                      [jump, at] {
                                          if (jump) jump(at);
                                      }),
                           ui::ButtonStyles::plain());
}

}  // namespace ondrel
