// The top of a record's page: title, info line, import and recording notices, the tab row and the tools,
// and the slim bar that pins itself above the page.
#include "app/coordinator/app_model.h"
#include "app/live/breathing.h"
#include "app/live/flow_layout.h"
#include "app/live/palette.h"
#include "app/live/view_extensions.h"
#include "app/mainwindow/main_window_view.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/localization.h"
#include "platform/system/file_manager.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;
using Status = FileImporter::Status;

namespace {

View rule(double width, std::optional<double> height) {
    return View(ui::Rectangle().fill(MainWindowView::hairline)).frame(width, height);
}

// Drawn as an overlay, so the hairline takes no height of its own and the tab row and the pinned
// bar keep their fixed heights.
View bottomRule(View v) { return v.overlay(View(ui::Rectangle().fill(MainWindowView::hairline)).frame(std::nullopt, 1.0), Alignment::bottom()); }

// A notes object whose summary and topics are both empty counts as no notes; topics without a
// summary are enough.
bool hasNotes(const Session& s) { return s.notes && (!s.notes->summary.empty() || !s.notes->topics.empty()); }

}  // namespace

// Liveness is not stored on the record but decided by comparing its id with the store's, so at
// most one id is live at a time.
bool MainWindowView::live(const Session& s) const { return store.liveID.get() == s.id; }

// Joins the parts in a fixed order: start and length, then the file name and import mark, then
// where the sound came from. An imported record reads as start · length · file name · 导入.
std::string MainWindowView::infoText(const Session& s) {
    std::vector<std::string> parts{dateText(s.startedAt, "MMMdHHmm"), RecordList::length(s)};
    if (s.sourceFile) {
        parts.push_back(*s.sourceFile);
        parts.push_back(localized("导入"));
    }
    // Lines from both sources take precedence over the room flag, so a record never gets both
    // labels. An unset flag counts as false.
    if (RecordList::heardBoth(s.lines)) parts.push_back(localized("电脑和会议室"));
    else if (s.room.value_or(false)) parts.push_back(localized("会议室"));
    std::string out;
    // The separator goes in front of every part but the first, so there is none at either end.
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}

// The live case is decided first, without looking at an end time. A record that is not live and
// has no end shows its start alone; otherwise the end follows as hours and minutes, without a
// date.
std::string MainWindowView::dateLine(const Session& s, bool live) {
    const std::string start = dateText(s.startedAt, "MMMdEEEHHmm");
    if (live) return localized("%@ 起", start);
    if (!s.endedAt) return start;
    return start + " – " + dateText(*s.endedAt, "HHmm");
}

View MainWindowView::missingRecording() const {
    // Tested before the rest because this message is about a file that holds no playable sound,
    // while the two below say that no file was found. The player's own flag picks between the
    // wording for a recording and that for an original file.
    if (state->player.unplayable.get())
        return ui::Text(localized("读不出这个文件里的声音，没法播放"))
            .font(Font::system(12))
            .foregroundColor(Palette::secondary)
            .id("unplayableRecording");
    return ui::Text(state->player.own.get() ? localized("找不到录音，没法播放") : localized("找不到原文件，没法播放"))
        .font(Font::system(12))
        .foregroundColor(Palette::secondary)
        .id("missingRecording");
}

