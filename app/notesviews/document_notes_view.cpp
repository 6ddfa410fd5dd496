#include <algorithm>
#include <cstdio>

#include "app/live/flow_layout.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/notesviews/notes_views.h"
#include "app/records/transcript_export.h"
#include "platform/text/localization.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"
#include "platform/ui/controls.h"
#include "platform/ui/font.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
namespace text = platform::text;
using text::localized;
using namespace platform::ui::names;

// Walks the matches from left to right, with `at` marking the end of the text already emitted.
// Joined together, the runs give back the input exactly, so marking never changes the wording.
std::vector<ui::TextRun> Highlight::facts(const std::string& s) {
    // Static, so the pattern is compiled once, on the first call, and reused for every later
    // string.
    static const text::Regex pattern = *text::Regex::make(
        "(\\d+\\s*月\\s*\\d+\\s*[日号])|((下|本|这|上)?(周|星期|礼拜)[一二三四五六日天](早上|上午|中午|下午|晚上)?)|"
        "(\\d[\\d,.]*\\s*(万|千|百|亿)?\\s*(元|块|美元|岁|人|个|次|天|周|个月|月|年|小时|分钟|点|号|%|％|k|K)?)|"
        "((今天|明天|后天|昨天|月底|月初|年底)(早上|上午|中午|下午|晚上)?)");
    std::vector<ui::TextRun> runs;
    size_t at = 0;
    for (const auto& m : pattern.allMatches(s)) {
        const auto piece = text::Regex::slice(s, m.range);
        // A lone digit such as "5" is not worth a mark, while "5人" is. `at` stays put when a match
        // is skipped, so its text goes into the next plain run.
        if (text::graphemeCount(piece) < 2) continue;
        if (m.range.begin > at) runs.push_back(ui::TextRun{s.substr(at, m.range.begin - at)});
        ui::TextRun mark{std::string(piece)};
        mark.background = Palette::mark;
        mark.weight = FontWeight::semibold;
        // The run carries its own size, equal to the one conclusion() sets for the whole text.
        // Change both together, or marked words will stand out in size.
        mark.size = 15;
        runs.push_back(std::move(mark));
        at = m.range.end;
    }
    // Emits the rest after the last match. An empty input still gives one empty run, so callers
    // never receive an empty list.
    if (at < s.size() || runs.empty()) runs.push_back(ui::TextRun{s.substr(at)});
    return runs;
}

namespace {

// The owner becomes part of the string itself, so it is also searched for facts when the item is
// highlighted.
std::string withOwner(const NoteItem& item) {
    return item.owner ? item.text + "（" + *item.owner + "）" : item.text;
}

// Turns a zero-based index into a number of at least two digits: 0 gives "01" and 99 gives "100".
// The buffer has space for any int.
std::string topicNumber(int index) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", index + 1);
    return buf;
}

// Only the height is fixed; the width is left open for the layout to decide.
View rule() { return View(ui::Rectangle().fill(kSettingsHairline)).frame(std::nullopt, 1.0); }

}  // namespace

