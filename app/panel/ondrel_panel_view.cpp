/*
 * Lays out the menu panel: a header, then the idle or live page depending on whether a session
 * runs, then the footer. The idle page collects the choices a session needs, namely languages,
 * engine and voice, and its controls write most of them straight to the shared settings, while
 * signing in, starting and switching speech on go through the model. One list of notices both
 * explains what stands in the way and decides whether the start button is enabled. Views are built
 * afresh from current state, and their actions keep raw pointers to the shared objects, which must
 * outlive them.
 */
#include "app/panel/ondrel_panel_view.h"

#include <algorithm>
#include <utility>

#include "app/audio/audio_devices.h"
#include "app/coordinator/app_model.h"
#include "app/live/brand.h"
#include "app/live/od.h"
#include "app/relay/relay_client.h"
#include "app/settings/app_settings.h"
#include "app/settings/dev_build.h"
#include "app/settings/ondrel_languages.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;
using Engine = OndrelSettings::Engine;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

// A language's name as the panel shows it: its own label, or the code when the table has no such row.
std::string labelOf(const std::string& code) {
    const OndrelLanguage* row = OndrelLanguages::named(code);
    return row ? row->label : code;
}

}  // namespace

// ---- Frame and header ----

View OndrelPanelView::body() const {
    // The running flag alone picks the page, so a session that is still connecting or has failed
    // keeps the live page, and its end button, for as long as the model counts it as running.
    View page = model.running.get() ? live() : idle();
    // The negative padding cancels the panel's 14-point side insets, so the rule reaches both
    // edges. It has to change together with those insets.
    View rule = View(ui::Rectangle().fill(OD::hairline)).frame(std::nullopt, 1.0).padding(ui::Edges::horizontal, -14);
    // The order of modifiers sets the spacing. The rule is overlaid after the inner padding and
    // before the outer one, so it sits 8 points above the buttons and 12 points below the page.
    View foot = ui::HStack(ui::VerticalAlignment::center, 0.0, {footer()})
                    .padding(ui::Edges::top, 8)
                    .overlay(rule, ui::Alignment::top())
                    .padding(ui::Edges::top, 12);
    AppModel* m = &model;
    // On-device readiness follows the language pair and the engine: checked on appearing and at each change.
    const std::string pair = ondrel.mine.get() + ondrel.theirs.get() + OndrelSettings::rawValue(ondrel.engine.get());
    // The three values are joined into one key so that a single change handler covers them all.
    // Swapping the languages counts as a change too: "zh" and "en" go from "zhen" to "enzh".
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0, {header().padding(ui::Edges::bottom, 14), page, foot})
        .padding(ui::EdgeInsets{14, 14, 8, 14})
        .frame(356.0, std::nullopt)
        .background(Color::windowBackground())
        .onAppear([m] { m->refreshFreeTranslation(); })
        .onChange<std::string>(pair, [m](const std::string&, const std::string&) { m->refreshFreeTranslation(); });
}

// The brand mark and title stand at the left and the account control at the right. The height is
// fixed at 30 points, so the header keeps its size whether or not the status line is there.
View OndrelPanelView::header() const {
    std::vector<View> title{ui::Text("Ondrel").font(Font::system(14, FontWeight::semibold))};
    // Tests just whether a label exists. The badge text is fixed and does not show the label's own
    // content.
    if (DevBuild::label())
        title.push_back(ui::Text("DEV")
                            .font(Font::system(8, FontWeight::heavy))
                            .foregroundColor(Color::whiteColor())
                            .padding(ui::Edges::horizontal, 4)
                            .padding(ui::Edges::vertical, 1)
                            .background(ui::Capsule().fill(Color::secondary()))
                            .id("dev"));
    std::vector<View> lines{ui::HStack(ui::VerticalAlignment::center, 6.0, std::move(title))};
    // While idle there is no status, and the title is then the only line in the stack.
    if (auto status = statusLine())
        lines.push_back(ui::Text(*status).font(Font::system(11)).foregroundColor(Color::secondary()).lineLimit(1).id("status"));
    return ui::HStack(ui::VerticalAlignment::center, 9.0,
                      {View(BrandMark{26, false}), ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(lines)),
                       ui::Spacer(8.0), accountMenu()})
        .frame(std::nullopt, 30.0);
}

