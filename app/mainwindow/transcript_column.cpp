// The transcript column: the record's page of lines under its header, following the live record and the
// playhead, jumping to a requested time and giving lines to voices.
#include <algorithm>
#include <set>

#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/palette.h"
#include "app/live/view_extensions.h"
#include "app/mainwindow/main_window_view.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/app_settings.h"
#include "app/settings/localization.h"
#include "app/sidebar/recording_player.h"
#include "app/speakers/speaker_tags.h"
#include "platform/text/date_format.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

// What every row of one transcript shares, worked out once per revision of the record. Rows read their
// line by number from the store's own record, which is never copied: a record of a million lines costs
// its rows only what the screen shows.
struct TranscriptRows {
    const SessionStore* store = nullptr;
    std::string id;
    uint64_t revision = 0;
    bool voicesOn = false;
    std::map<int64_t, int> voiceNumbers;
    std::map<int, std::string> names;
    bool voices = false;
    bool both = false;
    bool byTime = false;  // lines in order of time, so the playhead's line is found by halving
    mutable size_t at = 0;  // where the record was in the store's list

    // The record as the store holds it now; none once it is gone.
    const Session* record() const {
        const auto& list = store->sessions.peek();
        if (at >= list.size() || list[at].id != id) {
            const Session* s = store->find(id);
            if (!s) return nullptr;
            at = size_t(s - list.data());
        }
        return &list[at];
    }
    // The record while it is the one these rows were worked out from.
    const Session* current() const {
        const Session* s = record();
        return s && store->revision(id) == revision ? s : nullptr;
    }
    std::optional<int> number(const TranscriptLine& l) const {
        if (!voices || l.speaker != "them" || !l.voice) return std::nullopt;
        auto it = voiceNumbers.find(*l.voice);
        if (it == voiceNumbers.end()) return std::nullopt;
        return it->second;
    }
    // Whether line `i` shows who speaks: each run of one speaker (and, heard in both places, of one place)
    // starts with it.
    bool label(const std::vector<TranscriptLine>& lines, size_t i) const {
        if (!voices) return true;
        const TranscriptLine& l = lines[i];
        if (i == 0) return true;
        const TranscriptLine& p = lines[i - 1];
        auto key = [&](const TranscriptLine& x) { return x.speaker == "me" ? -1 : number(x).value_or(0); };
        if (key(l) != key(p)) return true;
        // The user's lines take a place of their own that no via can equal.
        return both && l.speaker != "me" && (p.speaker == "me" || p.via != l.via);
    }
};

std::shared_ptr<const TranscriptRows> rowsOf(const SessionStore& store, const Session& s, bool voicesOn) {
    // The last record shown, while some view holds its rows.
    static std::weak_ptr<const TranscriptRows> last;
    const uint64_t revision = store.revision(s.id);
    if (auto kept = last.lock(); kept && kept->store == &store && kept->id == s.id && kept->revision == revision && kept->voicesOn == voicesOn)
        return kept;
    auto rows = std::make_shared<TranscriptRows>();
    rows->store = &store;
    rows->id = s.id;
    rows->revision = revision;
    rows->voicesOn = voicesOn;
    if (voicesOn) rows->voiceNumbers = SpeakerLabels::voiceNumbers(s.lines);
    rows->voices = !rows->voiceNumbers.empty();
    rows->names = SpeakerLabels::names(s);
    rows->both = RecordList::heardBoth(s.lines);
    rows->byTime = std::is_sorted(s.lines.begin(), s.lines.end(), [](const TranscriptLine& a, const TranscriptLine& b) { return a.t < b.t; });
    rows->at = size_t(&s - store.sessions.peek().data());
    last = rows;
    return rows;
}

// The line the playhead is in: the last one from its start on (as the player tells it).
std::optional<size_t> playingLine(const RecordingPlayer& player, const Session& s, const TranscriptRows& rows) {
    if (player.sessionID.get() != s.id || !player.player) return std::nullopt;
    if (!player.playing.get() && !(player.time.get() > 0)) return std::nullopt;
    const double until = player.time.get() + 0.2;
    if (rows.byTime) {
        auto it = std::upper_bound(s.lines.begin(), s.lines.end(), until, [](double t, const TranscriptLine& l) { return t < l.t; });
        if (it == s.lines.begin()) return std::nullopt;
        return size_t(it - s.lines.begin()) - 1;
    }
    for (size_t i = s.lines.size(); i-- > 0;)
        if (s.lines[i].t <= until) return i;
    return std::nullopt;
}

