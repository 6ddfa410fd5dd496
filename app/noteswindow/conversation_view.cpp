// The notes panel's root view: the running meeting as chat bubbles, or its notes.
#include <algorithm>

#include "app/coordinator/app_model.h"
#include "app/interpreting/interpreter.h"
#include "app/live/od.h"
#include "app/notes/notes_engine.h"
#include "app/noteswindow/notes_window_view.h"
#include "app/records/session_store.h"
#include "app/relay/relay_client.h"
#include "app/settings/ondrel_languages.h"
#include "app/settings/ondrel_settings.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::HorizontalAlignment;
using ui::VerticalAlignment;
using ui::View;

namespace {

// A code without a row in the language table is shown as it is.
std::string labelOf(const std::string& code) {
    const OndrelLanguage* row = OndrelLanguages::named(code);
    return row ? row->label : code;
}

// Lays one row out as a bubble, translation above source. A spacer on the left pushes the user's
// own rows to the right, and one on the right does the reverse for the others; it also keeps long
// text from filling the full width. A live row is slightly faded and outlined.
View bubble(const ConversationView::Row& r) {
    // A missing translation shows as an ellipsis, so a line that has only its source text so far
    // still gets a full bubble.
    std::vector<View> texts{ui::Text(r.primary.empty() ? "…" : r.primary)
                                .font(Font::system(15, FontWeight::medium))
                                .textSelection()
                                .fixedSize(false, true)
                                .id("primary")};
    if (!r.secondary.empty())
        texts.push_back(ui::Text(r.secondary).font(Font::system(12)).foregroundColor(Color::secondary()).textSelection().fixedSize(false, true).id("secondary"));
    View body = ui::VStack(HorizontalAlignment::leading, 4.0, std::move(texts))
                    .padding(ui::Edges::horizontal, 12)
                    .padding(ui::Edges::vertical, 9)
                    .background(ui::RoundedRectangle(16), r.mine ? OD::accent.opacity(0.12) : Color::quaternary().opacity(0.6))
                    .overlay(ui::RoundedRectangle(16).strokeBorder(r.live ? OD::accent.opacity(0.35) : Color::clear(), 1))
                    .opacity(r.live ? 0.85 : 1);
    std::vector<View> row;
    if (r.mine) row.push_back(ui::Spacer(40.0));
    row.push_back(body);
    if (!r.mine) row.push_back(ui::Spacer(40.0));
    return ui::HStack(VerticalAlignment::center, std::nullopt, std::move(row)).id(r.id);
}

View placeholder(const std::string& s) {
    return ui::Text(s)
        .font(Font::system(13))
        .foregroundColor(Color::tertiary())
        .frame(View::FlexFrame{.maxWidth = INFINITY})
        .padding(ui::Edges::top, 40)
        .id("empty");
}

}  // namespace

// Turns stored lines into rows in time order and, while live, adds up to two rows for the current
// live text, the other side first. In each pair the first string is the source text and the second
// its translation.
std::vector<ConversationView::Row> ConversationView::rows(const std::vector<TranscriptLine>& lines, bool live,
                                                          const std::pair<std::string, std::string>& them,
                                                          const std::pair<std::string, std::string>& me) {
    // Sorting a copy leaves the order of the given lines intact, which the search for recent lines
    // below relies on; the stable sort keeps lines with equal times in their given order.
    std::vector<TranscriptLine> sorted = lines;
    std::stable_sort(sorted.begin(), sorted.end(), [](const TranscriptLine& a, const TranscriptLine& b) { return a.t < b.t; });
    std::vector<Row> out;
    for (const auto& l : sorted) out.push_back({l.id, std::string(l.speaker) == "me", l.dst.value_or(""), l.src, false});
    if (!live) return out;
    std::vector<std::string> recent;
    // Takes the last three lines as given, not by time. The size check keeps the unsigned
    // subtraction from wrapping: 5 lines start at index 2, 2 lines at 0.
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) recent.push_back(lines[i].src);
    auto said = [&](const std::string& src) { return std::find(recent.begin(), recent.end(), src) != recent.end(); };
    // Live text whose source already stands among those recent lines is left out, or the same
    // sentence would show twice. The match is exact, so "Good" still shows beside a stored "Good
    // morning".
    if ((!them.first.empty() || !them.second.empty()) && !said(them.first)) out.push_back({"liveThem", false, them.second, them.first, true});
    if ((!me.first.empty() || !me.second.empty()) && !said(me.first)) out.push_back({"liveMe", true, me.second, me.first, true});
    return out;
}

