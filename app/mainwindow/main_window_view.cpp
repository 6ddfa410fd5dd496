// The main window's root: sidebar beside the detail area, drops, the show requests and the player.
#include "app/mainwindow/main_window_view.h"

#include <cmath>

#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model.h"
#include "app/import/import_views.h"
#include "app/interpreting/on_device_download.h"
#include "app/live/avatar.h"
#include "app/live/brand.h"
#include "app/live/od.h"
#include "app/live/palette.h"
#include "app/mainwindow/session_notes_view.h"
#include "app/notes/notes_engine.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/sharing/share_client.h"
#include "app/sharing/share_sheet.h"
#include "app/sidebar/live_now_bar.h"
#include "app/sidebar/record_title_field.h"
#include "app/sidebar/recording_player_bar.h"
#include "app/sidebar/sidebar_account.h"
#include "app/settingswindow/settings_view.h"
#include "app/speakers/speaker_undo.h"
#include "app/speakers/views/speaker_views.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

// Fills each slot with the app's real view. The closures keep a plain pointer to the model, so the
// model must outlive the hosts. A slot left empty elsewhere, as in a test, is checked before use
// and simply leaves its part of the window out.
MainWindowHosts MainWindowHosts::real(AppModel& model, std::shared_ptr<MainWindowState> state) {
    AppModel* m = &model;
    MainWindowHosts h;
    // The state is held weakly, so the title field's closure does not keep it alive. Once the
    // state is gone the field still gets the record, with a null title.
    h.titleField = [m, weak = std::weak_ptr<MainWindowState>(state)](const Session& s) {
        auto st = weak.lock();
        return View(RecordTitleField{s, *m->store(), st ? st->title(s.id) : nullptr});
    };
    h.playerBar = [](RecordingPlayer& player) { return View(RecordingPlayerBar{player}); };
    h.importStatusStrip = [m](const Session& s) { return View(ImportStatusStrip{m->importer(), s}); };
    h.recordingLanguageStrip = [m](const Session& s) { return View(RecordingLanguageStrip{m->importer(), s}); };
    h.dropOverlay = [] { return View(ImportDropOverlay{}); };
    h.settingsPage = [m] { return View(SettingsView(*m, m->settings(), m->installer())); };
    h.account = [m] { return View(SidebarAccount{*m, *m->relay()}); };
    h.liveBar = [m] { return View(LiveNowBar{*m, m->interpreter()}); };
    h.speakerStrip = [m](const Session& s) { return View(SpeakerStrip{*m, s, std::nullopt}); };
    h.undoToast = [m](const std::optional<std::string>& session) {
        return View(SpeakerUndoToast{&m->speakerUndoOffer, session, [m] { m->undoSpeakerEdit(); }});
    };
    // Each build of the sheet makes a new ShareClient over the model's one relay. onClose is
    // handed in by detail(), which clears the record being shared.
    h.shareSheet = [m](const Session& s, std::function<void()> onClose) {
        return View(ShareSheet{s, std::make_shared<ShareClient>(m->relay()), std::move(onClose), *m->relay()});
    };
    return h;
}

// The hosts are made from a copy of the state pointer before the last line moves it into the view;
// the other way round they would get a null state. model.store() is dereferenced, so the store
// must exist by now.
MainWindowView MainWindowView::make(AppModel& model, std::shared_ptr<MainWindowState> state) {
    auto hosts = std::make_shared<const MainWindowHosts>(MainWindowHosts::real(model, state));
    return MainWindowView{model, *model.store(), model.settings(), model.importer(), std::move(state), std::move(hosts)};
}

// Both the records and the query are read with get(), so whatever view builds from this list is
// built again when either changes.
std::vector<const Session*> MainWindowView::filtered() const { return state->search.filter(store.sessions.get(), state->query.get()); }

// Keeps the media files of a drop and ignores the rest: one recording dropped with one text file
// imports the recording and returns true. With no media file it returns false and changes neither
// the pane nor the importer.
bool MainWindowView::drop(const std::vector<std::string>& paths) const {
    std::vector<std::filesystem::path> taken;
    for (const auto& p : paths)
        if (FileImporter::isMediaFile(p)) taken.emplace_back(p);
    if (taken.empty()) return false;
    // Leaves the settings page first, since detail() shows no record while that pane is up.
    model.mainPane.set(MainPane::meetings);
    model.importFiles(taken);
    return true;
}

