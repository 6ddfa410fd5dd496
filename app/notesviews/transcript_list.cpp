/*
 * Shows a transcript as a lazily built, scrolling list of speaker paragraphs under topic headers,
 * with search marks, a speaker picker and automatic following of live text. The lines are first
 * divided among the topics, then joined into paragraphs, and the resulting items become rows whose
 * ids serve as scroll targets. Scroll reports, new lines, search matches and jumps all act on one
 * shared state that says whether the list follows its end. When the user scrolls away, following
 * stops and a button counts the lines added since; returning to the end resumes it. Rows compare
 * their drawn inputs so that unchanged ones are kept.
 */
#include "app/notesviews/transcript_list.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "app/live/palette.h"
#include "app/live/view_extensions.h"
#include "app/notesviews/live_partial_row.h"
#include "app/notesviews/transcript_paragraphs.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/speakers/speaker_tags.h"
#include "app/speakers/views/line_speaker_picker.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/containment.h"
#include "platform/text/localization.h"
#include "platform/text/number_text.h"
#include "platform/text/text_search.h"
#include "platform/ui/controls.h"
#include "platform/ui/edge_fade.h"
#include "platform/ui/font.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
namespace text = platform::text;
using text::localized;
using namespace platform::ui::names;

namespace {

// "group-" and the start in its shortest decimal form with at least one fractional digit (group-75.0).
std::string groupId(double start) {
    return "group-" + text::decimalText(start);
}

}  // namespace

// A paragraph is known by the id of its first line, so it must hold at least one line, and its
// other lines have no row of their own to scroll to. Use target() to turn a line into the id of
// the row that shows it.
std::string TranscriptListView::Item::id() const {
    if (auto* h = std::get_if<Header>(&value)) return groupId(h->start);
    return std::get<Paragraph>(value).lines.front().id;
}

bool TranscriptListView::operator==(const TranscriptListView& o) const {
    // Compares the data the list draws from. The assign callback and the partial row's view take
    // no part; whether a partial row is shown does.
    return lines == o.lines && topics == o.topics && terms == o.terms && currentMatch == o.currentMatch &&
           bilingual == o.bilingual && live == o.live && partialShown == o.partialShown && jumpTo == o.jumpTo &&
           speakers == o.speakers && startedAt == o.startedAt && identifying == o.identifying && voices == o.voices &&
           marked == o.marked && places == o.places && settling == o.settling;
}

std::vector<TranscriptListView::Group> TranscriptListView::groups() const {
    // Without topics everything falls into one group with an empty title, which items() takes as a
    // sign to leave out the header.
    if (topics.empty()) return {Group{"", 0, lines}};
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Group> out(topics.size());
    for (size_t i = 0; i < topics.size(); ++i) out[i] = {topics[i].title, topics[i].start, {}};
    // Topic starts need not rise: each line goes to the first topic whose range holds it, so no line shows
    // twice. With rising starts this is the plain partition.
    for (const auto& line : lines)
        for (size_t i = 0; i < topics.size(); ++i) {
            // The first topic has no lower bound and the last no upper one, so lines before the
            // first start still find a place. Ranges include their start and exclude their end:
            // with starts 10 and 100, a line at 4 goes to the first topic and one at 100 to the
            // second. With starts 0, 200, 100 the middle range is empty, and a line at 150 stays
            // in the first.
            const double lower = i == 0 ? -inf : topics[i].start;
            const double upper = i + 1 < topics.size() ? topics[i + 1].start : inf;
            if (lower <= line.t && line.t < upper) {
                out[i].lines.push_back(line);
                break;
            }
        }
    // A topic that received no lines disappears together with its header.
    std::erase_if(out, [](const Group& g) { return g.lines.empty(); });
    return out;
}

std::vector<TranscriptListView::Item> TranscriptListView::items() const {
    // The starts of speaker runs are worked out over the whole transcript, not per group, so a
    // paragraph can be checked against them by the id of its first line.
    const auto starts = SpeakerLabels::runStarts(lines, speakers);
    std::vector<Item> out;
    const auto gs = groups();
    for (size_t k = 0; k < gs.size(); ++k) {
        const auto& g = gs[k];
        // The gap flag is set for each header but one in the first group, and the row uses it for
        // a larger top padding.
        if (!g.title.empty()) out.push_back({Header{g.title, g.start, k > 0}});
        auto paragraphs = TranscriptParagraphs::group(g.lines, speakers);
        for (size_t j = 0; j < paragraphs.size(); ++j) {
            // Each paragraph is labelled when there are no speaker numbers or when voices are
            // available. Otherwise a label appears on the first paragraph of a group and where a
            // new speaker run starts. This must be read before the next statement moves the
            // paragraph away.
            bool label = speakers.empty() || !voices.empty() || j == 0 || starts.count(paragraphs[j].front().id);
            out.push_back({Paragraph{std::move(paragraphs[j]), label}});
        }
    }
    return out;
}