// A line's row is built only when the page shows it: a long meeting opens with its first screen of rows.
// A row whose line and what it shows of the record around it are as they were is kept: a line added to
// the live record builds its own row, not the rows above it.
struct LineUnit {
    MainWindowView window;
    std::shared_ptr<const TranscriptRows> rows;
    size_t index = 0;
    bool current = false;
    // What the row shows of its record.
    bool found = false;
    TranscriptLine line;
    std::optional<int> number;
    bool label = false, awaiting = false, playable = false, sourceFile = false;

    LineUnit(MainWindowView w, std::shared_ptr<const TranscriptRows> r, size_t i, bool cur)
        : window(std::move(w)), rows(std::move(r)), index(i), current(cur) {
        const Session* s = rows->current();
        if (!s || index >= s->lines.size()) return;
        found = true;
        line = s->lines[index];
        number = rows->number(line);
        label = rows->label(s->lines, index);
        awaiting = !line.dst && window.awaitsTranslation(s);
        playable = window.state->player.sessionID.peek() == s->id && window.state->player.player;
        sourceFile = s->sourceFile.has_value();
    }
    bool operator==(const LineUnit& o) const {
        const TranscriptRows &a = *rows, &b = *o.rows;
        // The speaker menu lists the record's voices by their names.
        const bool menu = a.voices && line.speaker == "them";
        return window.state == o.window.state && &window.store == &o.window.store && found == o.found && line == o.line && number == o.number &&
               label == o.label && current == o.current && awaiting == o.awaiting && playable == o.playable &&
               sourceFile == o.sourceFile && a.id == b.id && a.voices == b.voices && a.both == b.both &&
               (!menu || (a.voiceNumbers == b.voiceNumbers && a.names == b.names));
    }
    View body() const {
        const Session* s = rows->current();
        if (!s || index >= s->lines.size()) return View();
        const auto& l = s->lines[index];
        return window.lineRow(l, rows->number(l), rows->label(s->lines, index), rows->voices, rows->both, s, current, &rows->voiceNumbers);
    }
};

// The pinned bar of a record, built again only when what it shows of the record changes: a line added
// to the live record leaves it as it was.
struct PinnedBarView {
    MainWindowView window;
    std::string id;
    std::function<void()> toTop;
    // What the bar shows of its record.
    std::string title, tab;
    std::optional<FileImporter::Status> status;
    bool lines = false;
    std::optional<MeetingNotes> notes;

    PinnedBarView(MainWindowView w, const Session& s, std::function<void()> top)
        : window(std::move(w)), id(s.id), toTop(std::move(top)),
          title(RecordList::untitled(s) ? RecordList::untitledName(s) : RecordList::listTitle(s)), tab(window.shownTab()),
          status(window.importStatus(s)), lines(!s.lines.empty()), notes(s.notes) {}
    bool operator==(const PinnedBarView& o) const {
        return window.state == o.window.state && &window.store == &o.window.store && id == o.id && title == o.title && tab == o.tab &&
               status == o.status && lines == o.lines && notes == o.notes;
    }
    View body() const {
        const Session* s = window.store.find(id);
        return s ? window.pinnedBar(*s, 680, 40, toTop) : View();
    }
};

// The bar that stands in for the header once it scrolled away: built alone as it comes and goes, so the
// page under it (a long record's) is not built again. While shown it follows the record.
struct PinnedBarUnit {
    MainWindowView window;
    std::string id;
    std::function<void()> toTop;
    View body() const {
        const bool pinned = window.state->pinned.get();
        if (pinned) (void)window.state->stamp(id).get();
        const Session* s = pinned ? window.store.find(id) : nullptr;
        View bar = s ? ui::EquatableView(PinnedBarView{window, *s, toTop}) : View();
        return ui::ZStack(Alignment::top(), {bar}).animation(ui::Animation::easeOut(0.15), pinned);
    }
};

