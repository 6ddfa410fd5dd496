// The meetings list: the search field, the records by day with the older ones folded, and each row's menu.
#include "app/coordinator/app_model.h"
#include "app/live/breathing.h"
#include "app/live/flow_layout.h"
#include "app/live/avatar.h"
#include "app/live/od.h"
#include "app/live/palette.h"
#include "app/mainwindow/main_window_view.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "platform/runtime/run_loop.h"
#include "platform/system/file_manager.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

using platform::text::localized;
using platform::system::FileManager::reveal;
using namespace platform::ui::names;
using Status = FileImporter::Status;

namespace {

// An explicit renamed flag decides when there is one; without it the title itself is tested.
// Calling rfind with position 0 makes it a prefix test, and the trailing space counts: "会议 3"
// gives false, while "会议纪要" gives true.
bool ownTitle(const Session& s) {
    return s.renamed ? *s.renamed : s.title.rfind("会议 ", 0) != 0;
}

}  // namespace

// Queued and unfinished are answered from the status alone and leave the switch at once. A running
// import falls through to the phase and progress, which callers take from the importer rather than
// from the record, so they mean something only for the record being imported.
std::string MainWindowView::rowTag(const Status& status, FileImporter::Phase phase, double progress) {
    switch (status.kind) {
        case Status::Kind::queued: return localized("排队中");
        case Status::Kind::unfinished: return localized("没转完");
        case Status::Kind::running: break;
    }
    if (phase == FileImporter::Phase::translating) return localized("翻译中");
    // The fraction is cut, not rounded: 0.996 shows as 99%, so 100% does not appear before
    // progress has reached 1.
    if (phase == FileImporter::Phase::transcribing)
        return localized("转写中 %lld%%", static_cast<long long>(std::trunc(progress * 100)));
    return localized("准备中");
}

// ---- search field -------------------------------------------------------------------------------------------

View MainWindowView::searchField() const {
    // The shared pointer is copied so that the closures below hold the state themselves and do not
    // depend on this view object still existing when they run.
    auto st = state;
    // Text in the query keeps the field open even when searching is off, so a filter in force is
    // not hidden behind the placeholder.
    const bool editing = state->searching.get() || !state->query.get().empty();
    const bool hasText = !state->query.get().empty();
    std::vector<View> parts{ui::SystemImage("magnifyingglass").font(Font::system(12, FontWeight::medium)).foregroundColor(Palette::secondary)};
    if (editing) {
        ui::Binding<std::string> text{[st] { return st->query.peek(); }, [st](std::string q) { st->query.set(std::move(q)); }};
        ui::Binding<bool> focus{[st] { return st->searchFocused.peek(); },
                                [st](bool on) {
                                    st->searchFocused.set(on);
                                    // Losing focus closes the search only when nothing was typed.
                                    // With text left in it the field stays, since a query that is
                                    // not empty counts as editing.
                                    if (!on && st->query.peek().empty()) st->searching.set(false);
                                }};
        parts.push_back(ui::TextField(localized("搜索会议"), text)
                            .environment<ui::TextFieldStyleKey>(ui::TextFieldStyle::plain)
                            .focused(focus)
                            .onExitCommand([st] {
                                // These set the state directly and do not pass through the setter
                                // of the focus binding, so searching has to be cleared here as
                                // well; otherwise the empty field would stay open in place of the
                                // placeholder.
                                st->query.set("");
                                st->searchFocused.set(false);
                                st->searching.set(false);
                            })
                            .onAppear([st] {
                                // Focus is asked for on a later turn of the main run loop, once
                                // the pass in which the field appears is over. The weak pointer
                                // keeps the waiting task from holding the state: if the window's
                                // state has gone by then, nothing happens.
                                platform::runtime::RunLoop::main().post([weak = std::weak_ptr<MainWindowState>(st)] {
                                    if (auto s = weak.lock()) s->searchFocused.set(true);
                                });
                            })
                            .id("searchText"));
    } else {
        parts.push_back(ui::Text(localized("搜索会议")).foregroundColor(Palette::tertiary).id("searchPlaceholder"));
        parts.push_back(ui::Spacer());
    }
    // The clear button takes the place of the shortcut hint while there is text. It empties the
    // query and leaves searching and focus as they are, so a user who was typing can go on in the
    // same field.
    if (hasText)
        parts.push_back(ui::buttonStyle(ui::Button(ui::SystemImage("xmark.circle.fill").foregroundColor(Palette::tertiary),
                                                   [st] { st->query.set(""); }),
                                        ui::ButtonStyles::plain())
                            .help(localized("清除"))
                            .id("clearSearch"));
    else
        parts.push_back(ui::Text(localized("⌘F")).font(Font::system(11, FontWeight::medium)).foregroundColor(Palette::tertiary).id("searchHint"));
    const bool focused = state->searchFocused.get();
    return ui::HStack(VerticalAlignment::center, 7.0, std::move(parts))
        .font(Font::system(13))
        .padding(Edges::horizontal, 10)
        .frame(std::nullopt, 32.0)
        .background(ui::RoundedRectangle(9).fill(ui::Color::whiteColor()))
        .overlay(focused ? ui::RoundedRectangle(9).strokeBorder(OD::accent.opacity(0.55), 1.5) : ui::RoundedRectangle(9).strokeBorder(hairline, 1))
        .contentShape(ui::Rectangle())
        .onTapGesture([st] { st->startSearch(); })
        .padding(Edges::horizontal, 8)
        .id("searchField");
}

