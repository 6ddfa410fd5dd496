// The notes window's bars, banners, asks, badge, notes pane, caption, transcript and compact card.
#include <cmath>

#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/notes/notes_engine.h"
#include "app/notesviews/live_partial_row.h"
#include "app/noteswindow/notes_window_view.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/app_settings.h"
#include "app/settings/language.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/edge_fade.h"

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
using State = NotesEngine::State;

namespace {

View cardOf(std::vector<View> rows, Color fill, double spacing = 10) {
    // The modifier order matters: padding and stretching come before the background, so the fill
    // covers the padded rows and the full width.
    return ui::VStack(HorizontalAlignment::leading, spacing, std::move(rows))
        .padding(14)
        .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = Alignment::leading()})
        .background(ui::RoundedRectangle(12), fill);
}

View soft(const std::string& title, bool dark, std::function<void()> action) {
    return SoftButton{title, dark, false, std::move(action)};
}

// The first failed step of the last AI check, and whether it failed as unreachable.
bool failedUnreachable(const AICheck& check) {
    // Looks at the first failed step alone, so an unreachable result behind a different earlier
    // failure does not count, and neither does a check without failures.
    const AICheck::Step* step = check.firstFailed();
    return step && step->state.reason == AICheck::Reason::unreachable;
}

}  // namespace

// ---- meeting bar ----------------------------------------------------------------------------------------

View NotesWindowView::meetingBar() const {
    // Button actions run after this function has returned, so they capture a copy of the view
    // instead of `this`.
    const NotesWindowView self = *this;
    const auto s = shown();
    // The live bar stacks up to three optional cards, in a fixed order: the ending strip, then the
    // language card or the question about ending. With none of them it is an empty stack. After
    // the meeting the bar turns into a status line with buttons.
    if (live()) {
        std::vector<View> items;
        const bool confirming = state->confirmEnd.get();
        if (const auto& pending = model.ending.get(); pending && hosts && hosts->endingStrip)
            items.push_back(hosts->endingStrip(*pending, false).padding(Edges::bottom, confirming ? 8 : 0).id("ending"));
        // The question about ending hides the language card without closing it, so the card comes
        // back if the user chooses to go on recording.
        if (state->languageOpen.get() && !confirming) items.push_back(languageCard(s ? s->id : ""));
        if (confirming) {
            auto st = state;
            items.push_back(
                cardOf({styled(localized("结束这场会议？"), 14, Palette::ink, FontWeight::bold),
                        styled(localized("已记录 %@ · %lld 句。结束后停止收听，并整理一份完整版纪要。", TranscriptExport::clock(elapsed()), heard()), 12,
                             Palette::secondary)
                            .lineSpacing(2)
                            .fixedSize(false, true),
                        ui::HStack(VerticalAlignment::center, 8.0,
                                   {soft(localized("继续记录"), false, [st] { st->confirmEnd.set(false); }),
                                    soft(localized("结束会议"), true, [self] {
                                        // The flag is cleared before stopping; left set, it would
                                        // bring the question up again at the next live meeting.
                                        self.state->confirmEnd.set(false);
                                        self.model.stop(std::nullopt);
                                    })})},
                       Palette::accentPale)
                    .id("confirmEnd"));
        }
        return ui::VStack(HorizontalAlignment::leading, 0.0, std::move(items)).id("meetingBar");
    }
    std::vector<View> status;
    // Without a session there is neither spinner nor check mark, just the text that nothing is
    // being recorded.
    if (s && engine.state.get() == State::updating) status.push_back(View(Spinner{12, Palette::accentPale}).id("spinner"));
    else if (s) status.push_back(ui::SystemImage("checkmark.circle.fill").foregroundColor(Palette::accent).id("done"));
    status.push_back(styled(endedText(), 13, Palette::ink, FontWeight::semibold).lineLimit(2).id("endedText"));
    std::vector<View> buttons;
    if (s) {
        const std::string id = s->id;
        if (auto other = otherNotesLanguage(id)) {
            const std::string name = targetName(other->second);
            // Picks between two wordings, one with spaces around the name. "English" starts with a
            // byte below 0x80 and gets them, "中文" does not. The cast matters where char is signed,
            // since UTF-8 lead bytes would then be negative and pass the test.
            const bool ascii = !name.empty() && static_cast<unsigned char>(name[0]) < 0x80;
            const std::string choice = other->first;
            buttons.push_back(soft(ascii ? localized("改用 %@ 重新整理", name) : localized("改用%@重新整理", name), false,
                                   [self, id, choice] {
                                       // The new choice is stored before generation starts, so
                                       // that the run can pick it up. The button is disabled
                                       // during an update, which keeps a second rewrite from being
                                       // started here on top of the first.
                                       self.model.notesLanguageFor.modify([&](auto& m) { m[id] = choice; });
                                       self.engine.generate(id);
                                   })
                                  .disabled(engine.state.get() == State::updating)
                                  .id("rewrite"));
        }
        buttons.push_back(soft(localized("在会议记录中查看"), false, [self, id] {
                              // Clearing the value first makes the next write a change even when
                              // the same record was requested last time, so observers can react to
                              // a repeated click.
                              self.model.mainShow.set(std::nullopt);
                              self.model.mainShow.set(id + ",notes");
                              if (self.model.openMainWindow) self.model.openMainWindow();
                          }).id("openRecord"));
    }
    buttons.push_back(soft(s ? localized("开始新会议") : localized("开始记录"), true, [self] { self.model.start(true); }).id("start"));
    return cardOf({ui::HStack(VerticalAlignment::center, 8.0, std::move(status)), ui::HStack(VerticalAlignment::center, 8.0, std::move(buttons))},
                  Palette::fill)
        .id("meetingBar");
}