// ---- body -------------------------------------------------------------------------------------------------

namespace {

// The sidebar and the detail area are built as units of their own: a keystroke in the search builds the
// list again, not the record page beside it.
struct SidebarUnit {
    MainWindowView window;
    View body() const { return window.sidebar(); }
};
struct DetailUnit {
    MainWindowView window;
    View body() const { return window.detail(); }
};
// The shown record's page, built again alone when the record changes which page it shows: a line added
// to the live record leaves the bars below it and the list beside it as they are, and the transcript's
// scroll view around its lines (they follow the record from inside it).
struct PageUnit {
    MainWindowView window;
    // The id is kept instead of a pointer to the record. It is looked up at each build, so a
    // record deleted meanwhile gives an empty view and not a dangling pointer.
    std::string id;
    View body() const {
        (void)window.state->outline(id).get();
        const Session* s = window.store.find(id);
        return s ? window.page(*s) : View();
    }
};

}  // namespace

View MainWindowView::body() const {
    // The callbacks below run after body() has returned, so they capture this copy and not the
    // this pointer. The copy is cheap to share: it refers to the same model and holds the same
    // state pointer.
    const MainWindowView self = *this;
    std::vector<View> columns;
    if (model.sidebarShown.get()) columns.push_back(View(SidebarUnit{*this}).transition(ui::Transition::slide));
    // The width is compared through peek(), which does not tie the build to it, and set only when
    // it differs. A frame that moves but stays 800 wide sets nothing.
    columns.push_back(View(DetailUnit{*this}).frame(View::FlexFrame{.maxWidth = INFINITY, .maxHeight = INFINITY}).onFrameChange("", [self](ui::Rect r) {
        if (r.width != self.state->detailWidth.peek()) self.state->detailWidth.set(r.width);
    }));
    // The last background is an invisible button that exists only to carry the Cmd+F shortcut to
    // startSearch().
    View content = ui::HStack(VerticalAlignment::top, 0.0, std::move(columns))
                       .frame(View::FlexFrame{.maxWidth = INFINITY, .maxHeight = INFINITY, .alignment = Alignment::topLeading()})
                       .background(ui::Color::whiteColor())
                       .background(ui::Button("", [self] { self.state->startSearch(); }).opacity(0).keyboardShortcut("f", ui::KeyModifiers::cmd()));
    auto st = state;
    // Read with get() so that the overlay comes and goes with the drag; the drop binding further
    // down only peeks at the same value and sets it.
    const bool dropping = state->dropping.get();
    AppModel* m = &model;
    (void)model.translationDownload.get();  // a new pair builds the modifier again
    // The binding reads the pair with peek(), which is why the get() above is needed to notice a
    // new one.
    content = onDeviceTranslationDownload(content,
                                          TranslationDownloadBinding{[m] { return m->translationDownload.peek(); },
                                                                     [m](std::optional<OnDeviceTranslation::Pair> p) { m->translationDownload.set(p); }},
                                          [m] { m->refreshFreeTranslation(); });
    return content.overlay(dropping && hosts->dropOverlay ? hosts->dropOverlay() : View())
        .dropDestination([self](const std::vector<std::string>& paths, ui::Point) { return self.drop(paths); },
                         ui::Binding<bool>{[st] { return st->dropping.peek(); }, [st](bool on) { st->dropping.set(on); }})
        .id("mainWindow");
}

// The pane above takes all the free height, which keeps the account view at the bottom for both
// settings and meetings. The 1-point hairline is an overlay, so it lies inside the 264 points and
// adds no width.
View MainWindowView::sidebar() const {
    View pane = model.mainPane.get() == MainPane::settings
                    ? settingsNav().padding(Edges::horizontal, 8).padding(Edges::top, 4).id("settingsNav")
                    : meetingsNav().id("meetingsNav");
    return ui::VStack(HorizontalAlignment::leading, 0.0,
                      {pane.frame(View::FlexFrame{.maxWidth = INFINITY, .maxHeight = INFINITY, .alignment = Alignment::topLeading()}),
                       hosts->account ? hosts->account() : View()})
        .frame(264.0, std::nullopt)
        .frame(View::FlexFrame{.maxHeight = INFINITY})
        .background(listTint)
        .overlay(View(ui::Rectangle().fill(hairline)).frame(1.0, std::nullopt), Alignment::trailing())
        .id("sidebar");
}