// Finds the row that shows a line, because scrolling works on row ids and a row carries the id of
// its first line. If lines a, b and c form one paragraph, the answer for c is a. The items are
// rebuilt on each call, so this suits a single jump better than a loop over lines.
std::string TranscriptListView::target(const TranscriptLine& line) const {
    for (const auto& item : items())
        if (auto* p = std::get_if<Paragraph>(&item.value))
            for (const auto& l : p->lines)
                if (l.id == line.id) return item.id();
    return line.id;
}

// A line matches if one of the terms occurs in its source or its translation; a missing
// translation counts as empty text. With no terms the answer is false, so callers that dim
// unmatched rows must first check that a search is running.
bool TranscriptListView::matches(const TranscriptLine& line) const {
    for (const auto& term : terms)
        if (text::localizedCaseInsensitiveContains(line.src, term) ||
            text::localizedCaseInsensitiveContains(line.dst.value_or(""), term))
            return true;
    return false;
}

std::vector<ui::TextRun> TranscriptListView::highlighted(const std::string& s, bool current) const {
    // One mark per byte; a later term's marks overwrite an earlier term's.
    std::vector<char> marked(s.size(), 0);
    bool any = false;
    for (const auto& term : terms)
        for (auto r : text::caseInsensitiveOccurrences(s, term)) {
            std::fill(marked.begin() + long(r.begin), marked.begin() + long(r.end), 1);
            any = true;
        }
    // Text without a match comes back as one plain run. This also gives an empty string its single
    // run, where the loop below would return none.
    if (!any) return {ui::TextRun{s}};
    std::vector<ui::TextRun> runs;
    size_t i = 0;
    // Cuts the text where the mark changes. A match on the last three bytes of a ten-byte string
    // gives a plain run of seven and a marked run of three. Matches that touch or overlap have no
    // change between them and come out as one run.
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && marked[j] == marked[i]) ++j;
        ui::TextRun run{s.substr(i, j - i)};
        if (marked[i]) {
            run.background = current ? Palette::accent : Palette::accentPale;
            run.color = current ? Color::white(1) : Palette::accentInk;
        }
        runs.push_back(std::move(run));
        i = j;
    }
    return runs;
}

// Suggests voices for the picker from the lines around a paragraph, closest first. Returns nothing
// if the paragraph is empty or its first line is not in the list.
std::vector<int64_t> TranscriptListView::nearby(const std::vector<TranscriptLine>& p) const {
    std::vector<int64_t> out;
    if (p.empty()) return out;
    auto it = std::find_if(lines.begin(), lines.end(), [&](const TranscriptLine& l) { return l.id == p.front().id; });
    if (it == lines.end()) return out;
    const long i = long(it - lines.begin()), n = long(p.size());
    // Alternates between before and after, two steps each way. A paragraph of two lines starting
    // at index 5 looks at 4, 7, 3 and 8. This counts on the paragraph's lines being adjacent in
    // the list. Signed indices let i - 2 fall below zero and be skipped by the range check.
    for (long c : {i - 1, i + n, i - 2, i + n + 1}) {
        if (c < 0 || c >= long(lines.size())) continue;
        const auto& v = lines[size_t(c)].voice;
        // Passes over lines without a voice, voices that are no longer known, and ones already
        // suggested by a closer line.
        if (!v || !voices.count(*v) || std::find(out.begin(), out.end(), *v) != out.end()) continue;
        // A voice that already speaks in this paragraph is no alternative to suggest.
        if (std::any_of(p.begin(), p.end(), [&](const TranscriptLine& l) { return l.voice == v; })) continue;
        out.push_back(*v);
    }
    return out;
}