// ---- rows ---------------------------------------------------------------------------------------------------

View MainWindowView::sessionRow(const Session& s, bool highlighted) const {
    const bool isLive = live(s);
    const auto status = importStatus(s);
    std::vector<View> title;
    if (isLive) title.push_back(View(BreathingDot{6}).id("liveDot"));
    // The two marks exclude each other. A source file wins; the waveform is for a record that has
    // a recording path but no lines of text yet, and it goes away once the first line exists.
    if (s.sourceFile)
        title.push_back(ui::SystemImage("doc").font(Font::system(11)).foregroundColor(Palette::secondary).id("docMark"));
    else if (s.sourcePath && s.lines.empty())
        title.push_back(
            ui::SystemImage("waveform").font(Font::system(11)).foregroundColor(Palette::secondary).help(localized("只有录音")).id("audioMark"));
    title.push_back(ui::Text(RecordList::rowTitle(s)).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::ink).lineLimit(1).id("rowTitle"));
    title.push_back(ui::Spacer(0.0));
    // A record without an import status gets no tag. The importer's phase is read here, while the
    // row is built, so it reaches the tag without being kept in the record.
    if (status) {
        const bool running = status->kind == Status::Kind::running;
        title.push_back(View(Tag{rowTag(*status, importer.phase.get(), importProgress()), running}).id("rowTag"));
    }
    std::vector<View> label{ui::HStack(VerticalAlignment::center, 6.0, std::move(title))};
    if (auto preview = RecordList::preview(s))
        label.push_back(ui::Text(*preview)
                            .font(Font::system(12))
                            .foregroundColor(Palette::secondary)
                            .lineLimit(2)
                            .lineSpacing(1)
                            .fixedSize(false, true)
                            .padding(Edges::top, 3)
                            .id("rowPreview"));
    std::vector<View> meta;
    // A live record shows a fixed text instead of time and length, so this line of its row does
    // not change as the recording grows.
    if (isLive)
        meta.push_back(ui::Text(localized("正在记录")).foregroundColor(Palette::accentInk).id("rowMeta"));
    else
        meta.push_back(ui::Text(RecordList::rowTime(s) + " · " + RecordList::length(s)).foregroundColor(Palette::tertiary).id("rowMeta"));
    meta.push_back(ui::Spacer(6.0));
    if (auto flags = RecordList::flags(s)) meta.push_back(ui::Text(*flags).foregroundColor(Palette::tertiary).id("rowFlags"));
    label.push_back(ui::HStack(VerticalAlignment::center, 6.0, std::move(meta))
                        .font(Font::system(11))
                        .monospacedDigit()
                        .lineLimit(1)
                        .padding(Edges::top, 6));
    auto st = state;
    // The id is copied because the button runs later, when the reference to the record may no
    // longer be valid.
    const std::string id = s.id;
    View row = ui::VStack(HorizontalAlignment::leading, 0.0, std::move(label))
                   .padding(10)
                   .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = ui::Alignment::leading()})
                   .background(ui::RoundedRectangle(9).fill(highlighted ? OD::accent.opacity(0.1) : ui::Color::clear()))
                   .contentShape(ui::Rectangle());
    const MainWindowView self = *this;
    const std::string tip = isLive ? localized("正在记录") : RecordList::when(s) + " · " + RecordList::length(s);
    View button = ui::buttonStyle(ui::Button(row, [st, id] { st->selection.set(id); }), ui::ButtonStyles::plain())
                      .help(tip)
                      .contextMenu(rowMenu(s));
    if (highlighted) button = button.accessibilityAddTraits(ui::Trait::isSelected);
    return button;
}