// Has two forms, chosen by whether the relay holds a sign-in: a sign-in button without one, and a
// small account menu with one.
View OndrelPanelView::accountMenu() const {
    AppModel* m = &model;
    if (!relay.auth.get()) {
        // While a sign-in is under way the button is disabled as well as renamed, so a second
        // press cannot begin another.
        const bool waiting = relay.signingIn.get();
        return ui::buttonStyle(ui::Button(localized(waiting ? "等待登录…" : "登录"), [m] { m->signIn(); }), ui::ButtonStyles::bordered())
            .controlSize(ui::ControlSize::small)
            .disabled(waiting)
            .id("signIn");
    }
    std::vector<ui::MenuItem> items;
    // Being signed in does not guarantee that the account details or an email are present, so each
    // is checked. The email is a disabled item with no action: it serves as a label.
    if (const auto& account = relay.account.get(); account && account->email)
        items.push_back(ui::MenuItem::button(*account->email, nullptr).enable(false));
    items.push_back(ui::MenuItem::separator());
    items.push_back(ui::MenuItem::button(localized("账号…"), [m] { m->openSettings(SettingsSection::account); }));
    View label = ui::HStack(ui::VerticalAlignment::center, 5.0,
                            {ui::SystemImage("chevron.down").font(Font::system(7, FontWeight::bold)).foregroundColor(Color::tertiary())})
                     .padding(ui::Edges::horizontal, 9)
                     .frame(std::nullopt, 24.0)
                     .background(ui::Capsule().fill(OD::card))
                     .overlay(ui::Capsule().strokeBorder(OD::hairline, 1));
    return ui::buttonStyle(ui::Menu(std::move(label), std::move(items), false), ui::ButtonStyles::plain()).fixedSize().id("account");
}

// Gives the header's second line, or nothing when it should be left out.
std::optional<std::string> OndrelPanelView::statusLine() const {
    if (!model.running.get()) return std::nullopt;
    // Checked before the phase is read, so with this engine the line stays the same throughout the
    // session and the connection texts below never appear.
    if (ondrel.engine.get() == Engine::onDevice) return localized("免费 · 在这台 Mac 上");
    const Interpreter::Phase& phase = interpreter.phase.get();
    // There is no default case, so a compiler can warn when a new kind is added without a text.
    // The return after the switch covers a value outside the listed ones.
    switch (phase.kind) {
        case Interpreter::Phase::Kind::idle: return std::nullopt;
        case Interpreter::Phase::Kind::connecting: return localized("正在连接翻译…");
        case Interpreter::Phase::Kind::live: return localized("正在同传");
        case Interpreter::Phase::Kind::reconnecting: return localized("网络波动，正在重新连接…");
        // A failure brings its own message, so the text shown is the reason recorded in the phase
        // and not a general one.
        case Interpreter::Phase::Kind::failed: return phase.message;
    }
    return std::nullopt;
}

// ---- Language bar ----

std::vector<ui::MenuItem> OndrelPanelView::languageItems(const std::string& code,
                                                         const std::optional<std::vector<std::string>>& options,
                                                         const std::vector<std::string>& recent,
                                                         const std::function<void(std::string)>& onPick) {
    std::vector<const OndrelLanguage*> offered;
    // A missing list and an empty one differ: no list offers the whole language table, while an
    // empty list offers nothing.
    if (!options) {
        for (const auto& row : ondrelLanguages()) offered.push_back(&row);
    } else {
        // Keeps the order of the given codes and drops those the table does not know, since an
        // item needs a row for its flag and label.
        for (const auto& c : *options)
            if (const OndrelLanguage* row = OndrelLanguages::named(c)) offered.push_back(row);
    }
    std::vector<const OndrelLanguage*> recents;
    // Leaves out the current choice, codes the engine does not offer and codes without a row. With
    // recents en, ja, fr, the current code en and options en, ja, just ja remains.
    for (const auto& c : recent) {
        if (c == code || (options && !contains(*options, c))) continue;
        if (const OndrelLanguage* row = OndrelLanguages::named(c)) recents.push_back(row);
    }
    // An item's action runs long after this function has returned, so it owns copies of the
    // callback and the code. The outer lambda may capture by reference because it is used only
    // within this call.
    auto item = [&](const OndrelLanguage* row) {
        return ui::MenuItem::button(row->flag + "  " + row->label, [onPick, c = row->code] { onPick(c); });
    };
    std::vector<ui::MenuItem> items;
    // The heading and separator appear only with at least one recent entry. Recent languages are
    // not removed from the full list below, so they can be found in either place.
    if (!recents.empty()) {
        items.push_back(ui::MenuItem::header(localized("最近")));
        for (const auto* row : recents) items.push_back(item(row));
        items.push_back(ui::MenuItem::separator());
    }
    for (const auto* row : offered) items.push_back(item(row));
    return items;
}