// ---- language -------------------------------------------------------------------------------------------

View NotesWindowView::languageLink() const {
    // The two halves have different sources: the spoken language belongs to the live meeting and
    // reads as automatic until it is known, while the notes language belongs to the shown session,
    // with an empty id when there is none.
    const auto meeting = model.meetingLanguage(store.liveID.get());
    const auto s = shown();
    const std::string notesCode = model.notesLanguageCode(s ? s->id : "");
    auto st = state;
    View label = styled(localized("%@ → %@", meeting ? targetName(*meeting) : localized("自动"), targetName(notesCode)), 12, Palette::secondary)
                     .underline(true, Palette::line)
                     .frame(std::nullopt, 22.0)
                     .contentShape(ui::Rectangle());
    // The flag is read at the click, not at drawing time, so the toggle flips the current value
    // even if the card was closed elsewhere in between.
    return ui::buttonStyle(ui::Button(label, [st] { st->languageOpen.set(!st->languageOpen.peek()); }), ui::ButtonStyles::plain())
        .help(localized("这场会议的语言"))
        .accessibilityLabel(localized("这场会议的语言"))
        .id("languageLink");
}

// The id serves to look up the notes choice and may be empty; the spoken language is taken from
// the live meeting. The changes go through the model's setters, and this card keeps no copy of the
// values.
View NotesWindowView::languageCard(const std::string& id) const {
    const NotesWindowView self = *this;
    auto st = state;
    const auto meeting = model.meetingLanguage(store.liveID.get());
    auto labelled = [](const std::string& label, View content) {
        return ui::VStack(HorizontalAlignment::leading, 6.0, {styled(label, 12, Palette::secondary, FontWeight::semibold), std::move(content)});
    };
    // The first string of each option is the key handed to the setter, the second is only the
    // label. Translating or rewording a label is harmless, changing a key is not.
    std::vector<Option> subtitles{{"both", localized("双语")}, {"translation", localized("只看译文")}, {"original", localized("只看原文")}};
    // These keys are the same pair that otherNotesLanguage() returns and the rewrite button
    // stores, so they must be changed together.
    std::vector<Option> notesOptions{{"mine", targetName(settings.myLanguage())},
                                     {"source", meeting ? localized("%@（原文）", targetName(*meeting)) : localized("会议原文")}};
    return ui::VStack(
               HorizontalAlignment::leading, 14.0,
               {ui::HStack(VerticalAlignment::top, 0.0,
                           {ui::VStack(HorizontalAlignment::leading, 3.0,
                                       {styled(localized("这场会议"), 14, Palette::ink, FontWeight::bold),
                                        styled(localized("只改这一场，默认值在 设置 › 语言"), 12, Palette::tertiary)}),
                            ui::Spacer(), iconButton("xmark", localized("收起"), [st] { st->languageOpen.set(false); }).id("closeLanguage")}),
                labelled(localized("对方说"), styled(meeting ? targetName(*meeting) : localized("还没听出来"), 13, Palette::ink)),
                labelled(localized("字幕"), Segments{subtitles, model.subtitles(), true, Palette::fill,
                                                    [self](const std::string& v) { self.model.setSubtitles(v, true); }}),
                labelled(localized("纪要"),
                         ui::VStack(HorizontalAlignment::leading, 6.0,
                                    {Segments{notesOptions, model.notesChoice(id), true, Palette::fill,
                                              [self](const std::string& v) { self.model.setNotesLanguage(v, true); }},
                                     styled(localized("换了以后会马上用新语言重写纪要"), 12, Palette::tertiary)})),
                ui::buttonStyle(ui::Button(styled(localized("打开语言设置"), 12, Palette::accentInk),
                                           [self] {
                                               // The card is closed before the settings open, so it
                                               // is not still covering the bar when the user
                                               // returns.
                                               self.state->languageOpen.set(false);
                                               self.model.openSettings(SettingsSection::language);
                                           }),
                                ui::ButtonStyles::plain())})
        .padding(14)
        .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = Alignment::leading()})
        .background(ui::RoundedRectangle(12), Palette::fill)
        .foregroundColor(Palette::ink)
        .id("languageCard");
}