View DocumentTopicRow::body() const {
    // `open` is the starting value of the row's own state. After that, taps on the header and the
    // change to current set it.
    auto isOpen = ui::useState(open);
    // Read once, so the chevron and the rows below agree within the same pass.
    const bool shown = *isOpen;
    std::vector<View> label{ui::Text(topicNumber(index))
                                .font(Font::system(12, FontWeight::semibold).monospacedDigit())
                                .foregroundColor(Palette::link)
                                .frame(28.0, std::nullopt, ui::Alignment::leading()),
                            ui::Text(topic.title)
                                .font(Font::system(15, FontWeight::semibold))
                                .foregroundColor(Palette::ink)
                                .multilineTextAlignment(ui::TextAlignment::leading)};
    // A topic carries at most one tag, and being current takes precedence over being new.
    if (current)
        label.push_back(Tag{localized("正在讲"), true});
    else if (fresh.count(topic.title))
        label.push_back(Tag{localized("新"), true});
    label.push_back(ui::Spacer(8.0));
    // The number, title and tags form the button, and the content shape makes the gap left by the
    // spacer respond as well. The setter flips the value read at the time of the tap, not the one
    // captured when the row was drawn.
    View toggle = ui::buttonStyle(ui::Button(ui::HStack(ui::VerticalAlignment::firstTextBaseline, 8.0, std::move(label))
                                                 .contentShape(ui::Rectangle()),
                                             [isOpen] { ui::withAnimation(ui::Animation::easeOut(0.2), [&] { isOpen.set(!isOpen.get()); }); }),
                                  ui::ButtonStyles::plain());
    // The time link stands beside the toggle rather than inside it, so pressing the time jumps
    // without opening or closing the row.
    View header = ui::HStack(ui::VerticalAlignment::firstTextBaseline, 8.0,
                             {toggle, View(TimeLink{TranscriptExport::clock(topic.start), topic.start, onJump}),
                              ui::SystemImage("chevron.right")
                                  .font(Font::system(10, FontWeight::semibold))
                                  .foregroundColor(Palette::secondary)
                                  .rotationEffect(shown ? 90 : 0)
                                  .animation(ui::Animation::easeOut(0.2), shown)})
                      .padding(ui::EdgeInsets{15, 0, 15, 0});
    std::vector<View> rows{header};
    // The contents are built only while the row is open, so a closed row costs no more than its
    // header.
    if (shown) {
        std::vector<View> body;
        if (!topic.summary.empty())
            body.push_back(ui::Text(topic.summary).font(Font::system(14)).lineSpacing(6).foregroundColor(Palette::body).fixedSize(false, true));
        for (size_t j = 0; j < topic.points.size(); ++j) {
            const std::string& point = topic.points[j];
            // `fresh` holds topic titles and point texts in one set, looked up by exact text, so a
            // reworded point counts as a different one.
            const bool isNew = fresh.count(point) > 0;
            std::vector<View> row{ui::Text("·").foregroundColor(Palette::secondary),
                                  ui::Text(point).font(Font::system(14)).lineSpacing(5).foregroundColor(Palette::ink).textSelection().fixedSize(false, true)};
            if (isNew) row.push_back(Tag{localized("新"), true});
            View pointRow = ui::HStack(ui::VerticalAlignment::firstTextBaseline, 8.0, std::move(row));
            // pointTimes may be absent, shorter than the points or blank in places, so all three
            // are tested before the time is read. Untimed points simply get no hint.
            if (topic.pointTimes && j < topic.pointTimes->size() && (*topic.pointTimes)[j])
                pointRow = pointRow.help(TranscriptExport::clock(*(*topic.pointTimes)[j]));
            // The id is the position, not the text, so a point keeps its identity when it is
            // reworded and two equal texts do not clash.
            body.push_back(fadeIn(pointRow, isNew).id(std::to_string(j)));
        }
        if (topic.fishbone) body.push_back(View(FishboneView{*topic.fishbone, onJump}).padding(ui::Edges::top, 4));
        // Two placeholder bars follow the known points while an update is running. They sit inside
        // the open part, so a closed row does not show them.
        if (updating)
            body.push_back(ui::VStack(ui::HorizontalAlignment::leading, 7.0,
                                      {View(SkeletonBar{0.82, 10, true}), View(SkeletonBar{0.56, 10, true})})
                               .padding(ui::Edges::top, 2));
        // The inset of 36 is the number column of 28 plus the gap of 8, which lines the contents
        // up under the title.
        rows.push_back(ui::VStack(ui::HorizontalAlignment::leading, 7.0, std::move(body))
                           .padding(ui::EdgeInsets{0, 36, 20, 0})
                           .transition(ui::Transition::opacity));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))
        .onChange<bool>(current, [isOpen](const bool&, const bool& now) {
            // Opens the row when its topic becomes current. Nothing closes it when the topic stops
            // being current, so text being read does not fold away.
            if (now) isOpen.set(true);
        });
}

