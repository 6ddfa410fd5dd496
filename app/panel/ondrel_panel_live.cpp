// The panel's live page and its footer.
#include <chrono>

#include "app/coordinator/app_model.h"
#include "app/live/od.h"
#include "app/panel/ondrel_panel_view.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/ondrel_languages.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"
#include "platform/ui/application.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

// An unknown code has no row in the table, so the code itself stands in and the language pair on
// the live page never dereferences a null row.
std::string shortName(const std::string& code) {
    const OndrelLanguage* row = OndrelLanguages::named(code);
    return row ? row->short_ : code;
}

}  // namespace

// Idle, connecting, reconnecting and failed all count as not live, so the badge shows the same
// connecting text and warning colour for each of them.
bool OndrelPanelView::liveOK() const { return interpreter.phase.get().is(Interpreter::Phase::Kind::live); }

// Formats the time since the meeting began as minutes and seconds, with hours added from the first
// full hour. Without a start time it shows zero rather than leaving a gap in the row.
std::string OndrelPanelView::elapsed(Date date) const {
    store.liveID.get();
    const auto start = store.liveStart();
    if (!start) return "00:00";
    long long s = std::chrono::duration_cast<std::chrono::seconds>(date - *start).count();
    // A start later than the given date gives a negative count, which would print with minus
    // signs, so it is held at zero.
    if (s < 0) s = 0;
    using platform::text::cFormat;
    // 75 seconds gives "01:15". From 3600 on the hours come first and unpadded: 3725 gives 3725 /
    // 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, so "1:02:05".
    if (s < 3600) return cFormat("%02lld:%02lld", s / 60, s % 60);
    return cFormat("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

// Finds the newest recorded line of one speaker. With no live session, or no line by that speaker
// yet, the pair comes back empty, which caption() turns into its placeholder.
OndrelPanelView::LinePair OndrelPanelView::lastLine(const std::string& speaker) const {
    const auto session = store.session(store.liveID.get());
    if (!session) return {};
    // Walks from the end, so the first match is the latest. A line without a translation returns
    // its source as both halves, and caption() then prints that text once instead of twice.
    for (auto it = session->lines.rbegin(); it != session->lines.rend(); ++it)
        if (it->speaker == speaker) return {it->src, it->dst.value_or(it->src)};
    return {};
}

// The line in progress wins as soon as either half has text. A new sentence that is not translated
// yet therefore shows with "…" and is never paired with the previous line's translation.
OndrelPanelView::LinePair OndrelPanelView::latest(const LinePair& live, const std::string& speaker) const {
    if (!live.src.empty() || !live.dst.empty()) return live;
    return lastLine(speaker);
}

OndrelPanelView::LinePair OndrelPanelView::latestThem() const { return latest(interpreter.liveThem.get(), "them"); }
OndrelPanelView::LinePair OndrelPanelView::latestMe() const { return latest(interpreter.liveMe.get(), "me"); }

// Draws one side of the conversation: name and level meter on top, then the translation in larger
// type with the source beneath. The mine flag changes the colours and the placeholder, while the
// layout stays the same for both sides.
View OndrelPanelView::caption(const std::string& who, float level, const std::string& src, const std::string& dst, bool mine) const {
    const Color tone = mine ? OD::accent : Color::secondary();
    std::vector<View> content{ui::HStack(ui::VerticalAlignment::center, 6.0,
                                         {ui::Text(who).font(Font::system(11, FontWeight::semibold)).foregroundColor(tone),
                                          View(OD::Meter{level, tone}), ui::Spacer()})};
    // The placeholder needs both halves to be empty. If one of them has text, that text is shown
    // instead.
    if (src.empty() && dst.empty()) {
        content.push_back(ui::Text(localized(mine ? "开口说话，对方会听到翻译" : "等对方开口…"))
                              .font(Font::system(12))
                              .foregroundColor(Color::tertiary())
                              .id("placeholder"));
    } else {
        // A source that has arrived before its translation gets "…" in the main place, with the
        // source itself on the smaller line below.
        const std::string main = dst.empty() ? "…" : dst;
        content.push_back(ui::Text(main)
                              .font(Font::system(14, FontWeight::medium))
                              .lineLimit(3)
                              .fixedSize(false, true)
                              .id("main")
                              .animation(ui::Animation::easeOut(0.2), dst));
        // Skips the second line when it would repeat the first, as happens for a recorded line
        // that has no translation.
        if (!src.empty() && src != main)
            content.push_back(
                ui::Text(src).font(Font::system(11)).foregroundColor(Color::secondary()).lineLimit(2).fixedSize(false, true).id("src"));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 6.0, std::move(content))
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .padding(12)
        .background(ui::RoundedRectangle(12).fill(mine ? OD::accent.opacity(0.07) : OD::card))
        .overlay(ui::RoundedRectangle(12).strokeBorder(mine ? OD::accent.opacity(0.25) : OD::hairline, 1));
}

// Makes one tile of the live page's control row. The on flag tints the icon and nothing more: a
// tile drawn as off can still be pressed, and its action decides what the press does.
View OndrelPanelView::quick(const std::string& icon, const std::string& title, bool on, std::function<void()> action) const {
    View label = ui::VStack(ui::HorizontalAlignment::center, 4.0,
                            {ui::SystemImage(icon).font(Font::system(13, FontWeight::medium)).foregroundColor(on ? OD::accent : Color::secondary()),
                             ui::Text(title).font(Font::system(11, FontWeight::medium)).foregroundColor(Color::primary()).lineLimit(1)})
                     .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = 48, .maxHeight = 48})
                     .background(ui::RoundedRectangle(10).fill(OD::card))
                     .overlay(ui::RoundedRectangle(10).strokeBorder(OD::hairline, 1))
                     .contentShape(ui::RoundedRectangle(10));
    return ui::buttonStyle(ui::Button(std::move(label), std::move(action)), ui::ButtonStyles::plain());
}