// ---- banners and asks -----------------------------------------------------------------------------------

std::string NotesWindowView::serviceLabel() const {
    // A custom provider is shown by its host, which tells the user which server is meant; with an
    // empty host, or any other provider, the service name is used.
    RivoZuvizo& ai = *model.dora();
    const std::string host = ai.serviceHost();
    if (ai.config().provider.id == AIProvider::Kind::custom && !host.empty()) return host;
    return ai.serviceName();
}

// Yields at most one line, so the order of the tests is the order of importance: a translation
// outage first, then the state of the notes engine. An empty result means no banner.
std::optional<StatusLine> NotesWindowView::bannerLine() const {
    const bool isLive = live();
    const State st = engine.state.get();
    const AICheck& check = model.dora()->aiCheck.get();
    const TranslationHealth& health = model.translationHealth.get();
    // An invalid key and a denied local network are left out here because they have lines of their
    // own below, with a button the user can act on. The line also needs sentences that really went
    // untranslated, not just the service being off.
    if (isLive && health.googleOff && health.sentencesUntranslated && st != State::invalidKey && !check.localNetworkDenied) {
        // Notes are named as waiting too only if the engine is unreachable, or updating, and the
        // last check failed for that same reason. Otherwise the line speaks of the translation
        // alone.
        const bool both = (st == State::unreachable || st == State::updating) && failedUnreachable(check);
        return StatusLine{StatusLine::Tone::waiting,
                          localized(both ? "译文和纪要等 %@ 恢复 · 字幕先显示原文" : "译文等 %@ 恢复 · 字幕先显示原文", serviceLabel()), std::nullopt};
    }
    // The actions outlive this call, so they hold a plain pointer to the model, which must outlive
    // the banner.
    AppModel* m = &model;
    switch (st) {
        // An update shares the unreachable case so that the line stays up while a new attempt
        // runs; it goes away once the check no longer reports an unreachable service.
        case State::updating:
        case State::unreachable:
            if (!isLive || !failedUnreachable(check)) return std::nullopt;
            // Tested before the waiting line, since that line promises to continue by itself and a
            // missing permission needs the user.
            if (check.localNetworkDenied)
                return StatusLine{StatusLine::Tone::needsYou, localized("连不上 %@ · 缺本地网络权限", serviceLabel()),
                                  StatusLine::Action{localized("去开启"), [m] { m->openSettingsPane("Privacy_LocalNetwork"); }}};
            {
                StatusLine line{StatusLine::Tone::waiting, localized("字幕和纪要等 %@ 恢复 · 连上后自动继续", serviceLabel()), std::nullopt};
                // The switch is offered only when the model allows it; otherwise the line is shown
                // without a button.
                if (model.canSwitchToDora())
                    line.action = StatusLine::Action{localized("改用 Dora"), [m] {
                                                         // The setting is changed and saved first, and only
                                                         // then is the service applied, so it is applied with
                                                         // the new provider in place.
                                                         m->settings().aiProvider.set("dora");
                                                         m->settings().save();
                                                         m->applyAIService();
                                                     }};
                return line;
            }
        case State::invalidKey: {
            // Unlike the other engine states here, this one is also reported after the meeting,
            // because the notes cannot go on without a new key. A covered time above 0 tells where
            // they stopped; 0 means no line was covered, so no time is given.
            const double covered = lastCovered();
            return StatusLine{StatusLine::Tone::needsYou,
                              covered > 0 ? localized("key 失效了 · 纪要停在 %@", TranscriptExport::clock(covered))
                                          : localized("key 失效了 · 纪要等新的 key"),
                              StatusLine::Action{localized("换 key"), [m] { m->openSettings(SettingsSection::ai); }}};
        }
        case State::rateLimited:
            // A busy service and a failed round are reported during a meeting only: both texts
            // promise a later round to catch up.
            if (!isLive) return std::nullopt;
            return StatusLine{StatusLine::Tone::waiting, localized("%@ 很忙 · 纪要稍后补上，字幕照常", serviceLabel()), std::nullopt};
        case State::failed:
            if (!isLive) return std::nullopt;
            return StatusLine{StatusLine::Tone::info, localized("这轮纪要没写好 · 下轮自动补上"), std::nullopt};
        default: return std::nullopt;
    }
}

