/*
 * Builds the settings pane from the model and the settings. body() wraps page() in a scroll view,
 * page() sets a title over sectionPage(), and that picks the page of the current section; the
 * subtitle bar, records and speaking pages are built here. Pages read values with get() while they
 * are built and write through actions, which store the new value first and then tell the model
 * where more has to happen. The actions hold pointers to the model and the settings, or copies,
 * but not the view, so those two objects must outlive the pane. The speaking page turns the
 * model's microphone state into a list of problems, and its health card is drawn from that list.
 */
#include "app/settingswindow/settings_view.h"

#include <cmath>
#include <limits>

#include "app/audio/audio_devices.h"
#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/overlay_controller.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/language.h"
#include "app/settings/localization.h"
#include "app/settingswindow/account_settings_view.h"
#include "app/settingswindow/interpret_settings_view.h"
#include "app/settingswindow/language_settings.h"
#include "app/settingswindow/shortcut_field.h"
#include "app/speaking/speak_engine.h"
#include "app/speaktest/speak_tester.h"
#include "platform/audio/audio_system.h"
#include "platform/net/url.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

// The title is given to accessibility alone; the visible words come from the row that holds the
// switch, so callers pass the same text to both.
View settingsSwitch(Binding<bool> on, const std::string& title) {
    // Fixed to the switch itself: a switch's own (empty) label would stretch it over the row's detail.
    return ui::Toggle(std::move(on), View()).controlSize(ui::ControlSize::small).tint(Palette::ink).fixedSize().accessibilityLabel(title);
}

// Binds a switch straight to a stored setting, with nothing run after the write. A setting whose
// change must also reach the model needs a setter of its own, as the diagnostics and system
// microphone switches have.
Binding<bool> settingBinding(Setting<bool>& setting) {
    // The binding outlives this call, so it keeps the setting's address; the setting must stay in
    // place for as long as the switch is shown.
    Setting<bool>* s = &setting;
    return {[s] { return s->get(); }, [s](bool v) { s->set(v); }};
}

}  // namespace

// The list is built once and the same reference is returned from then on, so the titles keep the
// language in force at the first call.
const std::vector<Option>& subtitleOptions() {
    static const std::vector<Option> options{{"both", localized("原文 + 译文")},
                                             {"translation", localized("只看译文")},
                                             {"original", localized("只看原文")}};
    return options;
}

// Gives a stored number the same spelling as a segment's id, so that the matching segment can be
// marked. The fraction is cut off toward zero: 4.0 and 4.7 both give "4", and -0.5 gives "0".
std::optional<std::string> wholeNumber(double value) {
    // Only a finite number inside the integer range has a whole form.
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return std::nullopt;
    // The range check above has to come first: converting a double that long long cannot hold is
    // undefined. The bound 9.2e18 lies just under the type's limit of about 9.22e18.
    return std::to_string(static_cast<long long>(value));
}

// Takes the real views of the other subsystems and leaves the rest to the constructor below.
SettingsView::SettingsView(AppModel& model, AppSettings& settings, VirtualMicInstaller& installer)
    : SettingsView(model, settings, installer, realHosts(model)) {}

// The model, settings and installer are kept as references and not owned. A host function has to
// be set before a page that calls it is drawn, since calling an empty std::function throws.
SettingsView::SettingsView(AppModel& model, AppSettings& settings, VirtualMicInstaller& installer, SettingsHosts hosts)
    : model(model), settings(settings), installer(installer), hosts(std::move(hosts)) {}

// ---- frame ----------------------------------------------------------------------------------------------

View SettingsView::sectionPage() const {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a section is added. The account page dereferences model.relay(), which must
    // therefore not be null when that page is drawn.
    switch (model.settingsSection.get()) {
        case SettingsSection::account: return View(AccountSettingsView(model, *model.relay()));
        case SettingsSection::interpret:
            return View(InterpretSettingsView{model, model.ondrel(), settings, installer, hosts});
        case SettingsSection::overlay: return overlay();
        case SettingsSection::language: return View(LanguageSettings{model, settings});
        case SettingsSection::speak: return speak();
        case SettingsSection::records: return records();
        case SettingsSection::ai: return hosts.ai();
        case SettingsSection::diagnostics: return hosts.diagnostics();
    }
    // Reached only with a value outside the listed sections; the pane then shows its title over an
    // empty page.
    return View();
}

