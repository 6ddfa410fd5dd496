// The notes window view: its width-driven layout, header, meeting bar, banners, search and panes.
#include "app/noteswindow/notes_window_view.h"

#include <cmath>

#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model.h"
#include "app/live/flow_layout.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/notes/notes_engine.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/app_settings.h"
#include "app/settings/language.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using ui::Alignment;
using ui::Color;
using ui::Edges;
using ui::Font;
using ui::FontWeight;
using ui::HorizontalAlignment;
using ui::VerticalAlignment;
using ui::View;

namespace {

// Held at 22 pt like the live dot, status text and tidying mark, so the dot lines up with them in
// the header's flow.
View dotSeparator() { return NotesWindowView::styled("·", 12, Palette::tertiary).frame(std::nullopt, 22.0); }

}  // namespace

// ---- layout ---------------------------------------------------------------------------------------------

View NotesWindowView::body() const {
    // The width the view was last given: the layout follows it, and a new width lays the view out again.
    const double w = state->width.get();
    View content;
    // The limits are half-open: 359.5 still gives the card, 360 gives one pane, and exactly 760 is
    // already side by side. The state starts at 460, so until a frame is reported the view draws
    // as one pane.
    if (w < 360) {
        content = ui::VStack(HorizontalAlignment::leading, 10.0, {card()}).padding(ui::EdgeInsets{30, 18, 16, 18}).id("compact");
    } else {
        const bool wide = w >= 760;
        std::vector<View> rows{header(wide).padding(ui::EdgeInsets{34, 24, 12, 24}), meetingBar().padding(ui::EdgeInsets{0, 24, 4, 24}),
                               banner().padding(ui::EdgeInsets{0, 24, 4, 24})};
        if (live()) {
            rows.push_back(liveAsks().padding(ui::EdgeInsets{0, 24, 4, 24}));
            rows.push_back(View(LanguageNotice(model)).padding(ui::EdgeInsets{0, 24, 8, 24}));
        }
        rows.push_back(View(ui::Rectangle().fill(kSettingsHairline)).frame(std::nullopt, 1.0).id("rule"));
        // Both panes have an unlimited maximum width, so they share what the 1 pt rule leaves.
        // This branch neither reads nor changes `tab`, so narrowing the panel returns to the pane
        // picked before.
        if (wide) {
            rows.push_back(ui::HStack(VerticalAlignment::top, 0.0,
                                      {notesPane().frame(View::FlexFrame{.maxWidth = INFINITY}),
                                       View(ui::Rectangle().fill(kSettingsHairline)).frame(1.0, std::nullopt),
                                       transcript().padding(ui::EdgeInsets{12, 20, 0, 20}).frame(View::FlexFrame{.maxWidth = INFINITY})})
                               .id("sideBySide"));
        } else if (state->tab.get() == "notes") {
            rows.push_back(notesPane());
            rows.push_back(caption());
        } else {
            rows.push_back(transcript().padding(ui::EdgeInsets{12, 24, 0, 24}));
        }
        // Stays empty when no record is shown; the toast is still built then, and its host has to
        // accept a missing id.
        std::optional<std::string> id;
        if (auto s = shown()) id = s->id;
        content = ui::VStack(HorizontalAlignment::leading, 0.0, std::move(rows))
                      .overlay(hosts && hosts->undoToast ? hosts->undoToast(id) : View(), Alignment::bottom())
                      .id(wide ? "wide" : "onePane");
    }
    // The frame callback can run after this view value is gone, so it holds its own share of the
    // state.
    auto st = state;
    return content.frame(View::FlexFrame{.maxWidth = INFINITY, .maxHeight = INFINITY, .alignment = Alignment::topLeading()})
        .background(Color::whiteColor())
        .foregroundColor(Palette::ink)
        .onFrameChange("", [st](ui::Rect r) {
            // Setting the width lays the view out again, which may report the frame once more. The
            // comparison ends that round: going from 460 to 820 sets the width once, and a second
            // report of 820 does nothing. A change of height alone also stops here.
            if (r.width != st->width.peek()) st->width.set(r.width);
        })
        .id("notesWindow");
}

// ---- header ---------------------------------------------------------------------------------------------