View NotesWindowView::banner() const {
    auto line = bannerLine();
    // An empty view stands for no banner, so callers can place the result without testing it.
    return line ? View(*line).id("banner") : View();
}

View NotesWindowView::liveAsks() const {
    AppModel* m = &model;
    auto ask = [](const std::string& title, const std::string& detail, const std::string& button, std::function<void()> action) {
        return ui::HStack(VerticalAlignment::center, 10.0,
                          {ui::VStack(HorizontalAlignment::leading, 2.0,
                                      {styled(title, 13, Palette::ink, FontWeight::semibold), styled(detail, 12, Palette::secondary)})
                               .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = Alignment::leading()}),
                           soft(button, true, std::move(action))})
            .padding(12)
            .background(ui::RoundedRectangle(12), Palette::accentPale);
    };
    // The two asks are independent and can appear together. Their flags are read with get(), so
    // the list follows them as they change.
    std::vector<View> asks;
    if (model.hybridMicDenied.get())
        asks.push_back(ask(localized("听会议室要先允许麦克风"), localized("电脑声音照常在记"), localized("去设置"),
                           [m] { m->openSettingsPane("Privacy_Microphone"); })
                           .id("askPermission"));
    if (model.roomMicSilent.get())
        asks.push_back(ask(localized("麦克风没声音"), localized("重开了一次也没好"), localized("换麦克风"), [m] { m->openSoundInputSettings(); })
                           .id("askMicrophone"));
    return ui::VStack(HorizontalAlignment::leading, 4.0, std::move(asks));
}

// ---- capture badge --------------------------------------------------------------------------------------

void NotesWindowView::hoverBadge(bool inside) const {
    // The hint appears after the pointer has rested on the badge for half a second, while leaving
    // hides it at once.
    state->badgeHover.set(inside);
    if (!inside) {
        state->badgeHint.set(false);
        return;
    }
    std::weak_ptr<NotesWindowState> weak = state;
    state->hintLater = platform::runtime::Timer::after(std::chrono::milliseconds(500), [weak] {
        // Leaving does not stop the timer, so the callback checks the hover again: a pointer that
        // left after 200 ms gets no hint at 500 ms. The weak pointer keeps the timer, which the
        // state owns, from holding that state.
        if (auto s = weak.lock(); s && s->badgeHover.peek()) s->badgeHint.set(true);
    });
}

View NotesWindowView::capturableBadge() const {
    // The click sets the opposite of the value that was drawn, so what happens matches the mark
    // the user saw.
    const bool on = settings.notesCapturable.get();
    const NotesWindowView self = *this;
    View badge = ui::buttonStyle(ui::Button(View(CapturableMark{on, 8})
                                                .frame(22.0, 22.0)
                                                .background(ui::Circle().fill(state->badgeHover.get() ? Palette::fill : Color::clear()))
                                                .contentShape(ui::Circle()),
                                            [self, on] { self.model.setNotesCapturable(!on); }),
                                 ui::ButtonStyles::plain())
                     .onHover([self](bool inside) { self.hoverBadge(inside); })
                     .accessibilityLabel(localized("共享屏幕时让对方看到"))
                     .accessibilityValue(on ? localized("对方可见") : localized("仅自己可见"));
    // The hint stays an empty view until hoverBadge() sets its flag. The overlay below is applied
    // either way, which leaves the badge's own size and place unchanged when the hint comes and
    // goes.
    View hint;
    if (state->badgeHint.get())
        hint = styled(on ? localized("对方可见 · 点击关闭") : localized("仅自己可见 · 点击共享"), 11, Color::whiteColor())
                   .lineLimit(1)
                   .fixedSize()
                   .padding(Edges::horizontal, 8)
                   .frame(std::nullopt, 20.0)
                   .background(ui::Capsule().fill(Palette::ink.opacity(0.88)))
                   .allowsHitTesting(false)
                   .offset(-28, 0)
                   .transition(ui::Transition::opacity)
                   .id("badgeHint");
    // The hint is aligned to the badge's trailing edge and shifted left by 28; with a badge 22
    // wide, that leaves a gap of 6. It ignores the pointer, so it does not block what lies beneath
    // it.
    return badge.overlay(hint, Alignment::trailing())
        .animation(ui::Animation::easeOut(0.12), state->badgeHint.get())
        .id("capturable");
}