// The section is read once, so the title and the page's id agree. Naming the page after its
// section gives each one an identity of its own, and parts of one page are not taken for parts of
// the next.
View SettingsView::page() const {
    const auto section = model.settingsSection.get();
    View column = ui::VStack(ui::HorizontalAlignment::leading, 20.0,
                             {Text(title(section)).font(Font::system(22, FontWeight::bold)).foregroundColor(Palette::ink).id("title"),
                              sectionPage().id(std::string(rawValue(section)))})
                      .frame(View::FlexFrame{.maxWidth = 640, .alignment = ui::Alignment::leading()})
                      .id("column");
    // The side margins are inside the full width, so the column reaches its 640 limit at a pane
    // width of 720 (720 - 40 - 40). A narrower pane shrinks the column, and a wider one leaves it
    // centred.
    return column.padding(ui::EdgeInsets{28, 40, 48, 40}).frame(View::FlexFrame{.maxWidth = ui::kInfinity});
}

// The id changes with the section, which replaces the scroll view and its offset. onAppear is
// attached outside that id, so the output devices are read when the pane appears and not on each
// change of section.
View SettingsView::body() const {
    AppModel* m = &model;
    // A scroll view of its own for each page, so each opens at its top.
    return View(PageScroll{page()})
        .id("scroll." + std::string(rawValue(m->settingsSection.get())))
        .background(Color::whiteColor())
        .onAppear([m] { m->outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput)); });
}

// ---- subtitle bar page ------------------------------------------------------------------------------------

View overlayAutoSegments(AppModel& model, bool fill, Color track) {
    // Shows the boolean overlayAuto as two named choices. The fill and track arguments only style
    // the control, so different pages can use it in their own look.
    AppModel* m = &model;
    return View(Segments{{{"auto", localized("有人说话时")}, {"always", localized("始终显示")}},
                         model.settings().overlayAuto.get() ? "auto" : "always",
                         fill,
                         track,
                         [m](const std::string& id) {
                             // The setting is stored before modeChanged() and the change signal,
                             // so whatever reads it in response finds the new choice. Any id but
                             // "auto" stores false.
                             m->settings().overlayAuto.set(id == "auto");
                             m->overlay().modeChanged();
                             m->changed.emit();
                         }});
}

// Offers 2, 4 and 8 seconds. The selected id is the stored value's whole part: 4.6 marks the 4
// second segment, while 3.0 gives "3" and marks none.
View hideAfterSegments(AppSettings& settings, bool fill, Color track) {
    std::vector<Option> options;
    for (int seconds : {2, 4, 8}) options.push_back({std::to_string(seconds), localized("%lld 秒", seconds)});
    AppSettings* s = &settings;
    // A value without a whole form, such as infinity, becomes the empty id, which matches none of
    // the three segments.
    return View(Segments{std::move(options), wholeNumber(settings.overlayHideAfter.get()).value_or(""), fill, track,
                         [s](const std::string& id) {
                             char* end = nullptr;
                             double v = std::strtod(id.c_str(), &end);
                             // The id counts as a number only if strtod read something and stopped
                             // at the end of the text. "8" stores 8.0; an empty id or "8x" stores
                             // 4.0.
                             s->overlayHideAfter.set(end != id.c_str() && *end == 0 ? v : 4.0);
                         }});
}

// Shows the switch and the shortcut in one card, with the bar's own options below it only while
// the bar is in use. If another application holds the shortcut, the row's detail says so;
// otherwise it has none.
View SettingsView::overlay() const {
    AppModel* m = &model;
    // Reading the mode while building ties the page to it. The switch returns this captured value,
    // so it moves when the page is built again and not at the click itself; the click goes through
    // the model.
    const bool bar = settings.displayMode.get() == "bar";
    View card = View(SettingsCard{ui::VStack(
        ui::HorizontalAlignment::leading, 0.0,
        {View(SettingsRow{localized("字幕条"), localized("开会时浮在所有窗口上面，显示最新一句；主窗口照常记录"), true, std::nullopt,
                          settingsSwitch({[bar] { return bar; }, [m](bool on) { m->setSubtitleBar(on); }}, localized("字幕条"))}),
         View(SettingsRow{localized("显示或隐藏字幕条"),
                          model.toggleKeyTaken.get() ? std::optional(localized("被其他应用占用了，点右边换一个")) : std::nullopt,
                          false, std::nullopt, View(ShortcutField{model, AppModel::ShortcutRole::toggle})})})});
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                      {card, bar ? barDetails().padding(ui::Edges::top, 4).id("barDetails") : View()});
}