View DocumentNotesView::conclusion(const NoteItem& item, size_t index, bool todo) const {
    // Only a support of exactly 0 counts as weak. It turns the row grey, drops the highlighting
    // and the time link, and adds the tag.
    const bool backed = item.support != 0;
    const Color tone = backed ? Palette::link : Palette::secondary;
    View marker = todo ? ui::SystemImage("circle").font(Font::system(11, FontWeight::semibold))
                       : ui::Text(std::to_string(index + 1)).font(Font::system(12, FontWeight::semibold).monospacedDigit());
    const std::string s = withOwner(item);
    std::vector<View> row{marker.foregroundColor(tone).frame(16.0, std::nullopt, ui::Alignment::leading()),
                          ui::Text(backed ? Highlight::facts(s) : std::vector<ui::TextRun>{ui::TextRun{s}})
                              .font(Font::system(15))
                              .lineSpacing(5)
                              .foregroundColor(backed ? Palette::ink : Palette::secondary)
                              .fixedSize(false, true)
                              .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})};
    if (!backed) row.push_back(Tag{localized("依据较少"), false});
    // An item without a time gets no link, and a weakly supported one gets none even when it has a
    // time.
    if (backed && item.t) row.push_back(TimeLink{TranscriptExport::clock(*item.t), *item.t, onJump});
    return ui::HStack(ui::VerticalAlignment::firstTextBaseline, 8.0, std::move(row)).padding(ui::EdgeInsets{3, 0, 3, 0});
}

View DocumentNotesView::body() const {
    std::vector<View> blocks;
    if (!notes.conclusions.empty() || !notes.todos.empty()) {
        std::vector<View> box{ui::Text(localized(notes.todos.empty() ? "结论" : "结论和待办"))
                                  .font(Font::system(12, FontWeight::medium))
                                  .foregroundColor(Palette::secondary)
                                  .padding(ui::Edges::bottom, 2)};
        const size_t nc = notes.conclusions.size();
        for (size_t i = 0; i < nc + notes.todos.size(); ++i)
            box.push_back(conclusion(i < nc ? notes.conclusions[i] : notes.todos[i - nc], i, i >= nc).id(std::to_string(i)));
        blocks.push_back(ui::VStack(ui::HorizontalAlignment::leading, 8.0, std::move(box))
                             .padding(ui::EdgeInsets{22, 24, 22, 24})
                             .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                             .background(ui::RoundedRectangle(14).fill(Palette::raised)));
    }
    if (!notes.summary.empty())
        blocks.push_back(ui::Text(notes.summary)
                             .font(Font::system(15))
                             .lineSpacing(9)
                             .foregroundColor(Palette::body)
                             .textSelection()
                             .fixedSize(false, true));
    if (!notes.topics.empty()) {
        std::vector<View> topics{ui::Text(localized("议题"))
                                     .font(Font::system(12, FontWeight::medium))
                                     .foregroundColor(Palette::tertiary)
                                     .padding(ui::Edges::bottom, 8)};
        const size_t n = notes.topics.size();
        // Computed once for the whole list and read by position, so there must be an anchor for
        // every topic.
        const auto anchors = topicAnchors(notes.topics);
        for (size_t i = 0; i < n; ++i) {
            const auto& topic = notes.topics[i];
            // Only the last topic of a live meeting can be current; in finished notes none is.
            const bool current = live && i + 1 == n;
            // The last argument is the starting open state: the first topic and the current one
            // begin open, the others closed. Placeholder bars are passed on to the current topic
            // alone.
            topics.push_back(ui::Group({rule(), View(DocumentTopicRow{int(i), topic, current, updating && current, fresh, onJump, current || i == 0})
                                                    .id(anchors[i])}));
        }
        // Each group draws just the line above its topic, so the list needs this one to close it
        // at the bottom.
        topics.push_back(rule());
        blocks.push_back(ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(topics)));
    }
    if (!notes.terms.empty())
        blocks.push_back(ui::VStack(ui::HorizontalAlignment::leading, 10.0,
                                    {ui::Text(localized("人名和术语")).font(Font::system(12, FontWeight::medium)).foregroundColor(Palette::tertiary),
                                     View(TermChips{notes.terms, false})}));
    // Blocks without content were never added, so the wide spacing leaves no double gaps.
    return ui::VStack(ui::HorizontalAlignment::leading, 40.0, std::move(blocks));
}

}  // namespace ondrel