// Collects the rows from top to bottom: title, info line, notices, tab row. The player's flags
// describe only the record it has loaded, so they are used here only when the loaded id matches;
// otherwise another record's missing file would be reported on this page.
View MainWindowView::header(const Session& s) const {
    const bool isLive = live(s);
    const auto status = importStatus(s);
    const auto pair = RecordList::pair(s, false);
    std::vector<View> info;
    if (isLive) info.push_back(View(Tag{localized("正在记录"), true}).id("liveTag"));
    // The line is cut to a single row, so the full dates and the pair, if there is one, go into
    // the tooltip.
    info.push_back(ui::Text(infoText(s))
                       .font(Font::system(12))
                       .monospacedDigit()
                       .foregroundColor(Palette::secondary)
                       .lineLimit(1)
                       .help(dateLine(s, isLive) + (pair ? " · " + *pair : ""))
                       .id("info"));
    if (auto flags = RecordList::flags(s))
        info.push_back(ui::Text(*flags).font(Font::system(12)).foregroundColor(Palette::secondary).help(pair.value_or("")).id("flags"));

    // The title's id contains the record's id, which keeps one record's title field distinct from
    // the next one's. Without a titleField hook an empty view takes its place.
    std::vector<View> rows{(hosts->titleField ? hosts->titleField(s) : View()).id("title." + s.id),
                           ui::HStack(VerticalAlignment::center, 8.0, std::move(info)).padding(Edges::top, 6)};
    // The notice area: the import strips, the missing recording or the no-recording line.
    const bool loaded = state->player.sessionID.get() == s.id;
    // A file that is not there, or that holds no audio that can be played: told instead of a player.
    const bool missing = loaded && (state->player.missing.get() || state->player.unplayable.get());
    // The branches run from the most specific case down. A record with a source path may show a
    // strip and the missing notice together. A live record shows no notice at all. A loaded one
    // can only show the missing notice, so the no-recording line is left for records that are
    // neither live nor loaded.
    if (s.sourcePath) {
        // An unfinished import counts as no running job, so the language strip can be offered
        // again after an interrupted one.
        const bool noJob = !status || status->kind == Status::Kind::unfinished;
        View strip;
        if (!s.sourceFile && (s.lines.empty() || s.importing.value_or(false)) && noJob && hosts->recordingLanguageStrip)
            // Keyed by the record: its picked language and silence check belong to this record alone.
            strip = hosts->recordingLanguageStrip(s).id("languageStrip." + s.id);
        else if (status && hosts->importStatusStrip)
            strip = hosts->importStatusStrip(s).id("importStrip");
        // The strip stays empty when neither condition holds or its hook is not set; skipping it
        // then avoids 20 points of blank space.
        if (!strip.isEmpty()) rows.push_back(strip.padding(Edges::top, 20));
        if (missing) rows.push_back(missingRecording().padding(Edges::top, 10));
    } else if (isLive) {
    } else if (loaded) {
        if (missing) rows.push_back(missingRecording().padding(Edges::top, 10));
    } else if (!s.hasAudio && !s.lines.empty() && (!settings.recordAudio.get() || state->recordingTurnedOn.get())) {
        // Shown when the record has lines but no audio and recording is switched off. The
        // recordingTurnedOn flag keeps the line in place after the button below has switched
        // recording on; without it the condition would turn false and the confirmation would not
        // be seen.
        std::vector<View> line{ui::Text(localized("这场会议没有录音 ·")).foregroundColor(Palette::tertiary)};
        if (state->recordingTurnedOn.get()) {
            line.push_back(ui::HStack(VerticalAlignment::center, 4.0, {ui::SystemImage("checkmark"), ui::Text(localized("之后的会议会录音"))})
                               .foregroundColor(Palette::secondary)
                               .id("recordingOn"));
        } else {
            // The button holds a pointer to the settings and its own handle on the state rather
            // than this view, so the settings must outlive the button.
            AppSettings* settings_ = &settings;
            auto st = state;
            line.push_back(ui::buttonStyle(ui::Button(ui::Text(localized("之后的会议都录音")).foregroundColor(Palette::link),
                                                      [settings_, st] {
                                                          settings_->recordAudio.set(true);
                                                          st->recordingTurnedOn.set(true);
                                                      }),
                                           ui::ButtonStyles::plain())
                               .id("turnRecordingOn"));
        }
        rows.push_back(ui::HStack(VerticalAlignment::center, 4.0, std::move(line)).font(Font::system(12)).padding(Edges::top, 10).id("noRecording"));
    }
    // Added whatever notices came before it, so the tabs and tools end the header in every case.
    rows.push_back(tabsRow(s).padding(Edges::top, 24));
    return ui::VStack(HorizontalAlignment::leading, 0.0, std::move(rows))
        .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = Alignment::leading()})
        .id("header");
}

View MainWindowView::tabsRow(const Session& s) const {
    return bottomRule(ui::HStack(VerticalAlignment::center, 22.0, {tabs(s), ui::Spacer(), tools(s)}).frame(std::nullopt, 32.0)).id("tabsRow");
}