// ---- notes pane, caption, transcript ----------------------------------------------------------------

bool NotesWindowView::userScrolled(Date at, std::optional<Date> lastWheel) {
    // Tells the user's scrolling from the pane's own: an offset change counts as the user's only
    // if a wheel event came less than 600 ms before. With a wheel event at 10.0 s, a change at
    // 10.5 s counts and one at 10.6 s does not. No wheel event at all means no.
    return lastWheel && at - *lastWheel < std::chrono::milliseconds(600);
}

bool NotesWindowView::followsUpdate(Date notesScrolledAt, Date at) {
    // Date::min() stands for a pane that was not scrolled by hand yet. It is tested first because
    // subtracting the smallest date could overflow. After a scroll the pane holds still for 20
    // seconds, the twentieth included.
    return notesScrolledAt == Date::min() || at - notesScrolledAt > std::chrono::seconds(20);
}

void NotesWindowView::showCurrentTopic(const ui::ScrollProxy& proxy, bool animated) const {
    const auto& topics = engine.notes.peek().topics;
    // With fewer than two topics there is no earlier one to move past, so the pane stays where it
    // is.
    if (topics.size() < 2) return;
    // This text must equal the id that the hosted notes content gives the topic's view; if they
    // differ, the scroll finds no target.
    const std::string anchor = "topic-" + topics.back().id();
    if (animated) ui::withAnimation(ui::Animation::easeInOut(0.4), [&] { proxy.scrollTo(anchor, ui::UnitPoint::top()); });
    else proxy.scrollTo(anchor, ui::UnitPoint::top());
}