View SettingsView::barDetails() const {
    AppModel* m = &model;
    std::vector<View> rows;
    rows.push_back(View(SettingsRow{localized("字幕条显示时机"), std::nullopt, true, std::nullopt,
                                    overlayAutoSegments(model, false, Palette::fill)}));
    // The delay matters only when the bar comes and goes with speech, so the row is left out when
    // the bar is set to stay visible.
    if (settings.overlayAuto.get())
        rows.push_back(View(SettingsRow{localized("安静多久后收起"), std::nullopt, true, std::nullopt,
                                        hideAfterSegments(settings, false, Palette::fill)}));
    // In these cards the flag after the detail is true for a row with another one beneath it and
    // false for the last.
    rows.push_back(View(SettingsRow{localized("位置和大小"), localized("鼠标悬停可拖动位置，拖拽右下角可缩放大小"), false, std::nullopt,
                                    View(SoftButton{localized("恢复默认"), false, false, [m] { m->overlay().resetPosition(); }})}));
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                      {View(SettingsCard{ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))})});
}

// ---- records page -------------------------------------------------------------------------------------------

View SettingsView::records() const {
    // The actions below run long after this const method has returned, so they hold these pointers
    // rather than the view.
    AppModel* m = &model;
    AppSettings* s = &settings;
    auto header = [](const std::string& title) { return View(SettingsHeader{title}).padding(ui::Edges::top, 18); };
    auto card = [](std::vector<View> rows) {
        return View(SettingsCard{ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))});
    };

    // The button keeps the store fetched for this build and asks it for its folder at the press,
    // not now.
    auto store = model.store();
    View open = View(SoftButton{localized("打开"), false, false,
                                [store] { ui::Backend::current().openURL(platform::net::fileURL(store->root().string())); }});
    View card1 = card({View(SettingsRow{localized("保存会议录音"), localized("只存在这台 Mac 上"), true, std::nullopt,
                                        settingsSwitch(settingBinding(settings.recordAudio), localized("保存会议录音"))}),
                       View(SettingsRow{localized("说话人识别"), localized("按声音标出说话人 1、2…，只在这台 Mac 上处理"), true, std::nullopt,
                                        settingsSwitch(settingBinding(settings.speakerVoices), localized("说话人识别"))}),
                       View(SettingsRow{localized("记录文件夹"), std::nullopt, false, std::nullopt, open})});

    // The id "auto" stands first for detection; the other ids are locales, and the chosen one is
    // stored in importLanguage as it is.
    std::vector<std::pair<std::string, std::string>> languages{{"auto", localized("自动识别")}};
    for (const auto& lang : sourceLanguages()) languages.push_back({lang.locale, lang.name});
    // The row's title names the list: the picker draws no label of its own.
    View picker = ui::Picker("", {[s] { return s->importLanguage.get(); }, [s](std::string v) { s->importLanguage.set(std::move(v)); }},
                             std::move(languages))
                      .fixedSize()
                      .accessibilityLabel(localized("文件里说的"))
                      .id("importLanguage");
    View card2 = card({View(SettingsRow{localized("文件里说的"), localized("译成“翻译成”里的语言"), false, std::nullopt, picker})});

    // One flag settles two things that must agree: whether the row for silence has another row
    // under it, and whether the row of minutes is added at all. Only "off" hides the minutes.
    const bool minutesShown = settings.silenceEnd.get() != "off";
    std::vector<View> endRows{
        View(SettingsRow{localized("会议应用挂断后结束"), localized("Zoom、腾讯会议、飞书、Teams 等"), true, std::nullopt,
                         settingsSwitch(settingBinding(settings.endWithApp), localized("会议应用挂断后结束"))}),
        View(SettingsRow{localized("没人说话时"), localized("按识别出的话算，背景音乐不算"), minutesShown, std::nullopt,
                         View(Segments{{{"prompt", localized("提醒后结束")}, {"end", localized("直接结束")}, {"off", localized("一直记录")}},
                                       settings.silenceEnd.get(), false, Palette::fill,
                                       [s](const std::string& id) { s->silenceEnd.set(id); }})})};
    // As with the hide-after choice, a stored value that is not on the list marks no segment: 12
    // gives "12", which is none of 5, 10, 15 and 30.
    if (minutesShown) {
        std::vector<Option> minutes;
        for (int n : {5, 10, 15, 30}) minutes.push_back({std::to_string(n), localized("%lld 分钟", n)});
        endRows.push_back(View(SettingsRow{localized("多久算没人说话"), std::nullopt, false, std::nullopt,
                                           View(Segments{std::move(minutes), wholeNumber(settings.silenceMinutes.get()).value_or(""), false,
                                                         Palette::fill,
                                                         [s](const std::string& id) {
                                                             char* end = nullptr;
                                                             double v = std::strtod(id.c_str(), &end);
                                                             // The same whole-text check as for the hide-after
                                                             // delay, with 10 minutes as the fallback.
                                                             s->silenceMinutes.set(end != id.c_str() && *end == 0 ? v : 10.0);
                                                         }})})
                              .id("minutes"));
    }
    // Switching diagnostics goes through the model instead of settingBinding, while the shown
    // state is read from the setting.
    View card4 = card({View(SettingsRow{localized("诊断"), localized("记下每一步花了多久，用来查找变慢的原因"), false, std::nullopt,
                                        settingsSwitch({[s] { return s->diagnostics.get(); }, [m](bool on) { m->setDiagnostics(on); }},
                                                       localized("诊断"))})});
    // The hosted application rows stand directly under the "关于" heading, with the diagnostics card
    // closing the page.
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                      {card1, header(localized("导入的文件")), card2, header(localized("结束会议")), card(std::move(endRows)),
                       header(localized("关于")), hosts.appRows(), card4});
}