// True for a recording that is a regular file on disk and whose import is either absent or
// unfinished; a queued or running one is refused, so it cannot be started twice from here. The
// error_code form does not throw: a path that cannot be examined counts as not there.
bool MainWindowView::canRetranscribe(const Session& s) const {
    if (!s.sourcePath) return false;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*s.sourcePath, ec)) return false;
    const auto status = importStatus(s);
    return !status || status->kind == Status::Kind::unfinished;
}

// Takes an id and looks the record up again, because the menu item that calls this can outlive the
// record it was built from. A record that has gone, or whose import has since been queued, ends
// the call quietly.
void MainWindowView::retranscribe(const std::string& id) const {
    auto s = store.session(id);
    // The file is checked again when chosen: a retry empties the lines before it reads the file.
    if (!s || !canRetranscribe(*s)) return;
    // The question is asked only when there is text to lose; a record without lines goes straight
    // to the retry. Button 0 replaces the text and any other answer leaves the record untouched.
    // Return is tied to button 1, cancel, so a hasty key press does not destroy a transcript.
    if (!s->lines.empty()) {
        ui::Alert alert;
        alert.style = ui::Alert::Style::warning;
        alert.messageText = localized("重新转写这场会议？");
        alert.informativeText = localized("现有的文字记录会被新转出的文字替换。");
        alert.buttons = {localized("重新转写"), localized("取消")};
        alert.destructiveButton = 0;
        alert.returnButton = 1;
        if (ui::runAlert(alert) != 0) return;
    }
    importer.retry(id, std::nullopt);
}

// The items capture copies of the id and paths, not the record, since they run after this call has
// returned. What can change in between is tested again by the validate functions or in the action
// itself.
std::vector<ui::MenuItem> MainWindowView::rowMenu(const Session& s) const {
    std::vector<MenuItem> items;
    std::error_code ec;
    // The file is looked for again as the menu opens: one removed since the row was drawn is not offered.
    if (s.sourcePath && std::filesystem::exists(*s.sourcePath, ec)) {
        const std::filesystem::path file = *s.sourcePath;
        MenuItem show = MenuItem::button(localized("显示原文件"), [file] { reveal({file}); });
        show.validate = [file] {
            std::error_code e;
            return std::filesystem::exists(file, e);
        };
        items.push_back(show);
    }
    // Joining an empty last part ends the path with a separator, as in root/id/, which marks it as
    // a directory.
    const std::filesystem::path folder = store.root() / s.id / "";
    items.push_back(MenuItem::button(localized("在 Finder 中显示"), [folder] { reveal({folder}); }));
    const MainWindowView self = *this;
    const std::string id = s.id;
    if (canRetranscribe(s)) {
        MenuItem again = MenuItem::button(localized("重新转写"), [self, id] { self.retranscribe(id); });
        // The record is fetched again by id, so an import that was queued after the menu was
        // built, or a deleted record, makes the item invalid.
        again.validate = [self, id] {
            auto record = self.store.session(id);
            return record && self.canRetranscribe(*record);
        };
        items.push_back(again);
    }
    // Offered only when there is something to go back to: the title counts as the user's own and
    // the notes carry a title that is not empty.
    if (ownTitle(s) && s.notes && !s.notes->title.value_or("").empty()) {
        SessionStore* store_ = &store;
        items.push_back(MenuItem::button(localized("恢复自动标题"), [store_, id] { store_->rename(id, ""); }));
    }
    // Plain pointers to objects this view refers to but does not own; the store and the importer
    // must outlive the menu and its actions.
    FileImporter* importer_ = &importer;
    SessionStore* store_ = &store;
    // The import is cancelled before the record is removed, so that it is not left working for a
    // record that no longer exists. The item is disabled for the live record, as judged when the
    // menu is built.
    MenuItem del = MenuItem::button(localized("删除"), [importer_, store_, id] {
        importer_->cancel(id);
        store_->remove(id);
    });
    items.push_back(del.enable(!live(s)));
    return items;
}

// ---- pane ---------------------------------------------------------------------------------------------------