// The head of a transcript's page, built again only when what it shows of its record changes: a line added
// to the live record leaves it as it was until the info line's minutes or languages move. A record with a
// recording or an import shows strips that read more of it: those are built with every change.
struct HeaderView {
    MainWindowView window;
    std::string id;
    // What the header shows of its record. The info and date lines are compared by what they are made of:
    // their dates are formatted only when the header is built.
    std::optional<std::string> sourcePath, sourceFile, pair, flags;
    std::string title, length, tab, locale, zone;
    Date startedAt;
    std::optional<Date> endedAt;
    bool live = false, both = false, room = false;
    std::optional<bool> renamed;
    std::optional<FileImporter::Status> status;
    bool lines = false, hasAudio = false;
    std::optional<MeetingNotes> notes;

    HeaderView(MainWindowView w, const Session& s)
        : window(std::move(w)), id(s.id), sourcePath(s.sourcePath), sourceFile(s.sourceFile), pair(RecordList::pair(s, false)),
          flags(RecordList::flags(s)), title(s.title), length(RecordList::length(s)), tab(window.shownTab()), locale(uiLocale()),
          zone(platform::text::currentTimeZone()), startedAt(s.startedAt), endedAt(s.endedAt), live(window.live(s)),
          both(RecordList::heardBoth(s.lines)), room(s.room.value_or(false)), renamed(s.renamed), status(window.importStatus(s)),
          lines(!s.lines.empty()), hasAudio(s.hasAudio), notes(s.notes) {}
    bool operator==(const HeaderView& o) const {
        return !sourcePath && !o.sourcePath && window.state == o.window.state && &window.store == &o.window.store && id == o.id &&
               sourceFile == o.sourceFile && pair == o.pair && flags == o.flags && title == o.title && renamed == o.renamed &&
               length == o.length && locale == o.locale && zone == o.zone && startedAt == o.startedAt && endedAt == o.endedAt &&
               live == o.live && both == o.both && room == o.room && tab == o.tab && status == o.status && lines == o.lines &&
               hasAudio == o.hasAudio && notes == o.notes;
    }
    View body() const {
        const Session* s = window.store.find(id);
        return s ? window.header(*s) : View();
    }
};

using ScrollRequest = std::function<void(const std::string& id, UnitPoint anchor, bool animated)>;

// What the transcript's scroll view holds: the header and the lines. Built again alone inside the scroll
// view as the record changes, so the scroll view stays and moves what it showed instead of drawing it all.
struct TranscriptPageUnit {
    MainWindowView window;
    std::string id;
    ScrollRequest request;
    View body() const {
        (void)window.state->stamp(id).get();
        const Session* found = window.store.find(id);
        if (!found) return View();
        const Session& s = *found;
        const MainWindowView& self = window;
        auto st = window.state;
        const auto lines = rowsOf(window.store, s, window.settings.speakerVoices.get());
        const bool voices = lines->voices;
        (void)st->player.time.get();  // the current line follows the playhead
        const auto playing = playingLine(st->player, s, *lines);
        const std::optional<std::string> currentLine = playing ? std::optional(s.lines[*playing].id.str()) : std::nullopt;
        const bool isLive = window.live(s);
        const size_t count = s.lines.size();
        const std::string lastID = s.lines.empty() ? std::string() : s.lines.back().id.str();
        const bool strip = voices && self.hosts->speakerStrip;
        View stripView = strip ? self.hosts->speakerStrip(s).padding(Edges::bottom, 8).id("speakerStrip") : View();
        const size_t first = strip ? 1 : 0;
        ui::LazyRows rows{count + first,
                          [lines, first](size_t i) -> std::string_view {
                              if (i < first) return "speakerStrip";
                              const Session* r = lines->record();
                              return r && i - first < r->lines.size() ? std::string_view(r->lines[i - first].id) : std::string_view();
                          },
                          [self, lines, first, stripView, playing](size_t i) -> View {
                              if (i < first) return stripView;
                              return ui::EquatableView(LineUnit{self, lines, i - first, playing == i - first});
                          }};
        View headerView = pinnedHeader(ui::EquatableView(HeaderView{self, s}).padding(Edges::bottom, 16).id(PinnedHeader::top),
                                       ui::Binding<bool>{[st] { return st->pinned.peek(); }, [st](bool on) {
                                                             if (on != st->pinned.peek()) st->pinned.set(on);
                                                         }});
        return ui::VStack(HorizontalAlignment::leading, 0.0,
                          {headerView, ui::LazyVStack(HorizontalAlignment::leading, 0.0, std::move(rows))})
            .environment<SpeakerNamesKey>(lines->names)
            .frame(View::FlexFrame{.maxWidth = 680})
            .padding(Edges::horizontal, 40)
            .padding(ui::EdgeInsets{6, 0, 36, 0})
            .frame(View::FlexFrame{.maxWidth = INFINITY})
            .onChange<size_t>(count,
                              [lastID, isLive, req = request](const size_t&, const size_t&) {
                                  if (isLive && !lastID.empty()) req(lastID, UnitPoint::bottom(), true);
                              })
            .onChange<std::optional<std::string>>(currentLine, [st, req = request](const auto&, const std::optional<std::string>& id) {
                if (id && st->player.playing.peek()) req(*id, UnitPoint::center(), true);
            });
    }
};

}  // namespace