// Builds one half of the language bar as a menu whose label shows the caption, flag and name. The
// trailing flag mirrors the alignment for the right-hand side.
View OndrelPanelView::languageSide(const std::string& caption, const std::string& code,
                                   const std::optional<std::vector<std::string>>& options,
                                   const std::vector<std::string>& recent, bool trailing,
                                   std::function<void(std::string)> onPick) const {
    // The row may be null for an unknown code. The label then shows the bare code with no flag.
    const OndrelLanguage* row = OndrelLanguages::named(code);
    // A language the engine does not offer stays selected and is drawn in the warning colour
    // instead of being replaced. Without an options list there is nothing to check against, so no
    // warning is given.
    const bool unsupported = options && !contains(*options, code);
    const auto align = trailing ? ui::HorizontalAlignment::trailing : ui::HorizontalAlignment::leading;
    View label =
        ui::VStack(align, 4.0,
                   {ui::Text(caption).font(Font::system(11)).foregroundColor(Color::secondary()),
                    ui::HStack(ui::VerticalAlignment::center, 5.0,
                               {ui::Text(row ? row->flag : "").font(Font::system(14)),
                                ui::Text(row ? row->label : code)
                                    .font(Font::system(14, FontWeight::semibold))
                                    .foregroundColor(unsupported ? OD::warn : Color::primary())
                                    .lineLimit(1)
                                    .minimumScaleFactor(0.75)
                                    .id("language"),
                                ui::SystemImage("chevron.down").font(Font::system(8, FontWeight::bold)).foregroundColor(Color::tertiary())})})
            .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = trailing ? ui::Alignment::trailing() : ui::Alignment::leading()})
            .padding(ui::Edges::horizontal, 10)
            .contentShape(ui::Rectangle());
    return ui::buttonStyle(ui::Menu(std::move(label), languageItems(code, options, recent, onPick), false), ui::ButtonStyles::plain());
}

// The on-device engine has separate lists for the language heard and the language translated into,
// so each side gets its own. With the other engine both sides receive no list, which
// languageItems() reads as the whole table.
View OndrelPanelView::languageBar() const {
    const bool onDevice = ondrel.engine.get() == Engine::onDevice;
    OndrelSettings* o = &ondrel;
    View theirs = languageSide(localized("对方说"), ondrel.theirs.get(),
                               onDevice ? std::optional(OndrelSettings::freeHeard()) : std::nullopt, ondrel.recentTheirs.get(), false,
                               [o](std::string c) { o->theirs.set(std::move(c)); })
                      .id("theirs");
    // Passes an empty list of recents, so this menu has no recent section. The other side's menu
    // is given its stored history.
    View mine = languageSide(localized("你听到"), ondrel.mine.get(),
                             onDevice ? std::optional(OndrelSettings::freeTargets()) : std::nullopt, {}, true,
                             [o](std::string c) { o->mine.set(std::move(c)); })
                    .id("mine");
    // Both languages change in one call inside an animation. The round button has the window's
    // colour and sits between the two halves, on the card they share.
    View swap = ui::buttonStyle(
                    ui::Button(ui::SystemImage("arrow.left.arrow.right")
                                   .font(Font::system(11, FontWeight::semibold))
                                   .foregroundColor(Color::secondary())
                                   .frame(28.0, 28.0)
                                   .background(ui::Circle().fill(Color::windowBackground()))
                                   .overlay(ui::Circle().strokeBorder(OD::hairline, 1)),
                               [o] { ui::withAnimation(ui::Animation::spring(0.5, 0.85), [o] { o->swap(); }); }),
                    ui::ButtonStyles::plain())
                    .help(localized("交换"))
                    .id("swap");
    return ui::HStack(ui::VerticalAlignment::center, 0.0, {std::move(theirs), std::move(swap), std::move(mine)})
        .padding(ui::Edges::vertical, 10)
        .padding(ui::Edges::horizontal, 4)
        .background(ui::RoundedRectangle(12).fill(OD::card))
        .overlay(ui::RoundedRectangle(12).strokeBorder(OD::hairline, 1));
}