// ---- speaking page --------------------------------------------------------------------------------------------

std::optional<OutputDevice> SettingsView::virtualMic() const { return AudioDevices::preferredVirtual(model.outputs.get()); }

// A heading over a card, the frame that the speaking page's groups share.
View SettingsView::group(const std::string& title, View content) const {
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                      {View(SettingsHeader{title}), View(SettingsCard{std::move(content)})});
}

// Lists what keeps others from hearing the user, each entry with the button that deals with it.
// The system microphone is checked even while interpreting is off, since it may still be switched
// from before; the key permission and the other applications count only while it is on.
std::vector<SettingsView::SpeakProblem> SettingsView::speakProblems() const {
    AppModel* m = &model;
    std::vector<SpeakProblem> out;
    const bool on = settings.speakEnabled.get();
    // Empty when no virtual microphone is found, and the messages then lack its name. speak()
    // draws the health card only when there is one.
    const std::string vm = virtualMic() ? virtualMic()->name : std::string();
    if (on && model.talkNeedsPermission.get())
        // X11 has no permission to grant: asking again is trying the key listener again.
        out.push_back({"key", localized("按键还需要“输入监控”权限"), localized("去允许"), [m] { m->applyTalkKey(); }});
    // Shared by the two cases that need the switch made. The refresh comes second so that it sees
    // the outcome of the call before it.
    auto engage = [m] {
        m->systemMic().engage(true);
        m->refreshSystemMic();
    };
    // The state is used only while the list is built; no action keeps this reference, because the
    // model may change the state before a button is pressed.
    const auto& state = model.systemMicState.get();
    using Kind = SystemMic::State::Kind;
    // The kinds exclude one another, so at most one entry gets the id "sysmic". Being off is a
    // problem only if the model wants the switch; with kind switched there is no entry, and
    // speakOK() reports it instead.
    if (state.kind == Kind::notRestored)
        out.push_back({"sysmic", localized("系统麦克风还是 %@，别的软件听不到你", vm), localized("还原"), [m] {
                           m->systemMic().release();
                           m->refreshSystemMic();
                       }});
    else if (state.kind == Kind::moved)
        out.push_back({"sysmic", localized("系统麦克风被换成了 %@", state.name), localized("换回"), engage});
    else if (state.kind == Kind::off && model.wantsSystemMic())
        out.push_back({"sysmic", localized("系统麦克风还没换成 %@", vm), localized("切换"), engage});
    if (on)
        for (const auto& user : model.micUsers.get()) {
            // Only applications known to use another microphone are listed. Other states are
            // passed over, and virtualMic ones appear in speakOK().
            if (user.state.kind != MicUser::State::Kind::otherMic) continue;
            // With no device name to quote, the text says just that the virtual microphone is not
            // selected.
            std::string text = user.state.device.empty() ? localized("%@没选虚拟麦克风", user.name)
                                                         : localized("%@还在用 %@", user.name, user.state.device);
            // The action captures the user by value, as the list it came from may have been
            // replaced by the time of the press. Setting micGuide makes micGuideSheet() present
            // the guide.
            out.push_back({user.bundleID, std::move(text), localized("怎么改"), [m, user] { m->micGuide.set(user); }});
        }
    return out;
}