// The cases are tried in order: existing notes win over everything, even a key problem or a
// running update; then comes the missing key, then the two placeholders, and last the plain
// message.
View NotesWindowView::notesPane() const {
    const auto& notes = engine.notes.get();
    const auto s = shown();
    const bool isLive = live();
    const State st = engine.state.get();
    const int lines = heard();
    if (hasNotes(notes)) {
        NotesWindowHosts::NotesContent c;
        // Speaker names are filled in for display here; without a session there are no names to
        // take, so the notes are passed as they are.
        c.notes = s ? SpeakerLabels::named(notes, SpeakerLabels::names(*s)) : notes;
        c.fresh = engine.fresh.get();
        c.live = isLive;
        c.updating = st == State::updating;
        const auto changed = engine.summaryChangedAt.get();
        // The mark lasts 20 seconds by the window's clock, so it goes away with a tick and needs
        // no timer of its own.
        c.summaryJustChanged = changed && state->now.get() - *changed < std::chrono::seconds(20);
        // lastCovered() uses 0 for nothing covered, so 0 is turned into an unset value here and
        // not shown as a time.
        if (const double covered = lastCovered(); covered > 0) c.coveredUntil = covered;
        if (s && !s->lines.empty()) c.endedAt = s->lines.back().t;
        c.behind = behind();
        auto stt = state;
        // A jump is handed over through shared state: the time is stored, the tab is switched, and
        // transcript() passes that time on to the list.
        c.onJump = [stt](double t) {
            stt->jumpTo.set(t);
            stt->tab.set("transcript");
        };
        View content = hosts && hosts->notesContent ? hosts->notesContent(c) : View();
        const NotesWindowView self = *this;
        // Copied out as the trigger for the change handler below: a new update time, not each
        // redraw, makes the pane follow the notes.
        const std::optional<Date> updatedAt = notes.updatedAt;
        return ui::ScrollViewReader([self, content, isLive, updatedAt](const ui::ScrollProxy& proxy) {
                   return ui::fadeTop(ui::ScrollView(ui::Axis::vertical, true, content.padding(ui::EdgeInsets{16, 24, 12, 24})), 24)
                       .onAppear([self, proxy, isLive] {
                           // The scroll watcher is installed when the pane appears, so that later
                           // wheel events can be told from the pane's own moves. In a live meeting
                           // the first jump to the current topic is not animated.
                           if (self.hosts && self.hosts->installUserScroll) self.hosts->installUserScroll();
                           if (isLive) self.showCurrentTopic(proxy, false);
                       })
                       .onScrollGeometryChange([self](const ui::ScrollGeometry& before, const ui::ScrollGeometry& after) {
                           // Geometry also changes when the content grows or the window is
                           // resized; only a moved offset can be a scroll.
                           if (before.contentOffset.y == after.contentOffset.y) return;
                           // The clock at the event, not the view's once-a-second `now`.
                           const Date at = platform::runtime::RunLoop::main().date();
                           const auto wheel = self.hosts && self.hosts->userScrollLast ? self.hosts->userScrollLast() : std::nullopt;
                           // Without the wheel test, the animated jump in showCurrentTopic() would
                           // itself be stored as a scroll by hand and would stop the pane from
                           // following for 20 seconds.
                           if (userScrolled(at, wheel)) self.state->notesScrolledAt.set(at);
                       })
                       .onChange<std::optional<Date>>(updatedAt, [self, proxy](const std::optional<Date>&, const std::optional<Date>&) {
                           const Date at = platform::runtime::RunLoop::main().date();
                           // Whether a meeting is live is asked again at the event, not taken from
                           // the drawing. If the user scrolled at 100 s, an update at 110 s leaves
                           // the pane alone and one at 121 s moves it.
                           if (self.store.liveID.peek() && followsUpdate(self.state->notesScrolledAt.peek(), at))
                               self.showCurrentTopic(proxy, true);
                       });
               })
            .id("notesScroll");
    }
    // Without a usable key no notes are on the way, so the pane stays blank even in a live meeting
    // instead of showing a placeholder that suggests progress.
    if (st == State::noKey || st == State::invalidKey) return View().id("notesEmpty");
    // Two situations count as generating: a live meeting with at least one line during an update,
    // and a shown session that the engine is working on, which also covers a rewrite after the
    // meeting.
    const bool generating = (isLive && lines >= 1 && st == State::updating) || (s && s->id == engine.generatingID.get());
    if (generating || isLive) {
        // Both the hosts object and the particular function may be unset; the scroll view then
        // holds an empty view but keeps its id.
        View placeholder = hosts ? (generating ? (hosts->generating ? hosts->generating(lines) : View())
                                               : (hosts->listening ? hosts->listening(lines) : View()))
                                 : View();
        return ui::ScrollView(ui::Axis::vertical, true, placeholder.padding(ui::EdgeInsets{12, 24, 12, 24}))
            .id(generating ? "notesGenerating" : "notesListening");
    }
    // One spacer above and two below place the text a third of the way down: 300 points of free
    // height split into 100 and 200.
    return ui::VStack(HorizontalAlignment::center, 0.0,
                      {ui::Spacer(), styled(s ? localized("这场会议还没有纪要") : localized("没有进行中的会议"), 13, Palette::tertiary)
                                         .frame(View::FlexFrame{.maxWidth = INFINITY}),
                       ui::Spacer(), ui::Spacer()})
        .id("notesNone");
}

View NotesWindowView::caption() const {
    if (!live()) return View();
    // The model decides which of the two texts to display; a side that comes back empty gets no
    // row, and with both empty the whole caption goes away.
    const auto [source, translation] = model.displayed(model.liveSource.get(), model.liveTranslation.get());
    if (source.empty() && translation.empty()) return View();
    std::vector<View> rows;
    if (!source.empty()) rows.push_back(styled(source, 12, Color::white(0.74)).lineLimit(2).id("captionSource"));
    if (!translation.empty()) rows.push_back(styled(translation, 14, Color::whiteColor(), FontWeight::semibold).lineLimit(3).id("captionTranslation"));
    return ui::VStack(HorizontalAlignment::leading, 3.0, std::move(rows))
        .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = Alignment::leading()})
        .padding(ui::EdgeInsets{12, 16, 12, 16})
        .background(ui::RoundedRectangle(14), Palette::ink)
        .padding(ui::EdgeInsets{8, 16, 16, 16})
        .id("caption");
}