// ---- Idle page ----

View OndrelPanelView::idle() const {
    // Stacks the page in the order the choices are made, with the notices right above the start
    // button they can disable.
    AppModel* m = &model;
    // The button is the panel's default action as well, so its disabled state must come from
    // canStart(), the same check that stands behind the notices.
    View start = ui::buttonStyle(ui::Button(ui::HStack(ui::VerticalAlignment::center, 6.0,
                                                       {ui::SystemImage("waveform"), ui::Text(localized("开始同传"))})
                                                .font(Font::system(13, FontWeight::semibold))
                                                .frame(View::FlexFrame{.maxWidth = ui::kInfinity}),
                                            [m] { m->start(true); }),
                                 OD::Filled(OD::accent, 36))
                     .disabled(!canStart())
                     .defaultAction()
                     .padding(ui::Edges::top, 2)
                     .id("start");
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0, {languageBar(), tiers(), voiceCard(), notices(), std::move(start)});
}

// Gathers the voice settings in one card. The rows for your own voice grow with the speaking
// switch, while the row for the other side's voice is there in either case.
View OndrelPanelView::voiceCard() const {
    AppModel* m = &model;
    const bool speaking = settings.speakEnabled.get();
    // Reading comes straight from the setting, but a change goes through the model's
    // enableSpeaking(). Writing the setting here would bypass whatever the model does when speech
    // is switched on or off.
    ui::Binding<bool> on{[s = &settings] { return s->speakEnabled.get(); }, [m](bool v) { m->enableSpeaking(v); }};
    std::vector<View> rows{View(OD::Row{"mic", localized("翻译我的声音"),
                                        speaking ? myVoiceDetail() : localized("关闭时，对方听到你的原声"), true,
                                        ui::Toggle(on, View()).controlSize(ui::ControlSize::mini).tint(OD::accent)})
                               .id("myVoice")};
    if (speaking) {
        // The on-device engine gets no choice between an open microphone and a held key.
        // myVoiceDetail() matches this: for that engine it describes holding the key without
        // looking at the push-to-talk setting.
        if (ondrel.engine.get() != Engine::onDevice) {
            ui::Binding<bool> ptt{[o = &ondrel] { return o->pushToTalk.get(); }, [o = &ondrel](bool v) { o->pushToTalk.set(v); }};
            rows.push_back(View(OD::Row{"hand.raised", localized("我说话时"), std::nullopt, true,
                                        View(OD::Segmented<bool>{{{false, localized("一直开着")}, {true, localized("按住说话")}}, ptt})})
                               .id("whenSpeaking"));
        }
        rows.push_back(routeRow().id("route"));
    }
    rows.push_back(theirVoiceRow().id("theirVoice"));
    return View(OD::Card{ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))});
}

// Covers the path by which the other side hears the translation. If a virtual device is among the
// outputs, the row names it for the user to pick in the meeting app; otherwise it offers to
// install one.
View OndrelPanelView::routeRow() const {
    // The output list is read from the model on each build, so once the device appears in it the
    // install row gives way to the instruction.
    if (auto device = AudioDevices::preferredVirtual(model.outputs.get())) {
        return ui::HStack(ui::VerticalAlignment::firstTextBaseline, 10.0,
                          {ui::SystemImage("info.circle").font(Font::system(12)).foregroundColor(Color::secondary()).frame(18.0, std::nullopt),
                           ui::Text({ui::Run(localized("在 Zoom、Meet 或 Teams 里，把麦克风选为 ")),
                                     ui::Run(device->name, FontWeight::semibold)})
                               .font(Font::system(11))
                               .foregroundColor(Color::secondary())
                               .fixedSize(false, true)
                               .id("routeText"),
                           ui::Spacer(0.0)})
            .padding(ui::Edges::horizontal, 12)
            .padding(ui::Edges::vertical, 10);
    }
    using Kind = VirtualMicInstaller::State::Kind;
    const Kind kind = installer.state.get().kind;
    // Anything but idle and failed counts as busy. Failed is left out so that the button can be
    // pressed again after an installation that did not work.
    const bool busy = kind != Kind::idle && kind != Kind::failed;
    VirtualMicInstaller* i = &installer;
    View install = ui::buttonStyle(ui::Button(localized(busy ? "安装中…" : "安装"), [i] { i->next(); }), ui::ButtonStyles::bordered())
                       .controlSize(ui::ControlSize::small)
                       .disabled(busy)
                       .id("install");
    return View(OD::Row{"exclamationmark.triangle", localized("先装 Ondrel Audio"), localized("对方经由它听到你的译文"), false,
                        std::move(install)});
}