View NotesWindowView::header(bool wide) const {
    const bool isLive = live();
    const auto s = shown();
    // The button actions run after this call has returned, so they capture a copy instead of
    // `this`. The copy shares ownership of the state and hosts but merely refers to the model,
    // engine, store and settings, which must outlive the buttons.
    const NotesWindowView self = *this;
    // With no record to show, the title is the same as in a live meeting; the other title needs a
    // record that is not live. A tight row shrinks the text from 24 to 18 pt at the least.
    std::vector<View> title{styled(isLive || !s ? localized("实时纪要") : localized("会议纪要"), 24, Palette::ink, FontWeight::bold)
                                .lineLimit(1)
                                .minimumScaleFactor(0.75)
                                .id("title"),
                            ui::Spacer(8.0)};
    if (isLive) {
        AppModel* m = &model;
        title.push_back(View(MicButton{&settings, [m](bool on) { m->setMic(on); }, true}).padding(Edges::trailing, 2));
        const int lines = heard();
        title.push_back(ui::buttonStyle(ui::Button(styled(localized("结束"), 12, Palette::ink, FontWeight::semibold)
                                                       .padding(Edges::horizontal, 12)
                                                       .frame(std::nullopt, 28.0)
                                                       .overlay(ui::RoundedRectangle(7).strokeBorder(Palette::line, 1)),
                                                   [self, lines] {
                                                       // With at least one line heard, the button just
                                                       // raises `confirmEnd` and the meeting goes on; with
                                                       // none, it stops at once. The count is the one taken
                                                       // when the header was built.
                                                       if (lines > 0) self.state->confirmEnd.set(true);
                                                       else self.model.stop(std::nullopt);
                                                   }),
                                        ui::ButtonStyles::plain())
                            .help(localized("结束这场会议"))
                            .padding(Edges::trailing, 4)
                            .id("end"));
    }
    // The button asks for a width and does not switch the layout itself: 460 and 820 lie on either
    // side of the 760 limit, and the view changes once the frame callback in body() has stored the
    // new width.
    if (wide)
        title.push_back(iconButton("rectangle.split.2x1.fill", localized("收窄"), [self] { self.setWidth(460, std::nullopt); }).id("layout"));
    else
        title.push_back(iconButton("rectangle.split.2x1", localized("纪要和原话并排"), [self] { self.setWidth(820, std::nullopt); }).id("layout"));
    title.push_back(iconButton("minus", localized("收成小卡"), [self] { self.collapse(); }).id("collapse"));

    std::vector<View> flow;
    if (isLive) flow.push_back(View(LiveDot{}).frame(std::nullopt, 22.0));
    // Outside a live meeting this is the flow's sole item.
    flow.push_back(styled(statusLine(), 12, Palette::tertiary).frame(std::nullopt, 22.0).id("status"));
    if (isLive) {
        flow.push_back(dotSeparator());
        flow.push_back(languageLink());
        // Needs notes that already exist, so while the first notes are being made no spinner
        // appears here.
        if (engine.state.get() == NotesEngine::State::updating && hasNotes(engine.notes.get())) {
            flow.push_back(dotSeparator());
            flow.push_back(ui::HStack(VerticalAlignment::center, 5.0,
                                      {View(Spinner{10, Palette::accentPale}), styled(localized("整理中"), 12, Palette::tertiary)})
                               .frame(std::nullopt, 22.0)
                               .id("tidying"));
        }
    }
    // The badge stays outside the flow, and the spacer pushes it to the trailing edge.
    std::vector<View> rows{
        ui::VStack(HorizontalAlignment::leading, 6.0,
                   {ui::HStack(VerticalAlignment::center, 4.0, std::move(title)),
                    ui::HStack(VerticalAlignment::top, 6.0,
                               {ui::CustomLayout(std::make_shared<FlowLayout>(6), std::move(flow)), ui::Spacer(0.0), capturableBadge()})})};
    if (!wide) {
        const auto& notes = engine.notes.get();
        const int lines = heard();
        // The transcript tab carries the line count while there is neither a summary nor a topic:
        // 12 lines give "文字记录 · 12". Once notes arrive, the plain label returns.
        const std::string second = !hasNotes(notes) && lines >= 1 ? localized("文字记录 · %lld", lines) : localized("文字记录");
        rows.push_back(ui::HStack(VerticalAlignment::center, 0.0, {segment(localized("纪要"), "notes"), segment(second, "transcript")})
                           .padding(4)
                           .background(ui::RoundedRectangle(12), Palette::fill)
                           .id("tabs"));
    }
    // Search is offered where the transcript is on screen. Switching to the notes tab hides the
    // field but keeps the query.
    if (wide || state->tab.get() == "transcript") rows.push_back(searchField());
    return ui::VStack(HorizontalAlignment::leading, 16.0, std::move(rows));
}