// The list's view state, and the inputs of its latest build for the blocks it queues.
struct TranscriptListView::Private {
    // Id of the first line of the paragraph whose picker is open, or nothing. As there is a single
    // value, opening one picker closes another.
    ui::State<std::optional<std::string>> assigning;
    // Whether the list keeps to its end as text arrives. It starts out true.
    ui::State<bool> following;
    // Number of lines present when following stopped; the button counts new lines from here.
    ui::State<size_t> seenCount;
    // Held through a shared pointer, so a block queued during one build reads the values of the
    // newest build when it runs, not those from the time it was queued.
    struct Latest {
        bool followQueued = false;
        bool live = false;
        bool termsEmpty = true;
        size_t count = 0;
        platform::ui::Date wheelBeforeOwnScroll{};  // the user's latest wheel turn when the list last scrolled
        void scroll(const ui::ScrollProxy& proxy, const std::string& id, ui::UnitPoint anchor) {
            // Every scroll the list makes itself should go through here. The time of the last
            // wheel turn is noted first, so a later report can tell whether the user has turned
            // the wheel since the list last moved.
            wheelBeforeOwnScroll = UserScroll::last();
            proxy.scrollTo(id, anchor);
        }
    };
    std::shared_ptr<Latest> latest;

    // One scroll to the end per turn of the main loop, however many changes ask for it.
    void follow(const ui::ScrollProxy& proxy) const {
        // Following is for live lists without a search: during a search the reader is looking at
        // matches and must not be pulled to the end. A request already in the queue covers this
        // one too.
        if (!latest->live || !following.get() || !latest->termsEmpty || latest->followQueued) return;
        latest->followQueued = true;
        auto l = latest;
        auto f = following;
        platform::runtime::RunLoop::main().post([l, f, proxy] {
            // Cleared before the check, so that a block which ends up not scrolling still lets the
            // next request queue. Following and the search are tested again because either may
            // have changed between posting and running.
            l->followQueued = false;
            if (f.get() && l->termsEmpty) l->scroll(proxy, "bottom", ui::UnitPoint::bottom());
        });
    }
    void stop() const {
        following.set(false);
        // Takes the count from the newest build, so the button starts from zero new lines at the
        // moment following ends.
        seenCount.set(latest->count);
    }
    void resume() const {
        // Scroll reports near the end call this again and again; the state is written only when it
        // really changes.
        if (!following.get()) following.set(true);
    }
    // At once, then again 0.05 s later inside the default animation, once rows built meanwhile are placed.
    void reveal(const std::string& id, ui::UnitPoint anchor, const ui::ScrollProxy& proxy) const {
        latest->scroll(proxy, id, anchor);
        auto l = latest;
        // The second scroll also goes through the shared record, so both count as the list's own
        // movement.
        platform::runtime::RunLoop::main().postAfter(std::chrono::milliseconds(50), [l, id, anchor, proxy] {
            ui::withAnimation(ui::Animation{}, [&] { l->scroll(proxy, id, anchor); });
        });
    }
};

namespace {

bool userScrolled() {
    // The last wheel turn counts as the cause of a scroll for 600 ms. Past that, a change of
    // position is put down to the list itself or to growing content.
    return platform::runtime::RunLoop::main().date() - UserScroll::last() < std::chrono::milliseconds(600);
}



const TranscriptLine* firstFrom(const std::vector<TranscriptLine>& lines, double t) {
    for (const auto& l : lines)
        if (l.t >= t - 1) return &l;
    return nullptr;
}

}  // namespace

namespace {

// What a paragraph row draws of the list beyond its own lines and the inputs every row shares.
struct RowFacts {
    bool isCurrent = false, isNewest = false, open = false;
    std::vector<int64_t> nearby;  // only while its picker is open
    bool operator==(const RowFacts&) const = default;

    // These facts are worked out outside the row and compared with it, so a moved match, a new
    // last line or an opened picker changes the few rows concerned and leaves the others equal.
    RowFacts(const TranscriptListView& list, const std::optional<std::string>& assigning, const std::vector<TranscriptLine>& p)
        : isCurrent(list.currentMatch &&
                    std::any_of(p.begin(), p.end(), [&](const TranscriptLine& l) { return l.id == *list.currentMatch; })),
          isNewest(list.live && !list.lines.empty() && p.back().id == list.lines.back().id),
          open(assigning == p.front().id) {
        // Searching the neighbours scans the line list, so it is done for the open row alone.
        if (open) nearby = list.nearby(p);
    }
};

}  // namespace