View NotesWindowView::transcript() const {
    const auto s = shown();
    const std::vector<TranscriptLine> lines = s ? s->lines.read() : std::vector<TranscriptLine>{};
    // With the voice setting off the map is empty, and that one fact also removes the speaker
    // strip and the voice numbers further down.
    const auto speakers = settings.speakerVoices.get() ? SpeakerLabels::numbers(lines) : std::map<std::string, int>{};
    std::vector<View> rows;
    auto st = state;
    // The binding reads and writes the shared state, so the voice being edited in the strip is the
    // same one the list marks through `marked`.
    if (!speakers.empty() && s && hosts && hosts->speakerStrip)
        rows.push_back(hosts->speakerStrip(s->id, {[st] { return st->editingVoice.get(); }, [st](std::optional<int64_t> v) { st->editingVoice.set(v); }}));
    NotesWindowHosts::TranscriptList list;
    list.lines = lines;
    list.topics = engine.notes.get().topics;
    list.terms = searchTerms();
    // The emptiness test must stay: currentIndex() also returns 0 when there are no matches, and
    // indexing an empty list would be out of range.
    if (const auto m = matches(); !m.empty()) list.currentMatch = m[size_t(currentIndex())];
    list.live = live();
    list.partialShown = partialShown();
    list.jumpTo = state->jumpTo.get();
    list.speakers = speakers;
    list.startedAt = store.liveStart();
    list.identifying = model.identifyingLanguage.get();
    if (!speakers.empty()) list.voices = SpeakerLabels::voiceNumbers(lines);
    list.marked = state->editingVoice.get();
    list.places = RecordList::heardBoth(lines);
    list.settling = model.settling.get();
    AppModel* m = &model;
    const std::optional<std::string> id = s ? std::optional<std::string>(s->id) : std::nullopt;
    // The session id is fixed when the list is built, so lines are assigned to the meeting they
    // were drawn from even if another is shown by the time the action runs.
    list.onAssign = [m, id](const std::set<std::string>& ids, int64_t voice) {
        if (id) m->assignLines(*id, ids, voice);
    };
    // The partial row is passed along in any case; `partialShown`, set above, carries the decision
    // whether it belongs on screen.
    list.partial = LivePartialRow{model, store.liveStart()};
    if (hosts && hosts->transcriptList) rows.push_back(hosts->transcriptList(list));
    return ui::VStack(HorizontalAlignment::leading, 10.0, std::move(rows)).id("transcript");
}

// ---- compact card ---------------------------------------------------------------------------------------