std::optional<std::string> MainWindowView::jumpTarget(const std::vector<TranscriptLine>& lines, double time) {
    for (const auto& l : lines)
        if (l.t >= time - 1) return l.id;
    return std::nullopt;
}

bool MainWindowView::awaitsTranslation(const Session* s) const {
    if (!s || store.liveID.get() != s->id) return false;
    return !model.interpreter().isRunning() && !model.freeTranslationGap();
}

std::vector<ui::MenuItem> MainWindowView::assignMenu(const Session& s, const TranscriptLine& line, const std::map<int64_t, int>& voices) const {
    std::vector<std::pair<int64_t, int>> pairs(voices.begin(), voices.end());
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto names = SpeakerLabels::names(s);
    AppModel* m = &model;
    std::vector<ui::MenuItem> items;
    for (const auto& [voice, number] : pairs) {
        std::string title = SpeakerLabels::label(number, names);
        if (line.voice == voice) title += " ✓";
        auto item = ui::MenuItem::button(title, [m, id = s.id, lineID = line.id, voice = voice] { m->assignLines(id, {lineID}, voice); });
        item.identifier = std::to_string(voice);
        items.push_back(std::move(item));
    }
    return items;
}

View MainWindowView::lineRow(const TranscriptLine& line, std::optional<int> speaker, bool label, bool voices, bool place,
                             const Session* in, bool current, const std::map<int64_t, int>* voiceNumbers) const {
    const bool mine = line.speaker == "me";
    std::map<int64_t, int> computed;
    if (voices && in && !voiceNumbers) {
        computed = SpeakerLabels::voiceNumbers(in->lines);
        voiceNumbers = &computed;
    }
    // The time: a button that plays from the line while the record's recording is loaded.
    View time;
    const std::string clock = TranscriptExport::clock(line.t);
    if (in && state->player.sessionID.get() == in->id && state->player.player) {
        RecordingPlayer* player = &state->player;
        const double t = line.t;
        time = ui::buttonStyle(ui::Button(ui::Text(clock)
                                              .font(Font::system(12, current ? FontWeight::semibold : FontWeight::regular))
                                              .monospacedDigit()
                                              .foregroundColor(current ? Palette::accent : Palette::link)
                                              .contentShape(ui::Rectangle()),
                                          [player, t] { player->play(t); }),
                               ui::ButtonStyles::plain())
                   .help(localized("从这里播放"))
                   .id("time");
    } else {
        time = ui::Text(clock).font(Font::system(12)).monospacedDigit().foregroundColor(Palette::tertiary).id("time");
    }

    std::vector<View> labelLine;
    if (label) {
        if (voices && !mine && in) {
            View tag = speaker ? View(SpeakerTag{*speaker}) : View(UnknownSpeakerTag{});
            std::vector<ui::MenuItem> items{ui::MenuItem::header(localized("这句是谁说的"))};
            for (auto& i : assignMenu(*in, line, *voiceNumbers)) items.push_back(std::move(i));
            labelLine.push_back(ui::buttonStyle(ui::Menu(tag, std::move(items), true), ui::ButtonStyles::borderless())
                                    .fixedSize()
                                    .help(localized("这句是谁说的"))
                                    .id("speakerMenu"));
        } else if (speaker) {
            labelLine.push_back(View(SpeakerTag{*speaker}).id("speakerTag"));
        } else if (in && in->sourceFile) {
        } else {
            labelLine.push_back(ui::Text(mine ? localized("你") : localized("对方"))
                                    .font(Font::system(11, FontWeight::semibold))
                                    .foregroundColor(mine ? Palette::accentInk : Palette::secondary)
                                    .id("who"));
        }
        if (place && !mine) labelLine.push_back(View(PlaceTag{line}).id("placeTag"));
    }

    const std::string& mode = state->view.get();
    const bool awaiting = awaitsTranslation(in);
    const bool secondary = mode != "src" && (line.dst || awaiting);
    std::vector<View> texts;
    if (!labelLine.empty()) texts.push_back(ui::HStack(VerticalAlignment::center, 6.0, std::move(labelLine)));
    if (!(mode == "dst" && secondary))
        texts.push_back(ui::Text(line.src)
                            .font(Font::system(secondary ? 13 : 15))
                            .foregroundColor(secondary ? Palette::tertiary : Palette::ink)
                            .lineSpacing(2)
                            .textSelection()
                            .fixedSize(false, true)
                            .id("src"));
    if (mode != "src") {
        if (line.dst)
            texts.push_back(ui::Text(*line.dst).font(Font::system(15)).foregroundColor(Palette::ink).lineSpacing(3).textSelection().fixedSize(false, true).id("dst"));
        else if (awaiting)
            texts.push_back(ui::Text(localized("翻译中…")).font(Font::system(15)).foregroundColor(Palette::tertiary).lineSpacing(3).textSelection().id("dst"));
    }
    View row = ui::HStack(VerticalAlignment::top, 16.0,
                          {time.frame(52.0, std::nullopt, Alignment::leading()).padding(Edges::top, 1),
                           ui::VStack(HorizontalAlignment::leading, 5.0, std::move(texts)), ui::Spacer(0.0)})
                   .padding(Edges::vertical, 12)
                   .background(ui::RoundedRectangle(10).fill(current ? Palette::accentPale : ui::Color::clear()).padding(Edges::horizontal, -10));
    if (voices && line.speaker == "them" && in) {
        std::vector<ui::MenuItem> items{ui::MenuItem::header(localized("这句是谁说的"))};
        for (auto& i : assignMenu(*in, line, *voiceNumbers)) items.push_back(std::move(i));
        row = row.contextMenu(std::move(items));
    }
    return row;
}

View MainWindowView::transcript(const Session& s) const {
    const MainWindowView self = *this;
    auto st = state;
    const auto scrolled = hosts->scrolled;
    const std::string id = s.id;
    return ui::ScrollViewReader([=](const ui::ScrollProxy& proxy) {
        ScrollRequest request = [proxy, scrolled](const std::string& to, UnitPoint anchor, bool animated) {
            if (scrolled) scrolled(to, anchor, animated);
            if (animated) ui::withAnimation(ui::Animation::easeInOut(0.35), [&] { proxy.scrollTo(to, anchor); });
            else proxy.scrollTo(to, anchor);
        };
        View scroll = pageSpace(View(PageScroll{View(TranscriptPageUnit{self, id, request})})).onAppear([st, self, id, request] {
            auto jump = st->jumpTo.peek();
            if (!jump) return;
            const Session* r = self.store.find(id);
            if (!r) return;
            if (auto line = jumpTarget(r->lines, *jump)) request(*line, UnitPoint::top(), false);
            st->jumpTo.set(std::nullopt);
        });
        View bar(PinnedBarUnit{self, id, [request] { request(PinnedHeader::top, UnitPoint::top(), true); }});
        return scroll.overlay(bar, Alignment::top());
    });
}

}  // namespace ondrel