// Puts the page together from top to bottom: status row, the other side's caption, your own
// caption if speaking is on, the tiles and the end button.
View OndrelPanelView::live() const {
    // The timeline keeps this closure and runs it again later, when the view that built it may be
    // gone, so it works on a copy instead of capturing this.
    const OndrelPanelView self = *this;
    // Elapsed time depends on the clock and not on a stored value that changes, so the row is
    // rebuilt on a one-second schedule. The captions and tiles below stay outside it and are not
    // rebuilt by the tick.
    View time = ui::TimelineView(ui::TimelineSchedule::periodic(platform::runtime::RunLoop::main().date(), 1), [self](Date date) {
        const bool ok = self.liveOK();
        const Color badge = ok ? OD::live : OD::warn;
        View mark = ui::HStack(ui::VerticalAlignment::center, 5.0,
                               {View(ui::Circle().fill(badge)).frame(7.0, 7.0),
                                ui::Text(ok ? "LIVE" : localized("连接中")).font(Font::system(10, FontWeight::bold)).tracking(0.8).foregroundColor(badge)})
                        .padding(ui::Edges::horizontal, 7)
                        .frame(std::nullopt, 20.0)
                        .background(ui::Capsule(true).fill(badge.opacity(0.12)))
                        .fixedSize()
                        .id("badge");
        // The other side's language comes first, in the same order as the two sides of the idle
        // page's language bar.
        View pair = ui::Text(platform::text::localized("%@ ⇄ %@", shortName(self.ondrel.theirs.get()), shortName(self.ondrel.mine.get())))
                        .font(Font::system(11, FontWeight::semibold))
                        .foregroundColor(Color::secondary())
                        .padding(ui::Edges::horizontal, 8)
                        .frame(std::nullopt, 22.0)
                        .background(ui::Capsule().fill(OD::card))
                        .overlay(ui::Capsule().strokeBorder(OD::hairline, 1))
                        .fixedSize()
                        .id("pair");
        return ui::HStack(ui::VerticalAlignment::center, 8.0,
                          {std::move(mark),
                           ui::Text(self.elapsed(date))
                               .font(Font::system(22, FontWeight::semibold, ui::FontDesign::rounded).monospacedDigit())
                               .id("elapsed"),
                           ui::Spacer(), std::move(pair)});
    });
    std::vector<View> page{std::move(time)};
    const LinePair them = latestThem();
    page.push_back(caption(localized("对方"), interpreter.themLevel.get(), them.src, them.dst, false).id("them"));
    // With speaking off, nothing of yours is translated for the other side, so both your caption
    // and the microphone tile are left out. The one value decides both, which keeps them in step.
    const bool speaking = settings.speakEnabled.get();
    if (speaking) {
        const LinePair me = latestMe();
        page.push_back(caption(localized("你"), interpreter.meLevel.get(), me.src, me.dst, true).id("me"));
    }
    // The actions below hold these raw pointers, so the settings, the interpreter and the model
    // must outlive the tiles and the end button.
    OndrelSettings* o = &ondrel;
    Interpreter* in = &interpreter;
    AppModel* m = &model;
    const bool voice = ondrel.remoteVoice.get();
    // The accent tint is fixed here because both modes are valid choices. The icon and the title
    // tell which one is active.
    std::vector<View> tiles{quick(voice ? "speaker.wave.2.fill" : "captions.bubble.fill", localized(voice ? "译音" : "只看文字"), true,
                                  [o, in] {
                                      // The press reads the setting at that moment, not the value
                                      // the tile was drawn with. The setting is written first and
                                      // then read back for the interpreter, so the stored choice
                                      // and the running session get the same value.
                                      o->remoteVoice.set(!o->remoteVoice.peek());
                                      in->setRemoteVoice(o->remoteVoice.peek());
                                  })
                                .id("remoteVoice")};
    if (speaking) {
        const bool muted = interpreter.micMuted.get();
        // The flag is inverted: the accent tint means the microphone is open, and a muted one
        // loses it.
        tiles.push_back(quick(muted ? "mic.slash.fill" : "mic.fill", localized(muted ? "已静音" : "麦克风开"), !muted,
                              [in] { in->micMuted.set(!in->micMuted.peek()); })
                            .id("mic"));
    }
    const bool bar = settings.displayMode.get() == "bar";
    // Asks for the opposite of the state this tile was drawn with. The two toggles before it
    // instead read their value at the time of the press.
    tiles.push_back(quick("rectangle.bottomthird.inset.filled", localized("字幕条"), bar, [m, bar] { m->setSubtitleBar(!bar); }).id("bar"));
    tiles.push_back(
        quick("bubble.left.and.bubble.right.fill", localized("对话"), true, [m] { m->revealLiveMeeting(true); }).id("conversation"));
    page.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(tiles)));
    // The button asks the model to stop and changes nothing on the page itself. body() goes back
    // to the idle page once the model no longer reports that it is running.
    page.push_back(ui::buttonStyle(ui::Button(ui::HStack(ui::VerticalAlignment::center, 6.0,
                                                         {ui::SystemImage("stop.fill"), ui::Text(localized("结束同传"))})
                                                  .font(Font::system(13, FontWeight::semibold))
                                                  .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = 22, .maxHeight = 22}),
                                              ui::ButtonRole::destructive, [m] { m->requestStop(); }),
                                   ui::ButtonStyles::bordered())
                       .controlSize(ui::ControlSize::large)
                       .padding(ui::Edges::top, 2)
                       .id("end"));
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0, std::move(page));
}