// Lists what already works, for speakHealth() to set beside the problems. The first line is added
// without a check, so it relies on the caller having a virtual microphone.
std::vector<std::string> SettingsView::speakOK() const {
    std::vector<std::string> out{localized("虚拟麦克风 %@", virtualMic() ? virtualMic()->name : std::string())};
    if (model.systemMicState.get().kind == SystemMic::State::Kind::switched) out.push_back(localized("系统麦克风已换好，关掉时换回"));
    if (settings.speakEnabled.get())
        for (const auto& user : model.micUsers.get())
            if (user.state.kind == MicUser::State::Kind::virtualMic) out.push_back(localized("%@已选虚拟麦克风", user.name));
    return out;
}

// Prefers the last measured time. Without one it gives an estimate by voice: about 1 second for a
// system voice or none, about 3 for others.
std::string SettingsView::latencyLine() const {
    if (auto s = model.lastSpeakLatency.get()) return localized("上次发言：松开后 %.1f 秒，对方听到译文", *s);
    auto voice = model.voiceID(model.speak().targetCode());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "system:x" passes and "my-system:x" does not.
    if (!voice || voice->rfind("system:", 0) == 0) return localized("按住说话，松开后约 1 秒，对方听到译文");
    return localized("按住说话，松开后约 3 秒，对方听到译文");
}

// Falls back to the automatic title both when no device is chosen and when the chosen uid is not
// among the current outputs. The stored uid is left alone, so the device's name shows again once
// it is back in the list.
std::string SettingsView::outputName() const {
    const auto& uid = settings.speakOutput.get();
    if (!uid.empty())
        for (const auto& d : model.outputs.get())
            if (d.uid == uid) return d.name;
    return localized("虚拟麦克风（自动）");
}

// "room" is not a language code but the choice to follow the other side, so the label adds the
// language this means at the moment. Anything else is looked up as a code.
std::string SettingsView::speakToValue(AppModel& model, const std::string& speakTo) {
    if (speakTo == "room") return localized("跟随对方（%@）", targetName(model.speak().targetCode()));
    return targetName(speakTo);
}

// Holds languages only. speak() puts its "room" choice in front of them itself.
std::vector<Option> SettingsView::speakToOptions() {
    std::vector<Option> options;
    for (const auto& lang : targetLanguages()) options.push_back({lang.code, lang.name});
    return options;
}