// ---- detail -----------------------------------------------------------------------------------------------

View MainWindowView::detail() const {
    // Settings win over a shown record. state->shown is left as it is, so going back to meetings
    // brings the same record up again.
    if (model.mainPane.get() == MainPane::settings) return hosts->settingsPage ? hosts->settingsPage().id("settings") : View();
    const auto shown = state->shown.get();
    // The shown id can be unset or name a record no longer in the store; both end at the welcome
    // page.
    const Session* record = shown ? store.find(shown) : nullptr;
    if (!record) return welcome();
    const Session& s = *record;
    const bool isLive = live(s);
    std::vector<View> rows{View(PageUnit{*this, s.id})};
    // Read, so that a player let go for a file it cannot play takes the bar with it.
    (void)state->player.unplayable.get();
    // The player may hold another record than the one on the page: with A loaded and B shown, no
    // bar appears. The live test keeps this bar and the live bar below from appearing together.
    if (!isLive && state->player.sessionID.get() == s.id && state->player.player && hosts->playerBar)
        rows.push_back(hosts->playerBar(state->player).id("playerBar"));
    if (isLive && hosts->liveBar) rows.push_back(hosts->liveBar().id("liveBar"));
    View d = ui::VStack(HorizontalAlignment::leading, 0.0, std::move(rows))
                 .frame(View::FlexFrame{.maxWidth = INFINITY, .maxHeight = INFINITY, .alignment = Alignment::topLeading()});
    // The toast is given the sidebar's selection, not the shown record, and that selection may be
    // empty.
    if (hosts->undoToast) d = d.overlay(hosts->undoToast(state->selection.get()), Alignment::bottom());
    auto st = state;
    // The record is captured for the sheet's content at build time, while the binding peeks at the
    // current value. Only closing is handled by the setter, as opening needs a record and not just
    // true.
    const auto sharing = state->sharing.get();
    if (hosts->shareSheet)
        d = d.sheet(ui::Binding<bool>{[st] { return st->sharing.peek().has_value(); },
                                      [st](bool on) {
                                          if (!on) st->sharing.set(std::nullopt);
                                      }},
                    [h = hosts, st, sharing] {
                        // The content can be asked for with nothing to share, and dereferencing
                        // the empty optional would be undefined.
                        if (!sharing) return View();
                        return h->shareSheet(*sharing, [st] { st->sharing.set(std::nullopt); });
                    });
    return d;
}

View MainWindowView::page(const Session& s) const {
    const bool lines = !s.lines.empty() && !(shownTab() == "notes" && !importStatus(s));
    // Every page but the transcript's shows what changes with the record outside its own views.
    if (!lines) (void)state->stamp(s.id).get();
    if (!s.lines.empty() && shownTab() == "notes" && !importStatus(s)) {
        // Never reached: the shown tab maps "notes" to the transcript.
        const MainWindowView self = *this;
        View notes = View(SessionNotesView{model, model.notes(), *model.dora(), s, header(s),
                                           [self, s](std::function<void()> toTop) { return self.pinnedBar(s, 680, 40, std::move(toTop)); },
                                           [self](double t) { self.notesJump(t); }})
                         .id("notes." + s.id);
        if (quotesShown()) notes = notes.overlay(quotes(s).frame(300.0, std::nullopt).padding(Edges::trailing, 24), Alignment::trailing());
        return notes;
    }
    // A record with text shows its transcript even while its import is still running. The record's
    // id is part of the view's id, so two records' transcripts never pass for the same view.
    if (!s.lines.empty()) return transcript(s).id("transcript." + s.id);
    {
        std::string empty;
        // The order of the cases decides the text. Live comes first, then an import that has a
        // status other than unfinished. An unfinished one falls through to the source tests, where
        // sourceFile is asked before sourcePath: a record with both gets the "nothing recorded"
        // text, one with only sourcePath the "no transcript yet" text.
        const auto status = importStatus(s);
        if (live(s)) empty = localized("正在听，说话的内容会出现在这里");
        else if (status && status->kind != FileImporter::Status::Kind::unfinished) empty = localized("转出的文字会陆续出现在这里");
        else if (s.sourceFile) empty = localized("这场会议没有记录到内容");
        else if (s.sourcePath) empty = localized("还没有文字记录");
        else empty = localized("这场会议没有记录到内容");
        // The 680 limit is set before the padding, so with 40 on each side the header block takes
        // up to 760 points.
        View page = View(PageScroll{header(s)
                                        .frame(View::FlexFrame{.maxWidth = 680})
                                        .padding(Edges::horizontal, 40)
                                        .padding(ui::EdgeInsets{6, 0, 36, 0})
                                        .frame(View::FlexFrame{.maxWidth = INFINITY})});
        // The empty text is laid over the page's frame and not put in the scroll view, so it stays
        // in place when the header scrolls.
        return page.frame(View::FlexFrame{.maxWidth = INFINITY, .maxHeight = INFINITY})
            .overlay(ui::Text(empty).font(Font::system(13)).foregroundColor(Palette::secondary).id("emptyState"))
            .id("emptyPage");
    }
}