namespace {

// The paragraph row's horizontal stack (time, text column, spacer; top-aligned) and the text column's
// vertical stack (leading), placed as those stacks place them but measuring each part only at the width it
// gets. A stack also measures every child at no width and at any width, and again when it is placed at its
// height: for long paragraphs that shaping cost more than the rest of a scroll step. A row in the lazy
// stack is always given the height it asks for, so no height is passed on.
class RowColumns final : public ui::Layout {
public:
    explicit RowColumns(double spacing) : spacing_(spacing) {}
    ui::Size sizeThatFits(ui::Proposal p, std::vector<ui::LayoutSubview>& parts) const override {
        return arrange(p.width, parts, nullptr);
    }
    void placeSubviews(ui::Rect bounds, ui::Proposal, std::vector<ui::LayoutSubview>& parts) const override {
        arrange(bounds.width, parts, &bounds);
    }

private:
    // The time column keeps its fixed width; the text column gets the rest less both gaps (the spacer's
    // too), and the spacer takes what the text column leaves.
    ui::Size arrange(std::optional<double> width, std::vector<ui::LayoutSubview>& parts, const ui::Rect* place) const {
        // The parts are the time and the text column, in that order. The trailing spacer is not a
        // part; it exists as the second gap in the arithmetic below.
        if (parts.size() != 2) return {};
        // An infinite offer is treated like no offer, so the row reports the width it needs and
        // not infinity.
        if (width && std::isinf(*width)) width.reset();
        const ui::Size time = parts[0].sizeThatFits({ui::kInfinity, std::nullopt});
        std::optional<double> offer;
        // With 400 offered, a time column of 40 and gaps of 12, the text gets 400 - 40 - 24 = 336.
        // The lower limit of zero keeps a very narrow offer from turning negative.
        if (width) offer = std::max(0.0, *width - time.width - 2 * spacing_);
        const ui::Size text = parts[1].sizeThatFits({offer, std::nullopt});
        if (place) {
            // Each part is placed with the same proposal it was measured with; a different one
            // could wrap the text at another width than the height was computed for.
            parts[0].place({place->x, place->y}, {ui::kInfinity, std::nullopt});
            parts[1].place({place->x + time.width + spacing_, place->y}, {offer, std::nullopt});
        }
        const double used = time.width + text.width + 2 * spacing_;
        // The row takes the whole width offered even if its text is shorter, and grows past it if
        // the parts need more. Its height is that of the taller part.
        return {width ? std::max(*width, used) : used, std::max(time.height, text.height)};
    }
    double spacing_;
};

class TextColumn final : public ui::Layout {
public:
    explicit TextColumn(double spacing) : spacing_(spacing) {}
    ui::Size sizeThatFits(ui::Proposal p, std::vector<ui::LayoutSubview>& parts) const override {
        // Width is that of the widest part and height the sum of all with spacing between them:
        // parts of 20 and 40 with a spacing of 4 give 64. With no parts the size stays zero.
        ui::Size s;
        for (size_t i = 0; i < parts.size(); ++i) {
            const ui::Size part = parts[i].sizeThatFits({p.width, std::nullopt});
            s.width = std::max(s.width, part.width);
            s.height += part.height + (i > 0 ? spacing_ : 0);
        }
        return s;
    }
    void placeSubviews(ui::Rect bounds, ui::Proposal, std::vector<ui::LayoutSubview>& parts) const override {
        double y = bounds.y;
        for (auto& part : parts) {
            part.place({bounds.x, y}, {bounds.width, std::nullopt});
            // The next part starts below this one's height at the same width it was placed with.
            // It must match the measuring above, or the parts would overlap or overrun the
            // reported height.
            y += part.sizeThatFits({bounds.width, std::nullopt}).height + spacing_;
        }
    }

private:
    double spacing_;
};

}  // namespace