View NotesWindowView::card() const {
    // The card has one header and three possible bodies: a pending end, the catch-up list, or the
    // current topic. The first two return early, so a pending end in a live meeting hides even an
    // open catch-up.
    const NotesWindowView self = *this;
    const bool isLive = live();
    const auto& notes = engine.notes.get();
    // The last topic is taken as the current one. The pointer is good for this drawing only, so
    // the button actions must not capture it.
    const NoteTopic* current = notes.topics.empty() ? nullptr : &notes.topics.back();
    std::vector<View> label;
    if (state->catchUp.get()) {
        label.push_back(styled(localized("收起之后 · %@ – %@", TranscriptExport::clock(state->collapsedAt.get()), TranscriptExport::clock(elapsed())),
                             12, Palette::tertiary)
                            .monospacedDigit());
    } else {
        if (isLive) label.push_back(LiveDot{});
        std::string t = current ? localized(isLive ? "正在讲 · " : "最后一个议题 · ") + localized("%@ 起", TranscriptExport::clock(current->start))
                                : localized(isLive ? "正在记录" : "实时纪要");
        label.push_back(styled(t, 12, Palette::tertiary));
    }
    std::vector<View> rows{ui::HStack(VerticalAlignment::center, 6.0,
                                      {ui::HStack(VerticalAlignment::center, 6.0, std::move(label)).id("cardLabel"), ui::Spacer(),
                                       capturableBadge(),
                                       iconButton("arrow.up.left.and.arrow.down.right", localized("展开纪要"),
                                                  [self] { self.setWidth(460, 760); })
                                           .id("expand")})};
    if (const auto& pending = model.ending.get(); isLive && pending) {
        if (hosts && hosts->endingStrip) rows.push_back(hosts->endingStrip(*pending, true).id("ending"));
        // A spacer without a minimum takes the remaining height and keeps the rows at the top.
        rows.push_back(ui::Spacer(0.0));
        return ui::Group(std::move(rows));
    }
    if (state->catchUp.get()) {
        rows.push_back(styled(localized("这 %@ 讲了", span()), 17, Palette::ink, FontWeight::bold).id("catchUpTitle"));
        std::vector<View> list;
        // Lists what added() finds beyond the baseline set by collapse(), run() or the button
        // below. Each entry has the topic's start and title, followed by its fresh points.
        for (const auto& [topic, points] : added()) {
            std::vector<View> entry{ui::HStack(VerticalAlignment::firstTextBaseline, 8.0,
                                               {styled(TranscriptExport::clock(topic.start), 12, Palette::tertiary)
                                                    .monospacedDigit()
                                                    .frame(View::FlexFrame{.minWidth = 38, .maxWidth = 38, .alignment = Alignment::leading()}),
                                                styled(topic.title, 14, Palette::ink, FontWeight::bold)})};
            if (!points.empty()) {
                std::string joined;
                for (size_t i = 0; i < points.size(); ++i) joined += (i ? "；" : "") + points[i];
                // The inset of 46 is the 38 of the time column plus the spacing of 8, which lines
                // the points up with the title. Change the three numbers together.
                entry.push_back(styled(joined, 13, Palette::secondary).lineSpacing(2).padding(Edges::leading, 46).fixedSize(false, true));
            }
            list.push_back(ui::VStack(HorizontalAlignment::leading, 5.0, std::move(entry)).id(topic.id()));
        }
        // Catch-up can be opened by command with nothing new in the notes, so the empty list needs
        // its own text.
        if (list.empty()) list.push_back(styled(localized("纪要里还没有新内容"), 13, Palette::tertiary).id("nothingNew"));
        rows.push_back(ui::ScrollView(ui::Axis::vertical, true,
                                      ui::VStack(HorizontalAlignment::leading, 12.0, std::move(list))
                                          .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = Alignment::leading()}))
                           .id("added"));
        rows.push_back(ui::HStack(VerticalAlignment::center, 8.0,
                                  {soft(localized("展开纪要"), true, [self] { self.setWidth(460, 760); }).id("expandNotes"),
                                   soft(localized("看过了"), false, [self] {
                                       // Marks everything as seen by setting the same baseline as
                                       // collapse(), so the card's count starts again from this
                                       // moment.
                                       self.state->catchUp.set(false);
                                       self.state->collapsedAt.set(self.elapsed());
                                       self.state->seenItems.set(self.items(INFINITY));
                                       self.setWidth(320, 230);
                                   }).id("seen")}));
        return ui::Group(std::move(rows));
    }
    const int lines = heard();
    // Without a topic the title tells how far things are: lines heard but no notes yet, still
    // listening, or no meeting and no notes.
    std::string title = current ? current->title
                                : isLive ? (lines > 0 ? localized("正在生成纪要…") : localized("正在听")) : localized("还没有纪要");
    rows.push_back(styled(title, 17, Palette::ink, FontWeight::bold).lineLimit(2).id("cardTitle"));
    const auto count = addedCount();
    // The last point is shown only while nothing is new; once there are additions, the button
    // below reports them and leads to the details.
    if (count == std::pair<int, int>{0, 0} && current && !current->points.empty())
        rows.push_back(styled(current->points.back(), 13, Palette::secondary).lineLimit(2).id("lastPoint"));
    rows.push_back(ui::Spacer(0.0));
    // The button and the quiet line exclude each other: additions since the baseline get the
    // button, otherwise the time since the collapse is shown.
    if (count.first + count.second >= 1) {
        auto stt = state;
        View label = ui::HStack(VerticalAlignment::center, 0.0,
                                {styled(addedLabel(), 13, Palette::accentInk, FontWeight::semibold).lineLimit(1), ui::Spacer(4.0),
                                 ui::SystemImage("chevron.right").font(Font::system(12, FontWeight::bold)).foregroundColor(Palette::accentInk)})
                         .padding(Edges::horizontal, 14)
                         .frame(std::nullopt, 40.0)
                         .background(ui::RoundedRectangle(12), Palette::accentPale)
                         .contentShape(ui::Rectangle());
        rows.push_back(ui::buttonStyle(ui::Button(label,
                                                  [self] {
                                                      // Opening the list leaves the baseline alone;
                                                      // resetting it here would empty the very list being
                                                      // opened.
                                                      self.state->catchUp.set(true);
                                                      self.setWidth(320, 420);
                                                  }),
                                       ui::ButtonStyles::plain())
                           .id("catchUp"));
    } else if (state->collapsedAt.get() > 0 || isLive) {
        rows.push_back(styled(localized("收起 %@ · ", span()) + localized(isLive ? "还在讲这个" : "没有新内容"), 12, Palette::tertiary).id("sinceCollapse"));
    }
    return ui::Group(std::move(rows));
}

}  // namespace ondrel