namespace {

// Tries the remembered place first and trusts it only if the id there matches, so the usual lookup
// needs no scan; after an insertion or removal it falls back to a linear search. The result points
// into the store's own vector and must not be kept past a change to it. Null means the record is
// gone.
const Session* findRecord(const SessionStore& store, const std::string& id, size_t at) {
    const auto& all = store.sessions.peek();
    if (at < all.size() && all[at].id == id) return &all[at];
    for (const auto& s : all)
        if (s.id == id) return &s;
    return nullptr;
}

// A record's row, built again only when what it shows of the record changes: a line added to the live
// record past its first few leaves its row as it was.
struct RowView {
    MainWindowView window;
    std::string id;
    // A hint for findRecord, left out of the comparison below: a record that merely moves keeps
    // its row, and a stale place costs a scan, not a wrong record.
    size_t at = 0;
    bool highlighted = false;
    // What the row and its menu show of the record.
    bool live = false, sourceFile = false, audioOnly = false, fileThere = false, retranscribe = false, restoreTitle = false;
    std::optional<Status> status;
    // Stays 0 unless this record's import is running, so progress on one record does not make the
    // other rows unequal.
    double progress = 0;
    std::string title, meta, tip;
    std::optional<std::string> preview, flags, sourcePath;

    // The window member is declared first and therefore initialized first; the later initializers
    // read it and not w, which has been moved from by then. The values are taken once, including
    // the look at the disk, and are what two rows are compared by.
    RowView(MainWindowView w, const Session& s, size_t place, bool on)
        : window(std::move(w)), id(s.id), at(place), highlighted(on), live(window.live(s)), sourceFile(s.sourceFile.has_value()),
          audioOnly(s.sourcePath && s.lines.empty()), status(window.importStatus(s)), title(RecordList::rowTitle(s)),
          preview(RecordList::preview(s)), flags(RecordList::flags(s)), sourcePath(s.sourcePath) {
        if (status && status->kind == Status::Kind::running) progress = window.importProgress();
        // For a live record meta and tip stay empty, so its growing length does not count as a
        // change and the row is not built again for it.
        if (!live) {
            const std::string length = RecordList::length(s);
            meta = RecordList::rowTime(s) + " · " + length;
            tip = RecordList::when(s) + " · " + length;
        }
        std::error_code ec;
        fileThere = s.sourcePath && std::filesystem::exists(*s.sourcePath, ec);
        retranscribe = window.canRetranscribe(s);
        restoreTitle = ownTitle(s) && s.notes && !s.notes->title.value_or("").empty();
    }
    // Decides whether the built row can be kept. The window is compared by the identity of its
    // state and store, since each row holds its own copy of it. Anything new that sessionRow or
    // rowMenu shows of a record must be added both here and in the constructor, or the row will go
    // on showing the old value.
    bool operator==(const RowView& o) const {
        return window.state == o.window.state && &window.store == &o.window.store && id == o.id && highlighted == o.highlighted &&
               live == o.live && sourceFile == o.sourceFile && audioOnly == o.audioOnly && fileThere == o.fileThere &&
               retranscribe == o.retranscribe && restoreTitle == o.restoreTitle && status == o.status && progress == o.progress &&
               title == o.title && meta == o.meta && tip == o.tip && preview == o.preview && flags == o.flags && sourcePath == o.sourcePath;
    }
    // The record is looked up afresh and not stored, so the row is drawn from current data; one
    // that has gone gives an empty view.
    View body() const {
        const Session* s = findRecord(window.store, id, at);
        return s ? window.sessionRow(*s, highlighted) : View();
    }
};

// A row is built only when the list shows it: a search over a thousand records builds the few rows on
// screen, not every match. It finds its record by id, at the place it had in the store when the list was
// built unless the store has changed since, and looks at it again alone when its record changes.
struct RowUnit {
    MainWindowView window;
    std::string id;
    size_t at = 0;
    bool highlighted = false;
    // The two values read first are discarded: the reads are there to tie this row to the record's
    // stamp and to the day, because findRecord peeks at the store and so ties it to nothing.
    View body() const {
        (void)window.state->stamp(id).get();
        (void)window.state->day.get();  // its time names the day relative to today
        const Session* s = findRecord(window.store, id, at);
        // The place is worked out again from the pointer found: a record remembered at 4 but now
        // at 5 hands 5 on, and the lookup in RowView then succeeds at once.
        return s ? ui::EquatableView(RowView{window, *s, size_t(s - window.store.sessions.peek().data()), highlighted}) : View();
    }
};

// The list below the search field, kept as it was while the listing it shows stays the same: a letter
// that leaves the matches as they were builds the search field again, not the rows.
struct MeetingRows {
    MainWindowView window;
    bool filtered = false;  // a query is set: every section shows, none is folded
    std::string unmatched;  // the query, when it found no record
    // The listing is not compared, because body reads it itself and follows its changes. Going
    // from "a" to "ab" while both match something leaves filtered true and unmatched empty, so the
    // views are equal; when neither matches, the query differs and the message is built again.
    bool operator==(const MeetingRows& o) const {
        return window.state == o.window.state && filtered == o.filtered && unmatched == o.unmatched;
    }
    View body() const {
        auto st = window.state;
        const bool showOlder = st->showOlder.get();
        const auto& listing = st->listing.get();
        const auto& groups = listing.sections;
        // A selection whose record is gone highlights what none would: the record shown instead.
        std::optional<std::string> highlighted = st->selection.get();
        // Only the local copy falls back to the newest record; the selection held in the state is
        // left as it is.
        if (!highlighted || !window.store.find(highlighted)) highlighted = listing.newest;
        std::vector<View> rows;
        // Folding needs at least two sections and no query. With four sections, one shows while
        // folded and four when opened; with a query, or with a single section, shown is simply the
        // number of sections, which may be 0.
        const bool folds = !filtered && groups.size() >= 2;
        const size_t shown = folds && !showOlder ? 1 : groups.size();
        for (size_t g = 0; g < shown; ++g) {
            rows.push_back(ui::Text(groups[g].title)
                               .font(Font::system(11, FontWeight::semibold))
                               .foregroundColor(Palette::tertiary)
                               .padding(Edges::horizontal, 10)
                               .padding(ui::EdgeInsets{g == 0 ? 2.0 : 16.0, 0, 4, 0})
                               .id("header." + groups[g].title));
            // The prefixes "row." and "header." keep the ids of records and section titles apart
            // within the one list.
            for (const auto& row : groups[g].rows)
                rows.push_back(View(RowUnit{window, row.id, row.at, highlighted == row.id}).id("row." + row.id));
        }
        // The button stays after the older sections have been opened, since it is also the way to
        // fold them again.
        if (folds) {
            View chevron = ui::SystemImage("chevron.right").font(Font::system(10, FontWeight::semibold));
            if (showOlder) chevron = chevron.rotationEffect(-90);
            rows.push_back(ui::buttonStyle(ui::Button(ui::HStack(VerticalAlignment::center, std::nullopt,
                                                                 {ui::Text(showOlder ? localized("收起更早的会议") : localized("更早的会议")),
                                                                  ui::Spacer(), chevron.id("foldChevron")})
                                                          .font(Font::system(12))
                                                          .foregroundColor(Palette::secondary)
                                                          .padding(Edges::horizontal, 10)
                                                          .frame(std::nullopt, 32.0)
                                                          .contentShape(ui::Rectangle()),
                                                      [st] {
                                                          // The value is read at the time of the click and not
                                                          // taken from the showOlder captured when the list
                                                          // was built.
                                                          ui::withAnimation(ui::Animation::easeOut(0.2),
                                                                            [st] { st->showOlder.set(!st->showOlder.peek()); });
                                                      }),
                                           ui::ButtonStyles::plain())
                               .padding(Edges::top, 8)
                               .id("fold"));
        }
        auto empty = [](std::string text, const char* id) {
            return ui::Text(std::move(text)).font(Font::system(12)).foregroundColor(Palette::tertiary).padding(Edges::horizontal, 10).padding(Edges::top, 4).id(id);
        };
        // An empty store is tested first, so it says there are no meetings even while a query is
        // set; the no-match text is for a store that has records.
        if (listing.none) rows.push_back(empty(localized("还没有会议"), "noMeetings"));
        else if (groups.empty()) rows.push_back(empty(localized("没有找到“%@”", unmatched), "noMatch"));
        return View(PageScroll{ui::LazyVStack(HorizontalAlignment::leading, 2.0, std::move(rows))
                                   .padding(Edges::horizontal, 8)
                                   .padding(Edges::bottom, 12)});
    }
};

}  // namespace

// Reads the query and the listing here, so typing rebuilds this pane and the search field, while
// the comparison around MeetingRows decides whether the list below has to follow.
View MainWindowView::meetingsNav() const {
    const std::string& query = state->query.get();
    const auto& listing = state->listing.get();
    // The query is handed down only in this case. Passing it every time would make the list
    // unequal at each letter typed, even when the matches had not changed.
    const bool unmatched = !listing.none && listing.sections.empty();
    return ui::VStack(HorizontalAlignment::leading, 0.0,
                      {searchField().padding(ui::EdgeInsets{6, 0, 12, 0}),
                       ui::EquatableView(MeetingRows{*this, !query.empty(), unmatched ? query : std::string()}).id("meetingsScroll")});
}

}  // namespace ondrel