// With the on-device engine the other side's words come as captions alone, so the row shows a
// fixed label in place of the two-way choice.
View OndrelPanelView::theirVoiceRow() const {
    if (ondrel.engine.get() == Engine::onDevice)
        return View(OD::Row{"captions.bubble", localized("对方的话"), std::nullopt, false,
                            ui::Text(localized("字幕")).font(Font::system(12)).foregroundColor(Color::secondary())});
    const bool voice = ondrel.remoteVoice.get();
    // Changes just the setting, which is enough on a page shown while nothing runs. The live
    // page's tile also passes the value to the running interpreter.
    ui::Binding<bool> value{[o = &ondrel] { return o->remoteVoice.get(); }, [o = &ondrel](bool v) { o->remoteVoice.set(v); }};
    return View(OD::Row{voice ? "speaker.wave.2" : "captions.bubble", localized("对方的话"),
                        localized(voice ? "原声静音，只听翻译" : "照常听原声，看翻译文字"), false,
                        View(OD::Segmented<bool>{{{true, localized("译音")}, {false, localized("文字")}}, value})});
}

// Goes through the same list the page displays, so a disabled button has its reason on screen. A
// missing sign-in is one of the blocking notices with either engine, so it already ends the check
// inside this loop.
bool OndrelPanelView::canStart() const {
    for (const auto& n : noticeList())
        if (n.blocks) return false;
    if (ondrel.engine.get() == Engine::onDevice) return true;
    return relay.auth.get().has_value();
}

// Lists what stands in the way, in display order: sign-in and recording permission first, both of
// which block starting, then the interpreter's last problem, which does not, so the user can
// simply try again.
std::vector<OndrelPanelView::Notice> OndrelPanelView::noticeList() const {
    AppModel* m = &model;
    std::vector<Notice> out;
    if (!relay.auth.get()) out.push_back({localized("登录后才能开始同传"), localized("登录"), true, [m] { m->signIn(); }});
    if (model.systemAudioRefused.get())
        out.push_back({localized("需要允许 Ondrel 录制系统音频"), localized("去开启"), true, [m] { m->requestSystemAudio(); }});
    if (const auto& problem = model.interpreterProblem.get()) {
        // The problem's text can match a notice already listed, for example the one about signing
        // in. It is then dropped, so the same sentence does not appear twice.
        const bool shown = std::any_of(out.begin(), out.end(), [&](const Notice& n) { return n.text == *problem; });
        if (!shown)
            out.push_back({*problem, localized("检查"), false, [m] { m->openSettings(SettingsSection::account); }});
    }
    return out;
}

View OndrelPanelView::notices() const {
    std::vector<View> rows;
    // The list is built once, so the rows and their numbering come from the same state.
    const auto list = noticeList();
    for (size_t i = 0; i < list.size(); ++i) {
        const Notice& n = list[i];
        const Color tint = n.blocks ? OD::warn : OD::accent;
        std::vector<View> row{ui::SystemImage(n.blocks ? "exclamationmark.circle.fill" : "info.circle.fill")
                                  .font(Font::system(13))
                                  .foregroundColor(tint),
                              ui::Text(n.text).font(Font::system(12)).foregroundColor(Color::primary()).fixedSize(false, true),
                              ui::Spacer(6.0)};
        if (n.button)
            row.push_back(ui::buttonStyle(ui::Button(ui::Text(*n.button).font(Font::system(12, FontWeight::semibold)), n.action),
                                          OD::Filled(tint, 24))
                              .fixedSize());
        // The id is the row's position and not its kind. When the first of two notices goes away,
        // the second moves from "notice1" to "notice0", which matters to anything that looks rows
        // up by id.
        rows.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(row))
                           .padding(ui::EdgeInsets{8, 10, 8, 10})
                           .background(ui::RoundedRectangle(10), ui::Fill(tint.opacity(0.09)))
                           .id("notice" + std::to_string(i)));
    }
    // Spliced into the page's stack, one row under another.
    return ui::Group(std::move(rows));
}