// The paragraph row of one speaker paragraph.
static View paragraphRow(const TranscriptListView& list, const TranscriptListView::Private& state,
                         const std::vector<TranscriptLine>& p, bool label, const RowFacts& facts) {
    // The paragraph must not be empty. Its first line stands for the whole in the time, the
    // speaker tag and the id.
    const TranscriptLine& first = p.front();
    const bool isCurrent = facts.isCurrent, isNewest = facts.isNewest, open = facts.open;
    std::vector<std::string> srcs, dsts;
    for (const auto& l : p) {
        srcs.push_back(l.src);
        // A translation equal to its source is left out, so the bilingual view does not print the
        // same sentence twice.
        if (l.dst && *l.dst != l.src) dsts.push_back(*l.dst);
    }
    const std::string source = TranscriptParagraphs::join(srcs), translation = TranscriptParagraphs::join(dsts);

    // The speaker line.
    std::vector<View> speaker;
    auto tag = [&]() -> View {
        if (auto it = list.speakers.find(first.id); it != list.speakers.end()) return SpeakerTag{it->second};
        return UnknownSpeakerTag{};
    };
    if (label) {
        // The user's own lines get a fixed label and no picker. Others get a button when voices
        // can be assigned, a plain tag when there are just speaker numbers, and nothing when there
        // are neither.
        if (first.speaker == "me") {
            speaker.push_back(ui::Text(localized("你")).font(Font::system(11, FontWeight::semibold)).foregroundColor(Palette::accentInk));
        } else if (list.onAssign && !list.voices.empty()) {
            auto assigning = state.assigning;
            const std::string id = first.id;
            View labelView = ui::HStack(ui::VerticalAlignment::center, 4.0,
                                        {tag(), ui::SystemImage("chevron.down")
                                                    .font(Font::system(8, FontWeight::bold))
                                                    .foregroundColor(Palette::tertiary)})
                                 .padding(ui::EdgeInsets{0, open ? 6.0 : 0.0, 0, open ? 6.0 : 0.0})
                                 .frame(std::nullopt, 20.0)
                                 .background(ui::RoundedRectangle(6).fill(open ? Color::white(1) : Color::clear()))
                                 .contentShape(ui::RoundedRectangle(6));
            speaker.push_back(ui::buttonStyle(ui::Button(labelView,
                                                         [assigning, id] {
                                                             // A second press on the same label closes the
                                                             // picker; a press on another label moves it there.
                                                             if (assigning.get() == id)
                                                                 assigning.set(std::nullopt);
                                                             else
                                                                 assigning.set(id);
                                                         }),
                                              ui::ButtonStyles::plain())
                                  .help(localized(p.size() >= 2 ? "这段是谁说的" : "这句是谁说的")));
        } else if (!list.speakers.empty()) {
            speaker.push_back(tag());
        }
        if (list.places && first.speaker != "me") speaker.push_back(PlaceTag{first});
    }
    // One unsettled line is enough to mark the whole paragraph, and only while the list is live.
    if (list.live && std::any_of(p.begin(), p.end(), [&](const TranscriptLine& l) { return list.settling.count(l.id) > 0; })) {
        speaker.push_back(ui::Spacer(4.0));
        speaker.push_back(ui::Text(localized("校准中"))
                              .font(Font::system(11))
                              .foregroundColor(Palette::tertiary)
                              .help(localized("文字稍后会再校准一次，字幕不受影响")));
    }

    std::vector<View> column;
    if (!speaker.empty()) column.push_back(ui::HStack(ui::VerticalAlignment::center, 6.0, std::move(speaker)));
    column.push_back(ui::Text(list.highlighted(source, isCurrent)).font(Font::system(14)).lineSpacing(2).textSelection());
    if (list.bilingual && !translation.empty())
        column.push_back(ui::Text(list.highlighted(translation, isCurrent))
                             .font(Font::system(13))
                             .foregroundColor(Palette::secondary)
                             .lineSpacing(2)
                             .textSelection());
    // The picker is part of the text column, so it makes its row taller and pushes the rows below
    // it down.
    if (open && list.onAssign) {
        std::optional<int64_t> current;
        // The first line's voice is offered as the present choice if it is still among the known
        // voices; otherwise nothing is preselected.
        if (first.voice && list.voices.count(*first.voice)) current = first.voice;
        // The choice applies to every line of the paragraph, so all their ids are collected. They
        // are copied into the closure because the pick comes long after this function has
        // returned.
        std::set<std::string> ids;
        for (const auto& l : p) ids.insert(l.id);
        auto assigning = state.assigning;
        auto assign = list.onAssign;
        column.push_back(View(LineSpeakerPicker{list.voices, current, facts.nearby, p.size() >= 2,
                                                [assigning, assign, ids](int64_t v) {
                                                    // The picker is closed before the assignment is
                                                    // handed on, so whatever the callback changes meets
                                                    // a row that is already closed.
                                                    assigning.set(std::nullopt);
                                                    assign(ids, v);
                                                }})
                             .padding(ui::Edges::top, 6));
    }

    // The order sets the priority: an open picker, then the current match or newest line, then the
    // marked speaker's tint. Testing that a speaker is marked comes before the comparison because
    // a line without a voice would otherwise equal an empty mark and be tinted.
    Color background = Color::clear();
    if (open) {
        background = Palette::fill;
    } else if (isCurrent || isNewest) {
        background = Palette::accentWash;
    } else if (list.marked && std::any_of(p.begin(), p.end(), [&](const TranscriptLine& l) { return l.voice == list.marked; })) {
        // A marked voice without an entry falls back to number 1 to get a colour.
        auto it = list.voices.find(*list.marked);
        background = SpeakerColor::ink(it != list.voices.end() ? it->second : 1).opacity(0.07);
    }
    // The search must be active for a row to dim. Without that first test matches() would be false
    // for each line, and the whole list would fade.
    const bool dim = !list.terms.empty() && std::none_of(p.begin(), p.end(), [&](const TranscriptLine& l) { return list.matches(l); });
    // From one hour on the clock text carries an hour part, so the time column widens from 40 to
    // 56. The choice is made per row from its first line, which shifts the text column of later
    // rows by 16.
    return ui::CustomLayout(std::make_shared<RowColumns>(12.0),
                            {ui::Text(TranscriptExport::clock(first.t))
                                 .font(Font::system(12, isCurrent ? FontWeight::semibold : FontWeight::regular).monospacedDigit())
                                 .foregroundColor(isCurrent || isNewest ? Palette::accentInk : Palette::tertiary)
                                 .frame(first.t >= 3600 ? 56.0 : 40.0, std::nullopt, ui::Alignment::topLeading())
                                 .padding(ui::Edges::top, 2),
                             ui::CustomLayout(std::make_shared<TextColumn>(4.0), std::move(column), "TextColumn")},
                            "RowColumns")
        .padding(ui::EdgeInsets{9, 12, 9, 12})
        .background(ui::RoundedRectangle(10).fill(background))
        .opacity(dim ? 0.5 : 1);
}

