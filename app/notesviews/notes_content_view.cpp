/*
 * Turns a record's meeting notes into either the document page or a column of cards. body() makes
 * the choice, and cards() gathers sections in reading order: summary, topics, conclusions with
 * to-dos, then terms. A section with nothing in it is left out together with its heading. The jump
 * callback is handed down to the topics, the behind row and the time links, so a tap in any of
 * them reaches the same caller.
 */
#include "app/live/flow_layout.h"
#include "app/live/palette.h"
#include "app/notesviews/notes_views.h"
#include "app/records/transcript_export.h"
#include "platform/text/localization.h"
#include "platform/ui/font.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using namespace platform::ui::names;

namespace {

// Applied before a background, this makes the card fill the column and not just hug its text.
View fullWidth(View v) { return v.frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()}); }

}  // namespace

// Gives one anchor for each topic in the same order, so callers can pair the two lists by index.
std::vector<std::string> topicAnchors(const std::vector<NoteTopic>& topics) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& t : topics) {
        // The insert both tests and records an id. Three topics with the id "x" become "topic-x",
        // "topic-x'" and "topic-x''". The loop must end, because each round makes the id longer
        // and the set is finite.
        std::string id = "topic-" + t.id();
        while (!seen.insert(id).second) id += "'";
        ids.push_back(std::move(id));
    }
    return ids;
}

View NotesContentView::cards() const {
    std::vector<View> sections;
    if (!notes.summary.empty()) {
        std::vector<View> header{ui::Text(localized("总结")).font(Font::system(15, FontWeight::bold))};
        if (summaryJustChanged) header.push_back(Tag{localized("刚更新"), true});
        header.push_back(ui::Spacer());
        // The final tag wins even if the view is still live. Notes that are neither final nor live
        // get no tag.
        if (notes.final)
            header.push_back(Tag{localized("完整版"), false});
        else if (live)
            header.push_back(Tag{coveredUntil ? localized("速记版 · 到 %@", TranscriptExport::clock(*coveredUntil)) : localized("速记版"), false});
        sections.push_back(fullWidth(ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                                                {ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(header)),
                                                 ui::Text(notes.summary).font(Font::system(14)).lineSpacing(4).textSelection().fixedSize(false, true)})
                                         .padding(ui::EdgeInsets{16, 18, 16, 18}))
                               .background(ui::RoundedRectangle(18).fill(Palette::raised)));
    }
    if (!notes.topics.empty()) {
        std::vector<View> topics{SectionTitle{localized("议题")}};
        const size_t n = notes.topics.size();
        const auto anchors = topicAnchors(notes.topics);
        for (size_t i = 0; i < n; ++i) {
            // A topic ends where the next one starts. The last one ends with the meeting, or has
            // no end while the meeting is live: starts of 0 and 60 with endedAt 900 give 0 to 60
            // and 60 to 900.
            std::optional<double> end;
            if (i + 1 < n)
                end = notes.topics[i + 1].start;
            else if (!live)
                end = endedAt;
            topics.push_back(View(TopicView{notes.topics[i], end, live && i + 1 == n, fresh, onJump}).id(anchors[i]));
        }
        // The row needs a time to count from, so it is left out when coveredUntil is empty, even
        // if lines are behind.
        if (live && behind > 0 && coveredUntil) topics.push_back(NotesBehindRow{*coveredUntil, behind, onJump});
        sections.push_back(ui::VStack(ui::HorizontalAlignment::leading, 14.0, std::move(topics)));
    }
    if (!notes.conclusions.empty() || !notes.todos.empty()) {
        const size_t nc = notes.conclusions.size(), total = nc + notes.todos.size();
        std::vector<View> rows;
        for (size_t i = 0; i < total; ++i) {
            const bool todo = i >= nc;
            const NoteItem& item = todo ? notes.todos[i - nc] : notes.conclusions[i];
            std::vector<View> row;
            if (todo) row.push_back(ui::SystemImage("circle").font(Font::system(11)).foregroundColor(Palette::tertiary));
            row.push_back(fullWidth(ui::Text(item.owner ? item.text + "（" + *item.owner + "）" : item.text)
                                        .font(Font::system(14))
                                        .lineSpacing(2)
                                        .foregroundColor(item.support != 0 ? Palette::ink : Palette::tertiary)
                                        .fixedSize(false, true)));
            // The order of the cases matters: an item with support 0 gets the weak tag even if it
            // has a time. Otherwise a time makes the count a link, and without one it is a plain
            // tag.
            if (item.support == 0)
                row.push_back(Tag{localized("依据较少"), false});
            else if (item.t)
                row.push_back(TimeLink{localized("%@ · %lld 句", TranscriptExport::clock(*item.t), (long long)item.support), *item.t, onJump});
            else
                row.push_back(Tag{localized("依据 %lld 句", (long long)item.support), false});
            std::vector<View> cell{ui::HStack(ui::VerticalAlignment::firstTextBaseline, 10.0, std::move(row)).padding(ui::EdgeInsets{11, 16, 11, 16})};
            // The divider goes inside the row's group, under the same id, and the last row has
            // none.
            if (i + 1 < total) cell.push_back(ui::Divider());
            rows.push_back(ui::Group(std::move(cell)).id(std::to_string(i)));
        }
        sections.push_back(ui::VStack(ui::HorizontalAlignment::leading, 10.0,
                                      {SectionTitle{localized(notes.todos.empty() ? "结论" : "结论和待办")}, View(FramedList{std::move(rows)})}));
    }
    if (!notes.terms.empty())
        sections.push_back(ui::VStack(ui::HorizontalAlignment::leading, 10.0,
                                      {SectionTitle{localized("人名和术语")}, View(TermChips{notes.terms, true})}));
    return ui::VStack(ui::HorizontalAlignment::leading, 18.0, std::move(sections));
}

View NotesContentView::body() const {
    // The document page is not given coveredUntil, endedAt, behind or summaryJustChanged, so these
    // affect the cards alone; `updating` is used only by the page.
    if (document) return DocumentNotesView{notes, fresh, live, updating, onJump};
    return cards();
}

}  // namespace ondrel