// Draws the verdict, the latency line and the test button. With problems present the card grows:
// first a row for each thing that works, then one for each problem with its button.
View SettingsView::speakHealth() const {
    AppModel* m = &model;
    const auto problems = speakProblems();
    const bool ok = problems.empty();
    const bool on = settings.speakEnabled.get();
    // Problems come before the on state. With interpreting off but the system microphone not
    // restored, the verdict is that the user cannot be heard, not that interpreting is off.
    std::string verdict = !ok ? localized("对方听不到你") : on ? localized("对方听得到你") : localized("同声传译没打开");
    View tryLabel = ui::HStack(ui::VerticalAlignment::center, 5.0,
                               {ui::SystemImage("play.fill").font(Font::system(9)),
                                Text(localized("试一句")).font(Font::system(12, FontWeight::semibold))})
                        .foregroundColor(ok ? Color::whiteColor() : Palette::ink)
                        .padding(ui::Edges::horizontal, 12)
                        .frame(std::nullopt, 28.0)
                        .background(ui::RoundedRectangle(7).fill(ok ? Palette::ink : Palette::fill))
                        .contentShape(ui::RoundedRectangle(7));
    // The button only raises a flag in the model; the sheet itself is attached to the whole page
    // in speak().
    View tryButton = ui::buttonStyle(ui::Button(tryLabel, [m] { m->speakTestShown.set(true); }), ui::ButtonStyles::plain())
                         .help(localized("说一句话，听对方听到的声音，看每一步花了多久"))
                         .id("try");
    std::vector<View> rows{
        ui::HStack(ui::VerticalAlignment::center, 12.0,
                   {View(HealthMark{ok, on, false}),
                    ui::VStack(ui::HorizontalAlignment::leading, 2.0,
                               {Text(verdict).font(Font::system(13, FontWeight::semibold)).foregroundColor(ok ? Palette::ink : Palette::accentInk).id("verdict"),
                                Text(latencyLine()).font(Font::system(11)).foregroundColor(Palette::tertiary).fixedSize(false, true).id("latency")}),
                    ui::Spacer(8.0), tryButton})
            .padding(ui::EdgeInsets{12, 16, 12, 16})};
    if (!ok) {
        auto rule = [] { return View(ui::Rectangle().fill(kSettingsHairline)).frame(std::nullopt, 1.0).padding(ui::Edges::leading, 16); };
        // These entries are plain texts with no id, so the text itself serves as the row's
        // identity. The prefixes keep them apart from the problem rows.
        for (const auto& text : speakOK()) {
            rows.push_back(rule());
            rows.push_back(ui::HStack(ui::VerticalAlignment::center, 12.0,
                                      {View(HealthMark{true, true, false}), Text(text).font(Font::system(13)).foregroundColor(Palette::ink), ui::Spacer()})
                               .padding(ui::Edges::horizontal, 16)
                               .frame(View::FlexFrame{.minHeight = 40})
                               .id("ok:" + text));
        }
        for (const auto& p : problems) {
            rows.push_back(rule());
            rows.push_back(ui::HStack(ui::VerticalAlignment::center, 12.0,
                                      {View(HealthMark{false, true, true}),
                                       Text(p.text).font(Font::system(13)).foregroundColor(Palette::accentInk).fixedSize(false, true),
                                       ui::Spacer(8.0), View(SoftButton{p.button, true, false, p.action})})
                               .padding(ui::EdgeInsets{8, 16, 8, 16})
                               .frame(View::FlexFrame{.minHeight = 46})
                               .background(Palette::accentPale)
                               .id("problem:" + p.id));
        }
    }
    // The clip keeps the tinted background of a problem row inside the card's rounded corners. The
    // border is drawn in both cases and is merely clear without problems, so the view's structure
    // stays the same.
    return View(SettingsCard{ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))})
        .clipShape(ui::RoundedRectangle(12))
        .overlay(ui::RoundedRectangle(12).strokeBorder(ok ? Color::clear() : Palette::accent.opacity(0.35), 1))
        .id("health");
}

View SettingsView::micSettings() const {
    AppModel* m = &model;
    AppSettings* s = &settings;
    const std::string vm = virtualMic() ? virtualMic()->name : std::string();
    View autoSwitch = settingsSwitch({[s] { return s->autoSystemMic.get(); },
                                      [s, m](bool on) {
                                          // The choice is stored before applySystemMic(), which
                                          // can then act on the new value. The output menu below
                                          // follows the same order.
                                          s->autoSystemMic.set(on);
                                          m->applySystemMic();
                                      }},
                                     localized("打开时把系统麦克风换成 %@", vm));
    View mics = micMenu(model, settings);
    // An empty uid stands for the automatic choice, the value outputName() also treats as nothing
    // chosen.
    std::vector<Option> outputs{{"", localized("虚拟麦克风（自动）")}};
    for (const auto& d : model.outputs.get()) outputs.push_back({d.uid, d.name});
    View output = View(PillMenu{outputName(), std::move(outputs), [s, m](const std::string& uid) {
                                    s->speakOutput.set(uid);
                                    m->applySystemMic();
                                }}).id("output");
    return group(localized("麦克风"),
                 ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                            {View(SettingsRow{localized("打开时把系统麦克风换成 %@", vm), std::nullopt, true, std::nullopt, autoSwitch}),
                             View(SettingsRow{localized("%@听你说话用", appDisplayName()), std::nullopt, true, std::nullopt, mics}),
                             View(SettingsRow{localized("译文送到"), std::nullopt, false, std::nullopt, output})}))
        .id("micGroup");
}