namespace {

// A paragraph row described only when the lazy stack builds it, so a list of thousands of paragraphs
// describes the few on screen; a row whose drawn inputs equal the last build's is kept as it was.
struct ParagraphRowView {
    std::shared_ptr<const TranscriptListView> list;
    TranscriptListView::Private state;
    TranscriptListView::Paragraph paragraph;
    RowFacts facts;
    View body() const { return paragraphRow(*list, state, paragraph.lines, paragraph.label, facts); }

    // The speaker number the row's tag shows, or nothing if the first line has none. Comparing
    // this and not the whole map keeps a row unchanged when another line's speaker changes.
    std::optional<int> number() const {
        auto it = list->speakers.find(paragraph.lines.front().id);
        return it == list->speakers.end() ? std::nullopt : std::optional<int>(it->second);
    }
    bool settling() const {
        return list->live && std::any_of(paragraph.lines.begin(), paragraph.lines.end(),
                                         [&](const TranscriptLine& l) { return list->settling.count(l.id) > 0; });
    }
    // Must cover each input that paragraphRow draws from; one missing here would leave a stale row
    // on screen. The full line list is left out on purpose, since a new line would otherwise
    // rebuild every row. Speaker numbers and unsettled lines are reduced to what this row shows.
    // Callbacks cannot be compared, so just their presence counts, because it decides between
    // button and plain tag.
    bool operator==(const ParagraphRowView& o) const {
        const TranscriptListView &a = *list, &b = *o.list;
        return paragraph == o.paragraph && facts == o.facts && a.terms == b.terms && a.bilingual == b.bilingual &&
               a.live == b.live && a.places == b.places && a.marked == b.marked && a.voices == b.voices &&
               a.speakers.empty() == b.speakers.empty() && bool(a.onAssign) == bool(b.onAssign) && number() == o.number() &&
               settling() == o.settling();
    }
};

}  // namespace

View topFade(View v, double height) { return ui::fadeTop(std::move(v), height); }