// The two values are read and dropped: get() ties the view being built to them, so it is built
// again when the current import or the queue changes. Empty when the importer has no status for
// the record.
std::optional<FileImporter::Status> MainWindowView::importStatus(const Session& s) const {
    (void)importer.current.get();
    (void)importer.queue.get();
    return importer.status(s);
}

// Same pattern as importStatus(), here for the five values that progress moves with. Without these
// reads the calling view could keep showing an old figure.
double MainWindowView::importProgress() const {
    (void)importer.phase.get();
    (void)importer.heard.get();
    (void)importer.duration.get();
    (void)importer.toTranslate.get();
    (void)importer.untranslated.get();
    return importer.progress();
}

// Stands in whenever detail() finds no record to show, which includes a shown id missing from a
// store that still has others. The buttons capture the model's address because they outlive this
// call.
View MainWindowView::welcome() const {
    AppModel* m = &model;
    return ui::VStack(
               HorizontalAlignment::center, 0.0,
               {View(BrandMark{64, false}).shadow(Palette::accent.opacity(0.22), 14, 0, 8),
                ui::Text(localized("还没有会议")).font(Font::system(24, FontWeight::bold)).foregroundColor(Palette::ink).padding(Edges::top, 24),
                ui::Text(localized("在 Zoom、Meet 或 Teams 开会时开始同传，每场会议都会以双语记录存在这里。"))
                    .font(Font::system(14))
                    .foregroundColor(Palette::secondary)
                    .multilineTextAlignment(ui::TextAlignment::center)
                    .lineSpacing(2)
                    .padding(Edges::top, 8),
                ui::Button(ui::HStack(VerticalAlignment::center, 6.0,
                                      {ui::SystemImage("waveform"), ui::Text(localized("开始同传"))})
                               .font(Font::system(14, FontWeight::semibold))
                               .padding(Edges::horizontal, 8)
                               .frame(std::nullopt, 30.0),
                           [m] {
                               // openPanel may be unset, and then the button does nothing.
                               if (m->openPanel) m->openPanel();
                           })
                    .environment<ui::ButtonStyleKey>(ui::ButtonStyles::borderedProminent())
                    .tint(OD::accent)
                    .controlSize(ui::ControlSize::large)
                    .padding(Edges::top, 28)
                    .id("startButton"),
                ui::buttonStyle(ui::Button(ui::Text(localized("或导入录音、视频…")).font(Font::system(13)).foregroundColor(Palette::link),
                                           [m] { m->chooseImportFiles(); }),
                                ui::ButtonStyles::plain())
                    .padding(Edges::top, 14)
                    .id("importButton")})
        .frame(View::FlexFrame{.maxWidth = 400})
        .padding(Edges::bottom, 60)
        .frame(View::FlexFrame{.maxWidth = INFINITY, .maxHeight = INFINITY})
        .id("welcome");
}

}  // namespace ondrel