// The content shape is a rectangle set after the padding and the height, so the whole 28-point
// area takes the click and not just the drawn glyphs.
View OndrelPanelView::footerButton(const std::string& title, const std::string& icon, std::function<void()> action) const {
    View label = ui::HStack(ui::VerticalAlignment::center, 4.0, {ui::SystemImage(icon), ui::Text(title)})
                     .font(Font::system(12))
                     .foregroundColor(Color::secondary())
                     .padding(ui::Edges::horizontal, 6)
                     .frame(std::nullopt, 28.0)
                     .contentShape(ui::Rectangle());
    return ui::buttonStyle(ui::Button(std::move(label), std::move(action)), ui::ButtonStyles::plain());
}

// Places records and settings at the left and quit at the right, pushed apart by the spacer.
// body() uses the same footer under both the idle and the live page.
View OndrelPanelView::footer() const {
    AppModel* m = &model;
    View quit = ui::buttonStyle(ui::Button(ui::SystemImage("power")
                                               .font(Font::system(12, FontWeight::medium))
                                               .foregroundColor(Color::secondary())
                                               .frame(28.0, 28.0)
                                               .contentShape(ui::Rectangle()),
                                           // The application's own quit: it may ask first, and it ends the meeting
                                           // and waits for the record's saves before the process goes.
                                           [] { platform::ui::Application::terminate(); }),
                                ui::ButtonStyles::plain())
                    .help(localized("退出"))
                    .id("quit");
    return ui::HStack(ui::VerticalAlignment::center, 0.0,
                      {footerButton(localized("会议记录"), "rectangle.stack",
                                    [m] {
                                        // The pane is chosen before the window opens, so the
                                        // window comes up on the meetings list. The opener may be
                                        // unset, and then just the pane changes.
                                        m->mainPane.set(MainPane::meetings);
                                        if (m->openMainWindow) m->openMainWindow();
                                    })
                           .id("records"),
                       footerButton(localized("设置"), "gearshape", [m] { m->openSettings(std::nullopt); }).id("settings"), ui::Spacer(),
                       std::move(quit)});
}

// Hands the panel view the model's own parts. The relay and the store are dereferenced without a
// check, so both must exist before this body is built.
View PanelRoot::body() const {
    return View(OndrelPanelView{model, model.settings(), ondrel, *model.relay(), model.interpreter(), model.installer(), *model.store()});
}

}  // namespace ondrel