// Without a virtual microphone the set-up card takes the place of the health card and the
// microphone group is left out. The talk group is shown either way.
View SettingsView::speak() const {
    AppModel* m = &model;
    AppSettings* s = &settings;
    const auto vm = virtualMic();
    View top = vm ? speakHealth() : View(SettingsCard{hosts.micSetupCard(std::nullopt)}).id("setup");
    View speakTo = View(PillMenu{speakToValue(model, settings.speakTo.get()),
                                 [] {
                                     // speakToOptions() returns a fresh list on each call, so the
                                     // insertion here does not reach its other users.
                                     auto o = speakToOptions();
                                     o.insert(o.begin(), {"room", localized("跟随对方")});
                                     return o;
                                 }(),
                                 [s, m](const std::string& id) {
                                     s->speakTo.set(id);
                                     m->changed.emit();
                                 }}).id("speakTo");
    View talk = group(localized("说话"),
                      ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                                 {View(SettingsRow{localized("按住说话"), std::nullopt, true, std::nullopt,
                                                   View(ShortcutField{model, AppModel::ShortcutRole::talk})}),
                                  View(SettingsRow{localized("说%@，对方听到", settings.speakFromLang().name), std::nullopt, true,
                                                   std::nullopt, speakTo}),
                                  hosts.voiceSection()}));
    View page = ui::VStack(ui::HorizontalAlignment::leading, 14.0, {top, talk, vm ? micSettings() : View()});

    // The sheet's content may be built after this view is gone, so the lambda takes a copy of the
    // hosts and not the view's member.
    auto hostsCopy = hosts;
    // Read here, not only in the binding, so the page is built again as the test sheet comes and goes.
    const bool testShown = model.speakTestShown.get();
    page = page.sheet({[testShown] { return testShown; }, [m](bool v) { m->speakTestShown.set(v); }},
                      [m, hostsCopy] {
                          return hostsCopy.speakTest([m] {
                              // The guide's close action stops a test that is still running before
                              // it hides the sheet.
                              if (m->speakTester().busy()) m->speakTester().cancel();
                              m->speakTestShown.set(false);
                          });
                      });
    return micGuideSheet(page, model, hosts);
}

// Uses the model's optional application as the sheet's state: a value presents the guide and an
// empty one hides it, so no separate flag can disagree with it.
View micGuideSheet(View page, AppModel& model, const SettingsHosts& hosts) {
    AppModel* m = &model;
    // Only this function is copied, since the hosts reference need not last as long as the sheet.
    auto guide = hosts.micGuide;
    return page.sheet({[m] { return m->micGuide.get().has_value(); },
                       [m](bool v) {
                           // Only dismissal is handled. A true could not say which application to
                           // show, so presenting is done by setting micGuide.
                           if (!v) m->micGuide.set(std::nullopt);
                       }},
                      [m, guide] {
                          auto user = m->micGuide.peek();
                          // The guide may have been cleared by the time the content is built; an
                          // empty view avoids reading an empty optional.
                          if (!user) return View();
                          return guide(*user, [m] { m->micGuide.set(std::nullopt); });
                      });
}

// Shows the chosen microphone's name if it is among the real inputs. Otherwise it shows the
// automatic title, with the device now recording in brackets when there is one.
View micMenu(AppModel& model, AppSettings& settings) {
    AppSettings* s = &settings;
    const auto inputs = model.systemMic().realInputs();
    std::string shown;
    for (const auto& d : inputs)
        if (d.uid == settings.speakMic.get()) {
            shown = d.name;
            break;
        }
    // Also covers a stored uid whose microphone is no longer listed: the menu then names the
    // device in use, and the setting keeps its value.
    if (shown.empty()) {
        auto recording = model.systemMic().recordingDevice();
        shown = recording ? localized("自动（%@）", recording->name) : localized("自动");
    }
    std::vector<Option> options{{"", localized("自动")}};
    for (const auto& d : inputs) options.push_back({d.uid, d.name});
    return View(PillMenu{shown, std::move(options), [s](const std::string& uid) { s->speakMic.set(uid); }}).id("mic");
}

}  // namespace ondrel