// Reads the observed state, picks a session, and puts a header over either the notes or the
// conversation.
View ConversationView::body() const {
    auto tab = ui::useState<std::string>(initialTab);
    SessionStore& store = *model.store();
    Interpreter& interpreter = model.interpreter();
    NotesEngine& notes = model.notes();
    OndrelSettings& ondrel = model.ondrel();
    (void)model.relay()->auth.get();  // redrawn on the relay's changes
    const auto& all = store.sessions.get();  // observed: a new line redraws the conversation
    std::optional<Session> session = store.session(store.liveID.get());
    // Without a session for the live id, the first one in the store is shown, if there is one.
    if (!session && !all.empty()) session = all.front();
    // Both are needed: an id alone doesn't count as live once running is false. The flag switches
    // the dot, the stop button, the live rows, the placeholder texts and the source of the notes.
    const bool live = store.liveID.get().has_value() && model.running.get();
    const bool liveOK = interpreter.phase.get().kind == Interpreter::Phase::Kind::live;
    const auto& them = interpreter.liveThem.get();
    const auto& me = interpreter.liveMe.get();
    const bool hasLive = !(them.src.empty() && them.dst.empty() && me.src.empty() && me.dst.empty());
    // The stop callback runs after this function has returned, so it holds a pointer to the model,
    // which must outlive the button.
    AppModel* m = &model;

    std::vector<View> header;
    if (live) header.push_back(ui::Circle().fill(liveOK ? OD::live : OD::warn).frame(7.0, 7.0).id("liveDot"));
    header.push_back(ui::Text(localized("%@ ⇄ %@", labelOf(ondrel.theirs.get()), labelOf(ondrel.mine.get())))
                         .font(Font::system(12, FontWeight::semibold))
                         .lineLimit(1)
                         .id("pair"));
    header.push_back(ui::Spacer());
    header.push_back(ui::Picker("", tab.binding(), {{"conversation", localized("对话")}, {"notes", localized("纪要")}}, ui::PickerStyle::segmented)
                         .fixedSize()
                         .controlSize(ui::ControlSize::small)
                         .id("tabs"));
    if (live)
        header.push_back(ui::buttonStyle(ui::Button(ui::SystemImage("stop.fill"), ui::ButtonRole::destructive, [m] { m->requestStop(); }),
                                         ui::ButtonStyles::bordered())
                             .controlSize(ui::ControlSize::small)
                             .help(localized("结束同传"))
                             .id("stop"));
    View head = ui::HStack(VerticalAlignment::center, 8.0, std::move(header))
                    .padding(ui::Edges::leading, 76)
                    .padding(ui::Edges::trailing, 12)
                    .frame(std::nullopt, 40.0);

    View content;
    if (tab.get() == "notes") {
        // Points into the local session, so it is valid only within this call.
        const MeetingNotes* stored = session && session->notes ? &*session->notes : nullptr;
        std::vector<View> pane;
        // The placeholder needs both sources empty: notes in the engine or in the session are
        // enough to skip it. If there are notes but no host view to draw them, the pane stays
        // empty.
        if (!NotesWindowView::hasNotes(notes.notes.get()) && !(stored && NotesWindowView::hasNotes(*stored))) {
            pane.push_back(placeholder(live ? localized("听到几句后开始整理纪要") : localized("这场会议还没有纪要")));
        } else if (hosts && hosts->notesContent) {
            NotesWindowHosts::NotesContent c;
            // The conditional binds last: while live, or when the session has no notes to show,
            // the engine's are used, otherwise the stored ones. The null check must stand before
            // the dereference.
            c.notes = live || !stored || !NotesWindowView::hasNotes(*stored) ? notes.notes.get() : *stored;
            c.live = live;
            c.updating = notes.state.get() == NotesEngine::State::updating;
            pane.push_back(hosts->notesContent(c).padding(16));
        }
        content = ui::ScrollView(ui::Axis::vertical, true, ui::VStack(HorizontalAlignment::leading, 0.0, std::move(pane))).id("notesPane");
    } else {
        const std::vector<TranscriptLine> lines = session ? session->lines.read() : std::vector<TranscriptLine>{};
        std::vector<View> list;
        if (lines.empty() && !hasLive) list.push_back(placeholder(live ? localized("等对方开口…") : localized("开始同传后，对话会显示在这里")));
        for (const Row& r : rows(lines, live, {them.src, them.dst}, {me.src, me.dst})) list.push_back(bubble(r));
        // A clear strip that is always the last item, giving the scroll calls a fixed target
        // whatever rows precede it.
        list.push_back(View(Color::clear()).frame(std::nullopt, 1.0).id("end"));
        const size_t count = lines.size();
        // Joined so that one handler follows the translations of both sides; a change in live
        // source text alone doesn't scroll.
        const std::string liveDst = them.dst + me.dst;
        // Captures copies, so the closure doesn't depend on these locals. A change in the number
        // of stored lines scrolls with animation, while changing live translations jump straight
        // to the end.
        content = ui::ScrollViewReader([list, count, liveDst](const ui::ScrollProxy& proxy) {
                      return ui::ScrollView(ui::Axis::vertical, true, ui::LazyVStack(HorizontalAlignment::leading, 10.0, list).padding(14))
                          .onChange<size_t>(count,
                                            [proxy](const size_t&, const size_t&) {
                                                ui::withAnimation(ui::Animation{}, [&] { proxy.scrollTo("end", ui::UnitPoint::bottom()); });
                                            })
                          .onChange<std::string>(liveDst, [proxy](const std::string&, const std::string&) {
                              proxy.scrollTo("end", ui::UnitPoint::bottom());
                          });
                  }).id("conversation");
    }
    return ui::VStack(HorizontalAlignment::leading, 0.0, {head, ui::Divider(), content})
        .frame(View::FlexFrame{.minWidth = 300, .maxWidth = INFINITY, .minHeight = 220, .maxHeight = INFINITY,
                               .alignment = ui::Alignment::topLeading()})
        .background(Color::windowBackground());
}

}  // namespace ondrel