// While the notes are shown, the active value is "notes", which matches none of the three ids, so
// no tab is marked.
View MainWindowView::tabs(const Session&) const {
    const std::string active = shownTab() == "notes" ? "notes" : state->view.get();
    return arrowPointer(ui::HStack(VerticalAlignment::center, 22.0,
                                   {tabButton(localized("双语"), "both", active), tabButton(localized("原文"), "src", active),
                                    tabButton(localized("译文"), "dst", active)}))
        .id("tabs");
}

// The label fills the height of the row, so the 2 point underline lands on the row's bottom edge.
// The underline is present in both states and only turns clear when inactive, and the content
// shape makes the empty area around the text clickable.
View MainWindowView::tabButton(const std::string& title, const std::string& id, const std::string& active) const {
    const bool on = id == active;
    // Drawn over a semibold copy of itself, so the button keeps its width when it becomes active.
    View label = ui::HStack(VerticalAlignment::center, 5.0,
                            {ui::ZStack({ui::Text(title).font(Font::system(13, FontWeight::semibold)).opacity(0).accessibilityHidden(),
                                         ui::Text(title)
                                             .font(Font::system(13, on ? FontWeight::semibold : FontWeight::regular))
                                             .foregroundColor(on ? Palette::ink : Palette::secondary)})})
                     .fixedSize()
                     .frame(View::FlexFrame{.maxHeight = INFINITY})
                     .overlay(View(ui::Rectangle().fill(on ? Palette::ink : ui::Color::clear())).frame(std::nullopt, 2.0), Alignment::bottom())
                     .contentShape(ui::Rectangle());
    auto st = state;
    View b = ui::buttonStyle(ui::Button(label,
                                        [st, id] {
                                            // Both values are set, so tapping a language on the
                                            // notes page leaves the notes and opens the transcript
                                            // in that language.
                                            st->tab.set("transcript");
                                            st->view.set(id);
                                        }),
                             ui::ButtonStyles::plain())
                 .id("tab." + id);
    return on ? b.accessibilityAddTraits(ui::Trait::isSelected) : b;
}