// ---- Engine picker ----

View OndrelPanelView::tier(Engine engine, const std::string& icon, const std::string& title, const std::string& detail) const {
    // Selection is compared with the stored engine, so two cards with different engines can never
    // both appear selected.
    const bool selected = ondrel.engine.get() == engine;
    AppModel* m = &model;
    OndrelSettings* o = &ondrel;
    View label =
        ui::VStack(ui::HorizontalAlignment::leading, 6.0,
                   {ui::HStack(ui::VerticalAlignment::center, 6.0,
                               {ui::SystemImage(icon)
                                    .font(Font::system(12, FontWeight::semibold))
                                    .foregroundColor(selected ? OD::accent : Color::secondary()),
                                ui::Spacer(0.0),
                                ui::SystemImage(selected ? "checkmark.circle.fill" : "circle")
                                    .font(Font::system(13))
                                    .foregroundColor(selected ? OD::accent : Color::secondary().opacity(0.5))
                                    .id("mark")}),
                    ui::VStack(ui::HorizontalAlignment::leading, 1.0,
                               {ui::Text(title).font(Font::system(12, FontWeight::semibold)).foregroundColor(Color::primary()).lineLimit(1).minimumScaleFactor(0.85),
                                ui::Text(detail).font(Font::system(11)).foregroundColor(Color::secondary()).lineLimit(1).minimumScaleFactor(0.85)})})
            .padding(10)
            .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
            .background(ui::RoundedRectangle(12).fill(selected ? OD::accent.opacity(0.07) : OD::card))
            .overlay(ui::RoundedRectangle(12).strokeBorder(selected ? OD::accent.opacity(0.8) : OD::hairline, selected ? 1.5 : 1))
            .contentShape(ui::RoundedRectangle(12));
    View button = ui::buttonStyle(ui::Button(std::move(label),
                                             [m, o, engine] {
                                                 // The engine is set before the signal goes out, so
                                                 // that listeners which read the setting find the new
                                                 // choice. Pressing the card that is already selected
                                                 // takes the same path and emits the signal too.
                                                 ui::withAnimation(ui::Animation::spring(0.2, 0.85), [o, engine] { o->engine.set(engine); });
                                                 m->changed.emit();
                                             }),
                                  ui::ButtonStyles::plain());
    // The check mark and the tint are visual cues only. The trait tells assistive technology which
    // card is selected.
    if (selected) button = std::move(button).accessibilityAddTraits(ui::Trait::isSelected);
    return button;
}

// The on-device card is disabled whatever the state, so that engine cannot be chosen from here.
// Other parts of the panel still handle it as a stored value.
View OndrelPanelView::tiers() const {
    View onDevice = tier(Engine::onDevice, "laptopcomputer", localized("免费 · 本机"), localized("需要 Apple 芯片"))
                        .disabled(true)
                        .opacity(0.55)
                        .help(localized("Intel 芯片的 Mac 不能在本机识别语音，请用 Live"))
                        .id("onDevice");
    View live = tier(Engine::interpret, "waveform", localized("Live · 自然语音"), localized("双向语音 · 70+ 语言")).id("interpret");
    return ui::HStack(ui::VerticalAlignment::center, 8.0, {std::move(onDevice), std::move(live)});
}

// Describes in one sentence how your voice reaches the other side, in one of three forms chosen by
// the engine and the push-to-talk setting.
std::string OndrelPanelView::myVoiceDetail() const {
    const std::string mine = labelOf(ondrel.mine.get()), theirs = labelOf(ondrel.theirs.get());
    std::string keys;
    // The space goes before each part except the first, so two keys "A" and "B" give "A B" with no
    // space at either end.
    for (const auto& part : settings.talkKey.get().keys()) keys += (keys.empty() ? "" : " ") + part;
    // This test comes before the push-to-talk one because the on-device engine speaks on a held
    // key whatever that setting says.
    if (ondrel.engine.get() == Engine::onDevice) return localized("按住 ") + keys + localized(" 说") + mine + localized("，系统语音念给对方");
    // With the microphone open there is no key to mention, so the text is just the direction: from
    // your language to theirs.
    if (!ondrel.pushToTalk.get()) return mine + " → " + theirs;
    return localized("按住 ") + keys + localized(" 说") + mine + localized("，对方听到") + theirs;
}

}  // namespace ondrel
