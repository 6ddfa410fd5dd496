// The quotes column beside the notes tab: the record's lines as spoken, the picked one highlighted.
#include "app/live/avatar.h"
#include "app/live/palette.h"
#include "app/mainwindow/main_window_view.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/app_settings.h"
#include "app/speakers/speaker_tags.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

// Takes the first line, in list order, whose time is no more than one second before the asked
// time, so the lines must be in time order. With lines at 10, 64 and 70, time 65 gives the line at
// 64 and time 66 the one at 70. A time past the end falls back to the last line; only a record
// without lines gives nothing.
std::optional<TranscriptLine> MainWindowView::pickedLine(const Session& s, double time) {
    if (s.lines.empty()) return std::nullopt;
    for (const auto& l : s.lines)
        if (l.t >= time - 1) return l;
    return s.lines.back();
}

// The switch and the width must both allow the column. The same limit of 1376 is tested in
// notesJump and in tools; if they drifted apart, a jump could go to a column that is not on
// screen.
bool MainWindowView::quotesShown() const { return state->showQuotes.get() && state->detailWidth.get() >= 1376; }

// Sets exactly one of the two jump targets. The quotes branch leaves the tab alone, since the
// column sits beside the notes, while the other branch must also switch to the transcript for the
// jump to be seen.
void MainWindowView::notesJump(double seconds) const {
    if (state->showQuotes.peek() && state->detailWidth.peek() >= 1376) {
        state->quoteJump.set(seconds);
    } else {
        state->jumpTo.set(seconds);
        state->tab.set("transcript");
    }
}

// A label is drawn only when the caller says so, and at most one is chosen. A known speaker number
// wins, even on a "me" line; next comes the unknown tag, if voices are in use and the line is not
// "me"; then the own label. With voices off, a line from someone else gets none.
View MainWindowView::quoteRow(const TranscriptLine& line, std::optional<int> speaker, bool picked, bool label, bool voices) const {
    const bool mine = line.speaker == "me";
    std::vector<View> parts;
    if (label) {
        if (speaker) parts.push_back(View(SpeakerTag{*speaker}).padding(Edges::bottom, 2).id("speakerTag"));
        else if (voices && !mine) parts.push_back(View(UnknownSpeakerTag{}).padding(Edges::bottom, 2).id("unknownTag"));
        else if (mine)
            parts.push_back(ui::Text(localized("你")).font(Font::system(11, FontWeight::semibold)).foregroundColor(Palette::accentInk).padding(Edges::bottom, 2).id("who"));
    }
    parts.push_back(ui::Text(line.src).font(Font::system(12)).foregroundColor(Palette::secondary).lineSpacing(1).textSelection().fixedSize(false, true).id("src"));
    // A line without a translation shows a placeholder in the secondary colour, so a row keeps its
    // two-part shape while the translation is pending.
    parts.push_back(ui::Text(line.dst ? line.dst->str() : localized("翻译中…"))
                        .font(Font::system(14))
                        .foregroundColor(line.dst ? Palette::ink : Palette::secondary)
                        .lineSpacing(2)
                        .textSelection()
                        .fixedSize(false, true)
                        .id("dst"));
    // The order of the paddings matters. The inner 8 points give the highlight room around the
    // text, and the outer -8 takes the same amount back, so the text stays aligned with the column
    // edge and the highlight reaches 8 points beyond it.
    return ui::VStack(HorizontalAlignment::leading, 2.0, std::move(parts))
        .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = ui::Alignment::leading()})
        .padding(Edges::vertical, 8)
        .padding(Edges::horizontal, 8)
        .background(ui::RoundedRectangle(8).fill(picked ? Palette::fill : ui::Color::clear()))
        .padding(Edges::horizontal, -8)
        .help(TranscriptExport::clock(line.t));
}

// Builds the rows and wires the scrolling. Everything the handlers need is captured by value, and
// the record is held through a shared pointer so the closures can share one copy after this call
// has returned.
View MainWindowView::quotes(const Session& s) const {
    const MainWindowView self = *this;
    auto st = state;
    auto record = std::make_shared<const Session>(s);
    // An empty map stands for voices being off. It also reaches quoteRow as its voices argument,
    // so a record in which no speaker was numbered gets no unknown tags either.
    const auto numbers = settings.speakerVoices.get() ? SpeakerLabels::numbers(s.lines) : std::map<std::string, int>{};
    const auto starts = SpeakerLabels::runStarts(s.lines, numbers);
    const auto jump = state->quoteJump.get();
    const auto picked = jump ? pickedLine(s, *jump) : std::nullopt;
    const bool isLive = live(s);
    const auto scrolled = hosts->scrolled;
    return ui::ScrollViewReader([=](const ui::ScrollProxy& proxy) {
        // Tells the optional hook first and then scrolls, so a host can observe the request
        // without taking part in the animation.
        auto request = [proxy, scrolled](const std::string& id, UnitPoint anchor) {
            if (scrolled) scrolled(id, anchor, true);
            ui::withAnimation(ui::Animation::easeInOut(0.35), [&] { proxy.scrollTo(id, anchor); });
        };
        std::vector<View> rows{ui::HStack(VerticalAlignment::center, std::nullopt,
                                          {ui::Text(localized("原话")).font(Font::system(12)).foregroundColor(Palette::secondary), ui::Spacer(),
                                           ui::buttonStyle(ui::Button(ui::Text(localized("全部 %lld 句", static_cast<long long>(record->lines.size())))
                                                                          .font(Font::system(12))
                                                                          .foregroundColor(Palette::secondary),
                                                                      [st] { st->tab.set("transcript"); }),
                                                           ui::ButtonStyles::plain())
                                               .id("allLines")})
                                   .padding(Edges::bottom, 8)};
        // Each row carries its line's id, which is what scrollTo looks for. Changing the row id
        // would break both the pick and the live follow.
        for (const auto& l : record->lines) {
            auto n = numbers.find(l.id);
            rows.push_back(self.quoteRow(l, n == numbers.end() ? std::nullopt : std::optional<int>(n->second), picked && picked->id == l.id,
                                         starts.contains(l.id), !numbers.empty())
                               .id(l.id));
        }
        return View(PageScroll{ui::LazyVStack(HorizontalAlignment::leading, 0.0, std::move(rows))
                                   .padding(Edges::vertical, 40)
                                   .environment<SpeakerNamesKey>(SpeakerLabels::names(*record))})
            .onChange<std::optional<double>>(jump,
                                             [record, request](const auto&, const std::optional<double>& t) {
                                                 // Clearing the pick also counts as a change; it must
                                                 // not move the column.
                                                 if (!t) return;
                                                 if (auto line = pickedLine(*record, *t)) request(line->id, UnitPoint::top());
                                             })
            .onChange<size_t>(record->lines.size(),
                              [record, isLive, st, request](const size_t&, const size_t&) {
                                  // Follows new lines only in the live record and only while
                                  // nothing is picked. If second 1 is picked and a third line
                                  // arrives, the column stays where it is. The pick is read when
                                  // the handler runs, and the empty check protects back() in case
                                  // the count dropped to zero.
                                  if (isLive && !st->quoteJump.peek() && !record->lines.empty())
                                      request(record->lines.back().id, UnitPoint::bottom());
                              })
            .onChange<std::string>(record->id, [st](const std::string&, const std::string&) { st->quoteJump.set(std::nullopt); })
            .id("quotes");
    });
}

}  // namespace ondrel