// Built for both the header and the pinned bar. While an import has a status the tab is treated as
// the transcript, which hides the quotes toggle even if the notes tab is selected.
View MainWindowView::tools(const Session& s) const {
    const auto status = importStatus(s);
    const std::string tab = status ? "transcript" : shownTab();
    auto st = state;
    std::vector<View> items;
    // Uses the same width limit as quotesShown: below 1376 points the column cannot appear, so a
    // switch for it would do nothing visible.
    if (tab == "notes" && state->detailWidth.get() >= 1376 && !s.lines.empty()) {
        const bool on = state->showQuotes.get();
        items.push_back(ui::buttonStyle(ui::Button(ui::HStack(VerticalAlignment::center, 5.0,
                                                              {ui::SystemImage("sidebar.right").font(Font::system(12)),
                                                               ui::Text(localized("原话")).font(Font::system(13))})
                                                       .foregroundColor(on ? Palette::ink : Palette::secondary),
                                                   [st] { st->setShowQuotes(!st->showQuotes.peek()); }),
                                        ui::ButtonStyles::plain())
                            .help(on ? localized("收起原话") : localized("在纪要旁显示原话"))
                            .id("quotesToggle"));
    }
    // Notes alone are enough to share, even without lines, but a live record or one with an import
    // status cannot be shared. The export menu below has a looser rule and asks only for lines, so
    // it is open for a live record that has some.
    const bool cannotShare = live(s) || status || (s.lines.empty() && !hasNotes(s));
    items.push_back(ui::buttonStyle(ui::Button(ui::Text(localized("分享…")).font(Font::system(13)).foregroundColor(Palette::secondary),
                                               [st, store = &store, id = s.id] {
                                                   // The record is looked up at the moment of the tap;
                                                   // if its id is gone from the store by then, nothing
                                                   // happens.
                                                   if (const Session* r = store->find(id)) st->sharing.set(*r);
                                               }),
                                    ui::ButtonStyles::plain())
                        .disabled(cannotShare)
                        .id("share"));
    AppModel* m = &model;
    // Appending an empty component gives the path a trailing separator, so it names the record's
    // folder as a directory. The menu item captures this path by value.
    const std::filesystem::path folder = store.root() / s.id / "";
    // The record is found when asked for, not copied into every item (a long record is large).
    auto exporting = [m, store = &store, id = s.id](const char* kind) {
        // The closure keeps only the pointer to the kind text, which is fine for the string
        // literals passed below; a temporary string's buffer would be gone before the item is
        // chosen.
        return [m, store, id, kind] {
            if (const Session* r = store->find(id)) m->exportRecord(*r, kind);
        };
    };
    std::vector<ui::MenuItem> menu{ui::MenuItem::button(localized("复制为 Markdown"), exporting("copy")),
                                   ui::MenuItem::separator(),
                                   ui::MenuItem::button(localized("导出 Markdown…"), exporting("md")),
                                   ui::MenuItem::button(localized("导出 Word…"), exporting("word")),
                                   ui::MenuItem::button(localized("导出字幕 SRT…"), exporting("srt")),
                                   ui::MenuItem::separator(),
                                   ui::MenuItem::button(localized("在 Finder 中显示"), [folder] { platform::system::FileManager::reveal({folder}); })};
    // The symbol gets a 28 by 28 frame with a matching content shape, so the clickable area is
    // larger than the drawn icon.
    items.push_back(ui::Menu(ui::SystemImage("square.and.arrow.up")
                                 .font(Font::system(14, FontWeight::medium))
                                 .foregroundColor(Palette::secondary)
                                 .frame(28.0, 28.0)
                                 .contentShape(ui::Rectangle()),
                             std::move(menu), false)
                        .fixedSize()
                        .help(localized("导出"))
                        .disabled(s.lines.empty())
                        .id("export"));
    return arrowPointer(ui::HStack(VerticalAlignment::center, 14.0, std::move(items))).id("tools");
}

// Reuses tabs and tools, so the bar and the header offer the same controls and a change to either
// helper reaches both. The caller supplies the column width, the side inset and the action that
// scrolls back up.
View MainWindowView::pinnedBar(const Session& s, double column, double inset, std::function<void()> toTop) const {
    std::vector<View> title;
    // The dot comes before the title and marks a live record here, in place of the text tag that
    // the header uses.
    if (live(s)) title.push_back(View(BreathingDot{6}));
    // A record without a title shows a substitute name, so the button always has a text request to
    // draw.
    title.push_back(ui::Text(RecordList::untitled(s) ? RecordList::untitledName(s) : RecordList::listTitle(s))
                        .font(Font::system(13, FontWeight::semibold))
                        .foregroundColor(Palette::ink)
                        .lineLimit(1));
    // The title stretches to the free width and the content shape covers all of it, so a click
    // beside a short title also goes back to the top.
    View titleButton = arrowPointer(ui::buttonStyle(ui::Button(ui::HStack(VerticalAlignment::center, 6.0, std::move(title))
                                                                   .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = Alignment::leading()})
                                                                   .contentShape(ui::Rectangle()),
                                                               std::move(toTop)),
                                                    ui::ButtonStyles::plain())
                                        .help(localized("回到顶部")))
                            .id("toTop");
    // The order of the frames matters. The content is capped at the column width first, then the
    // inset is added, so a column of 600 with an inset of 20 takes at most 640 points. The last
    // frame widens the bar to the full page before the white background is applied, so the page
    // does not show through at the sides.
    return bottomRule(ui::HStack(VerticalAlignment::center, 18.0, {titleButton, rule(1, 14), tabs(s), tools(s)})
                          .frame(View::FlexFrame{.maxWidth = column})
                          .padding(Edges::horizontal, inset)
                          .frame(std::nullopt, 44.0)
                          .frame(View::FlexFrame{.maxWidth = INFINITY})
                          .background(ui::Color::whiteColor()))
        .transition(ui::Transition::opacity)
        .id("pinnedBar");
}

}  // namespace ondrel
