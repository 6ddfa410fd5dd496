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
#include "app/speakers/speaker_tags.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

std::optional<int> numberOf(const std::map<std::string, int>& numbers, const std::string& id) {
    auto it = numbers.find(id);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
}

// What every row of one transcript shares.
struct TranscriptRows {
    std::shared_ptr<const Session> record;
    std::map<std::string, int> numbers;
    std::map<int64_t, int> voiceNumbers;
    std::set<std::string> starts;
    bool voices = false;
    bool both = false;
    std::optional<std::string> currentLine;
};

// A line's row is built only when the page shows it: a long meeting opens with its first screen of rows.
struct LineUnit {
    MainWindowView window;
    std::shared_ptr<const TranscriptRows> rows;
    size_t index = 0;
    View body() const {
        const auto& l = rows->record->lines[index];
        const bool label = rows->numbers.empty() || rows->starts.contains(l.id);
        return window.lineRow(l, numberOf(rows->numbers, l.id), label, rows->voices, rows->both, rows->record.get(),
                              rows->currentLine == l.id, &rows->voiceNumbers);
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
    auto record = std::make_shared<const Session>(s);
    const bool voicesOn = settings.speakerVoices.get();
    auto shared = std::make_shared<TranscriptRows>();
    shared->record = record;
    shared->numbers = voicesOn ? SpeakerLabels::numbers(s.lines) : std::map<std::string, int>{};
    const bool voices = shared->voices = !shared->numbers.empty();
    shared->both = RecordList::heardBoth(s.lines);
    if (voices) shared->voiceNumbers = SpeakerLabels::voiceNumbers(s.lines);
    shared->starts = SpeakerLabels::runStarts(s.lines, shared->numbers);
    if (shared->both) shared->starts.merge(RecordList::placeStarts(s.lines));
    (void)state->player.time.get();  // the current line follows the playhead
    const auto currentLine = shared->currentLine = state->player.lineID(s);
    const std::shared_ptr<const TranscriptRows> lines = std::move(shared);
    const bool isLive = live(s);
    const bool pinned = state->pinned.get();
    const auto scrolled = hosts->scrolled;

    return ui::ScrollViewReader([=](const ui::ScrollProxy& proxy) {
        auto request = [proxy, scrolled](const std::string& id, UnitPoint anchor, bool animated) {
            if (scrolled) scrolled(id, anchor, animated);
            if (animated) ui::withAnimation(ui::Animation::easeInOut(0.35), [&] { proxy.scrollTo(id, anchor); });
            else proxy.scrollTo(id, anchor);
        };
        std::vector<View> rows;
        if (voices && self.hosts->speakerStrip) rows.push_back(self.hosts->speakerStrip(*record).padding(Edges::bottom, 8).id("speakerStrip"));
        rows.reserve(rows.size() + record->lines.size());
        for (size_t i = 0; i < record->lines.size(); ++i) rows.push_back(View(LineUnit{self, lines, i}).id(record->lines[i].id));
        View headerView = pinnedHeader(self.header(*record).padding(Edges::bottom, 16).id(PinnedHeader::top),
                                       ui::Binding<bool>{[st] { return st->pinned.peek(); }, [st](bool on) {
                                                             if (on != st->pinned.peek()) st->pinned.set(on);
                                                         }});
        View page = ui::VStack(HorizontalAlignment::leading, 0.0,
                               {headerView, ui::LazyVStack(HorizontalAlignment::leading, 0.0, std::move(rows))})
                        .environment<SpeakerNamesKey>(SpeakerLabels::names(*record))
                        .frame(View::FlexFrame{.maxWidth = 680})
                        .padding(Edges::horizontal, 40)
                        .padding(ui::EdgeInsets{6, 0, 36, 0})
                        .frame(View::FlexFrame{.maxWidth = INFINITY});
        View scroll = pageSpace(View(PageScroll{page}))
                          .onChange<size_t>(record->lines.size(),
                                            [record, isLive, request](const size_t&, const size_t&) {
                                                if (isLive && !record->lines.empty()) request(record->lines.back().id, UnitPoint::bottom(), true);
                                            })
                          .onChange<std::optional<std::string>>(currentLine,
                                                                [st, request](const auto&, const std::optional<std::string>& id) {
                                                                    if (id && st->player.playing.peek()) request(*id, UnitPoint::center(), true);
                                                                })
                          .onAppear([st, record, request] {
                              auto jump = st->jumpTo.peek();
                              if (!jump) return;
                              if (auto id = jumpTarget(record->lines, *jump)) request(*id, UnitPoint::top(), false);
                              st->jumpTo.set(std::nullopt);
                          });
        View bar = pinned ? self.pinnedBar(*record, 680, 40, [request] { request(PinnedHeader::top, UnitPoint::top(), true); }) : View();
        return scroll.overlay(bar, Alignment::top()).animation(ui::Animation::easeOut(0.15), pinned);
    });
}

}  // namespace ondrel