// `value` is stored in `tab` and compared as plain text elsewhere, so it must be exactly "notes"
// or "transcript". Any other text would make body() draw the transcript while header() leaves out
// its search field.
View NotesWindowView::segment(const std::string& title, const std::string& value) const {
    const bool selected = state->tab.get() == value;
    auto st = state;
    View label = styled(title, 13, selected ? Palette::ink : Palette::secondary, selected ? FontWeight::semibold : FontWeight::regular)
                     .frame(View::FlexFrame{.maxWidth = INFINITY})
                     .frame(std::nullopt, 30.0);
    // The unselected segment gets no background, so the fill of the strip behind it shows through.
    if (selected)
        label = label.background(ui::RoundedRectangle(9).fill(Color::whiteColor()).shadow(Color::black().opacity(0.08), 1.5, 0, 1));
    return ui::buttonStyle(ui::Button(label, [st, value] { st->tab.set(value); }), ui::ButtonStyles::plain()).id("tab." + value);
}

// The content shape makes the whole 30 pt square clickable, not just the 13 pt symbol. The button
// has no text, so `help` also serves as its accessibility label.
View NotesWindowView::iconButton(const std::string& symbol, const std::string& help, std::function<void()> action) const {
    return ui::buttonStyle(ui::Button(ui::SystemImage(symbol)
                                          .font(Font::system(13))
                                          .foregroundColor(Palette::secondary)
                                          .frame(30.0, 30.0)
                                          .contentShape(ui::Rectangle()),
                                      std::move(action)),
                           ui::ButtonStyles::plain())
        .help(help)
        .accessibilityLabel(help);
}

// ---- search ---------------------------------------------------------------------------------------------

View NotesWindowView::searchField() const {
    const bool focused = state->searchFocused.get();
    const NotesWindowView self = *this;
    auto st = state;
    // Typing goes through setQuery() and not straight to `query`, because the match index has to
    // return to 0 with it; otherwise a new search would start at the old one's position. Return
    // steps forward, like the down button.
    std::vector<View> row{
        ui::SystemImage("magnifyingglass").font(Font::system(13)).foregroundColor(Palette::tertiary),
        ui::TextField(localized("在文字记录中搜索  ⌘F"), {[st] { return st->query.get(); }, [st](std::string q) { st->setQuery(std::move(q)); }})
            .environment<ui::TextFieldStyleKey>(ui::TextFieldStyle::plain)
            .font(Font::system(13))
            .focused({[st] { return st->searchFocused.get(); }, [st](bool f) { st->searchFocused.set(f); }})
            .onSubmit([self] { self.stepMatch(1); })
            .id("query")};
    // An empty query leaves out the counter and buttons, and the matches are not computed.
    if (!state->query.get().empty()) {
        const size_t n = matches().size();
        const int c = currentIndex();
        // The index counts from 0 and the label from 1: index 2 of 7 matches reads "3 / 7". With
        // no matches the index is not used.
        row.push_back(styled(n ? std::to_string(c + 1) + " / " + std::to_string(n) : localized("无结果"), 12, Palette::tertiary)
                          .monospacedDigit()
                          .id("count"));
        // Both step buttons are disabled without matches, but Return in the field is not, so
        // stepMatch() can still be called with an empty list.
        row.push_back(iconButton("chevron.up", localized("上一个"), [self] { self.stepMatch(-1); }).disabled(n == 0).id("previous"));
        row.push_back(iconButton("chevron.down", localized("下一个"), [self] { self.stepMatch(1); }).disabled(n == 0).id("next"));
        // Emptying the query also removes this button and the counter at the next drawing; focus
        // is not touched here.
        row.push_back(iconButton("xmark", localized("清除"), [st] { st->setQuery(""); }).id("clear"));
    }
    // The 30 pt buttons in a 34 pt row leave 2 pt above and below, the same as the trailing
    // padding.
    return ui::HStack(VerticalAlignment::center, 6.0, std::move(row))
        .padding(Edges::leading, 12)
        .padding(Edges::trailing, 2)
        .frame(std::nullopt, 34.0)
        .background(ui::RoundedRectangle(10), focused ? Color::whiteColor() : Palette::fill)
        .overlay(ui::RoundedRectangle(10).strokeBorder(focused ? Palette::accent : Color::clear(), 1.5))
        .id("search");
}

}  // namespace ondrel