View TranscriptListView::body() const {
    Private state{ui::useState<std::optional<std::string>>(std::nullopt), ui::useState(true), ui::useState<size_t>(0),
                  *ui::useState(std::make_shared<Private::Latest>())};
    // The shared record is refreshed on every build, before any scroll handler or queued block can
    // read it.
    state.latest->live = live;
    state.latest->termsEmpty = terms.empty();
    state.latest->count = lines.size();
    // The handlers and lazily built rows run after this call has returned, so they share one
    // immutable copy of the list and do not point at this object.
    auto shared = std::make_shared<const TranscriptListView>(*this);

    return ui::ScrollViewReader([shared, state](const ui::ScrollProxy& proxy) {
        const TranscriptListView& list = *shared;
        const std::optional<std::string> assigning = state.assigning.get();
        std::vector<View> rows;
        for (const auto& item : list.items()) {
            if (auto* h = std::get_if<Header>(&item.value)) {
                rows.push_back(ui::Text(localized("%@ · %@", TranscriptExport::clock(h->start), h->title))
                                   .font(Font::system(13, FontWeight::bold))
                                   .foregroundColor(Palette::secondary)
                                   .padding(ui::EdgeInsets{h->gap ? 16.0 : 6.0, 0, 10, 0})
                                   .id(item.id()));
            } else {
                const auto& p = std::get<Paragraph>(item.value);
                // The row's content is described when the lazy stack needs it; what is done here
                // for each paragraph is limited to gathering its facts and id.
                rows.push_back(ui::EquatableView(ParagraphRowView{shared, state, p, RowFacts(list, assigning, p.lines)})
                                   .padding(ui::Edges::bottom, 4)
                                   .id(item.id()));
            }
        }
        // A partial sentence counts as content, so the waiting view and the empty hint appear only
        // when there are neither lines nor a partial row.
        if (list.partialShown) {
            rows.push_back(list.partial.id("partial"));
        } else if (list.lines.empty()) {
            if (list.live)
                rows.push_back(TranscriptWaitingView{list.startedAt, list.identifying});
            else
                rows.push_back(ui::Text(localized("说话的内容会出现在这里"))
                                   .font(Font::system(13))
                                   .foregroundColor(Palette::tertiary)
                                   .multilineTextAlignment(ui::TextAlignment::center)
                                   .frame(View::FlexFrame{.maxWidth = ui::kInfinity})
                                   .padding(ui::Edges::top, 40));
        }
        // A thin clear row that stays last. It gives follow(), the first appearance and the button
        // a fixed id to scroll to, whatever the last paragraph is.
        rows.push_back(bottomMarker(View(Color::clear()).frame(std::nullopt, 1.0)).id("bottom"));

        View scroll = ui::ScrollView(ui::LazyVStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))
                                         .padding(ui::EdgeInsets{8, 0, 12, 0}));
        // Without a recent wheel turn, a distance from the end means the content grew, and the
        // list follows it. With one, the user decides: within 40 of the end resumes following and
        // beyond 60 stops it. Between the two nothing changes, so small movements near the limit
        // do not flip the state back and forth.
        scroll = onLegacyBottomDistance(scroll, [state, proxy](double d) {
            if (!userScrolled()) {
                if (state.following.get() && d > 1) state.follow(proxy);
            } else if (d < 40) {
                state.resume();
            } else if (state.following.get() && d > 60) {
                state.stop();
            }
        });
        scroll = topFade(scroll, 24);
        scroll = onScrollEdgeChange(scroll, [state, proxy](const ScrollEdge& old, const ScrollEdge& now) {
            auto scrolled = [&] {
                // Coming within 40 of the end resumes following without asking who scrolled, but
                // leaving it stops following only after a recent wheel turn. Otherwise text
                // arriving faster than the list scrolls would switch it off.
                if (now.distance < 40)
                    state.resume();
                else if (state.following.get() && now.distance > 60 && userScrolled())
                    state.stop();
            };
            // With the content and viewport heights unchanged, the report can only come from a
            // scroll, so the rest is skipped.
            if (old.height == now.height && old.container == now.container) return scrolled();
            // A wheel turn that brings unbuilt rows into view corrects their guessed heights in the same
            // report: a turn since the list's own latest scroll still counts as the user's scroll before
            // the content change does.
            auto offset = [](const ScrollEdge& e) { return e.height - e.distance - e.container; };
            if (std::abs(offset(now) - offset(old)) > 0.5 && userScrolled() && UserScroll::last() > state.latest->wheelBeforeOwnScroll)
                scrolled();
            // Runs after the user's scroll has been taken into account, so a turn away from the
            // end has already stopped following and this request is dropped.
            if (now.distance > 1) state.follow(proxy);
        });
        // New lines and a partial row coming or going just ask to follow; the conditions for
        // really scrolling are checked in one place, and several requests in a turn become one
        // scroll.
        scroll = scroll.onChange<size_t>(list.lines.size(), [state, proxy](const size_t&, const size_t&) { state.follow(proxy); })
                     .onChange<bool>(list.partialShown, [state, proxy](const bool&, const bool&) { state.follow(proxy); })
                     .onChange<std::optional<std::string>>(list.currentMatch, [shared, state, proxy](const auto&, const auto& id) {
                         const TranscriptListView& list = *shared;
                         // Clearing the match leaves the list where it is, and so does an id that
                         // no line has any more.
                         if (!id) return;
                         for (const auto& l : list.lines)
                             if (l.id == *id) return state.reveal(list.target(l), ui::UnitPoint::center(), proxy);
                     })
                     .onChange<std::optional<double>>(list.jumpTo, [shared, state, proxy](const auto&, const auto& t) {
                         const TranscriptListView& list = *shared;
                         if (!t || list.lines.empty()) return;
                         const TranscriptLine* line = firstFrom(list.lines, *t);
                         // A time past the last line goes to the last line, so the jump still
                         // leads somewhere.
                         if (!line) line = &list.lines.back();
                         // Following ends before the jump; otherwise the next new line would pull
                         // the reader back to the end. It also sets the count that the button
                         // starts from.
                         state.stop();
                         state.reveal(list.target(*line), ui::UnitPoint::top(), proxy);
                     })
                     .onAppear([shared, state, proxy] {
                         const TranscriptListView& list = *shared;
                         UserScroll::install();
                         // Lines already there when the list appears are not new, so the button
                         // must not count them.
                         state.seenCount.set(list.lines.size());
                         if (list.jumpTo)
                             if (const TranscriptLine* line = firstFrom(list.lines, *list.jumpTo)) {
                                 // A list that opens at a given time starts without following, and
                                 // the return keeps the scroll to the end below from undoing the
                                 // jump. If no line is late enough, the jump is dropped and a live
                                 // list opens at its end.
                                 state.following.set(false);
                                 state.reveal(list.target(*line), ui::UnitPoint::top(), proxy);
                                 return;
                             }
                         if (list.live) state.latest->scroll(proxy, "bottom", ui::UnitPoint::bottom());
                     });

        std::vector<View> layers{scroll};
        const size_t n = list.lines.size();
        // The button needs a live list that is not following, no search, and lines beyond those
        // counted as seen. With 40 seen and 43 present it reports 3. The last test also keeps the
        // unsigned subtraction in the label from wrapping round.
        if (list.live && !state.following.get() && list.terms.empty() && state.seenCount.get() < n) {
            auto following = state.following;
            auto latest = state.latest;
            View label = ui::HStack(ui::VerticalAlignment::center, 10.0,
                                    {ui::SystemImage("arrow.down").font(Font::system(12, FontWeight::bold)),
                                     ui::Text(localized("%lld 句新内容", (long long)(n - state.seenCount.get())))
                                         .font(Font::system(13, FontWeight::semibold)),
                                     list.lines.empty() ? View()
                                                        : ui::Text(list.lines.back().src)
                                                              .font(Font::system(13))
                                                              .foregroundColor(Color::white(0.74))
                                                              .lineLimit(1)})
                             .foregroundColor(Color::white(1))
                             .padding(ui::EdgeInsets{0, 14, 0, 18})
                             .frame(std::nullopt, 40.0)
                             .background(View(ui::Capsule(true).fill(Palette::ink)).shadow(Color::srgb(0, 0, 0, 0.18), 12, 0, 6))
                             .frame(View::FlexFrame{.maxWidth = 380})
                             .fixedSize(true, false);
            // A 40-high strip fading from clear to white sits above the button, so the text
            // underneath dissolves into the button's white background and is not cut off sharply.
            layers.push_back(ui::VStack(ui::HorizontalAlignment::center, 0.0,
                                        {View(ui::Rectangle().fill(ui::LinearGradient{{{Color::white(1, 0), 0}, {Color::white(1), 1}}}))
                                             .frame(std::nullopt, 40.0),
                                         ui::buttonStyle(ui::Button(label,
                                                                    [following, latest, proxy] {
                                                                        // Following is set first, which also removes the
                                                                        // button at the next build, and the scroll is made
                                                                        // at once without waiting for new text to trigger
                                                                        // it.
                                                                        following.set(true);
                                                                        latest->scroll(proxy, "bottom", ui::UnitPoint::bottom());
                                                                    }),
                                                         ui::ButtonStyles::plain())
                                             .padding(ui::Edges::bottom, 14)
                                             .frame(View::FlexFrame{.maxWidth = ui::kInfinity})
                                             .background(Color::white(1))})
                                 .transition(ui::Transition::opacity));
        }
        return ui::ZStack(ui::Alignment::bottom(), std::move(layers));
    });
}

}  // namespace ondrel
