/*
 * Builds the interpreting page and the list of meeting applications with the microphone each one
 * uses. The page reads the current settings as it is built and hands every choice to a callback
 * that writes it back to the settings or the model. Some parts depend on those values: the talk
 * key appears with push-to-talk, and the virtual microphone sections appear when speaking is on.
 * The application list lets the user ask for help with a wrong microphone by setting the model's
 * micGuide, and the whole page is wrapped in micGuideSheet.
 */
#include "app/settingswindow/interpret_settings_view.h"

#include "app/audio/audio_devices.h"
#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/od.h"
#include "app/live/settings_kit.h"
#include "app/settings/app_settings.h"
#include "app/settings/ondrel_languages.h"
#include "app/settings/ondrel_settings.h"
#include "app/settingswindow/language_picker.h"
#include "app/settingswindow/settings_view.h"
#include "app/settingswindow/shortcut_field.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {
// A code missing from the language table is shown as it is, so an unknown stored value still gives
// readable text.
std::string labelOf(const std::string& code) {
    const auto* row = OndrelLanguages::named(code);
    return row ? row->label : code;
}

View rows(std::vector<View> children) { return ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(children)); }
}  // namespace

// Stacks a heading over a card. The first section has no space above it; the others get 18.
View InterpretSettingsView::section(const std::string& title, bool first, View content) const {
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0, {View(SettingsHeader{title}), View(SettingsCard{std::move(content)})})
        .padding(ui::Edges::top, first ? 0 : 18);
}

View InterpretSettingsView::body() const {
    // The callbacks below capture these plain pointers instead of the view, so the model and the
    // settings must outlive the page.
    AppModel* m = &model;
    OndrelSettings* o = &ondrel;
    std::vector<View> parts;

    // The other side's picker gets the recent languages; the user's own gets an empty list and so
    // has no recent section. Neither limits the languages offered.
    parts.push_back(section(
        localized("语言"), true,
        rows({View(SettingsRow{localized("对方说"), std::nullopt, true, std::nullopt,
                               View(LanguagePicker{ondrel.theirs.get(), ondrel.recentTheirs.get(), std::nullopt,
                                                   [o](const std::string& c) { o->theirs.set(c); }}).id("theirs")}),
              View(SettingsRow{localized("我的语言"), localized("你听到、读到和说的语言"), false, std::nullopt,
                               View(LanguagePicker{ondrel.mine.get(), {}, std::nullopt, [o](const std::string& c) { o->mine.set(c); }}).id("mine")})})));

    // Any engine other than onDevice is shown as the "interpret" segment.
    const bool onDevice = ondrel.engine.get() == OndrelSettings::Engine::onDevice;
    parts.push_back(section(
        localized("翻译方式"), false,
        View(SettingsRow{localized("Live · 自然语音"), localized("双向自然语音同传，支持 70 多种语言"), false, std::nullopt,
                         View(Segments{{{"onDevice", localized("本机")}, {"interpret", "Live"}},
                                       onDevice ? "onDevice" : "interpret",
                                       false,
                                       Palette::fill,
                                       [o, m](const std::string& id) {
                                           // The engine is stored before changed is emitted, so
                                           // whoever listens reads the new choice.
                                           o->engine.set(id == "onDevice" ? OndrelSettings::Engine::onDevice : OndrelSettings::Engine::interpret);
                                           m->changed.emit();
                                       }}).id("engine")})));

    const bool speaking = settings.speakEnabled.get();
    const bool push = ondrel.pushToTalk.get();
    // The speaking switch shows the value read above and passes a change to enableSpeaking instead
    // of writing the setting here. The switch therefore follows speakEnabled, not the click. With
    // speaking on, the row names the direction, from the user's language to the other side's.
    std::vector<View> voice{
        View(SettingsRow{localized("翻译我的声音"),
                         speaking ? labelOf(ondrel.mine.get()) + " → " + labelOf(ondrel.theirs.get())
                                  : localized("现在对方听到你的原声。打开后：装 Ondrel Audio，会议软件的麦克风选 Ondrel Microphone"),
                         true, std::nullopt,
                         ui::Toggle({[speaking] { return speaking; }, [m](bool on) { m->enableSpeaking(on); }}, View())
                             .controlSize(ui::ControlSize::small)
                             .fixedSize()
                             .accessibilityLabel(localized("翻译我的声音"))
                             .tint(OD::accent)
                             .id("speaking")}),
        View(SettingsRow{localized("我说话时"),
                         push ? localized("按住 %@ 时才翻译给对方", settings.talkKey.get().display()) : localized("麦克风一直开着，说完自动翻译给对方"),
                         true, std::nullopt,
                         View(Segments{{{"open", localized("一直开着")}, {"push", localized("按住说话")}}, push ? "push" : "open", false,
                                       Palette::fill, [o](const std::string& id) { o->pushToTalk.set(id == "push"); }}).id("talkMode")})};
    // Added between the fixed rows and the microphone row, so the microphone stays last in the
    // card with or without a talk key.
    if (push)
        voice.push_back(View(SettingsRow{localized("说话键"), std::nullopt, true, std::nullopt,
                                         View(ShortcutField{model, AppModel::ShortcutRole::talk})}).id("talkKey"));
    voice.push_back(View(SettingsRow{localized("你的麦克风"), localized("Ondrel 从这里听你说话"), false, std::nullopt, micMenu(model, settings)}));
    parts.push_back(section(localized("我的声音"), false, rows(std::move(voice))));

    if (speaking) {
        // There may be no virtual device. The setup card is shown anyway and is given no name,
        // while the list of meeting applications needs the name and is left out.
        auto vm = AudioDevices::preferredVirtual(model.outputs.get());
        parts.push_back(section("Ondrel Audio", false, hosts.micSetupCard(vm ? std::optional(vm->name) : std::nullopt)).id("audio"));
        if (vm) parts.push_back(section(localized("会议软件的麦克风"), false, View(MeetingMicRows{model, vm->name})).id("meetingMics"));
    }

    const bool remote = ondrel.remoteVoice.get();
    parts.push_back(section(
        localized("对方的话"), false,
        View(SettingsRow{localized("你听到"), remote ? localized("会议原声静音，只听翻译后的语音") : localized("照常听原声，翻译以文字显示"), false,
                         std::nullopt,
                         View(Segments{{{"voice", localized("译音")}, {"text", localized("只看文字")}}, remote ? "voice" : "text", false,
                                       Palette::fill,
                                       [o, m](const std::string& id) {
                                           // The setting is stored in every case; an interpreter
                                           // that is already running is told as well, so this
                                           // choice takes effect without waiting for the next
                                           // start.
                                           o->remoteVoice.set(id == "voice");
                                           if (m->interpreter().isRunning()) m->interpreter().setRemoteVoice(id == "voice");
                                       }}).id("remoteVoice")})));

    if (model.running.get())
        parts.push_back(Text(localized("正在开会：改动从下一场会议起生效。"))
                            .font(Font::system(11))
                            .foregroundColor(Palette::tertiary)
                            .padding(ui::Edges::top, 12)
                            .id("runningNote"));

    // Serves purely as a key for onChange below: a new language or engine gives a different
    // string. With zh-CN, en and Live it is "zh-CNeninterpret".
    const std::string languages = ondrel.mine.get() + ondrel.theirs.get() + (onDevice ? "onDevice" : "interpret");
    // Opening the page refreshes both the free translation state and the microphone users. A
    // change of language or engine refreshes just the former, since the microphones do not depend
    // on it.
    View page = ui::VStack(ui::HorizontalAlignment::leading, 8.0, std::move(parts))
                    .onAppear([m] {
                        m->refreshFreeTranslation();
                        m->refreshMicUsers();
                    })
                    .onChange<std::string>(languages, [m](const std::string&, const std::string&) { m->refreshFreeTranslation(); });
    // Wrapped last, so the sheet belongs to the whole page and not to the section whose button
    // asks for it.
    return micGuideSheet(page, model, hosts);
}

View MeetingMicRows::body() const {
    AppModel* m = &model;
    const auto& users = model.micUsers.get();
    // This row names the microphone to choose and is there even when no application is listed. The
    // hint about automatic switching is added when autoSystemMic is on.
    std::vector<View> out{View(SettingsRow{localized("选 %@", micName),
                                           model.settings().autoSystemMic.get() ? std::optional(localized("用“默认”麦克风的会议软件，开会时会自动换好"))
                                                                                : std::nullopt,
                                           !users.empty(), std::nullopt, View()})};
    // With no users, this placeholder is the sole row under the heading row, and the loop below
    // does nothing.
    if (users.empty())
        out.push_back(View(SettingsRow{localized("还没有会议软件在用麦克风"), localized("开会后，这里会显示每个软件用的麦克风"), false,
                                       std::nullopt, View()})
                          .foregroundColor(Palette::secondary)
                          .id("empty"));
    for (size_t i = 0; i < users.size(); ++i) {
        const auto& user = users[i];
        std::string detail;
        View trailing;
        // Captures a copy of the user, because the reference points into a list that may have
        // changed by the time the button is pressed.
        auto fix = [m, user] { m->micGuide.set(user); };
        // Sets the status text and what stands at the row's end: a tick for the virtual
        // microphone, a help button for another one, nothing for an idle application. There is no
        // default branch, so a new kind needs its own case or its row will have no text.
        switch (user.state.kind) {
            case MicUser::State::Kind::virtualMic:
                detail = localized("已接上，对方听得到译文");
                trailing = ui::SystemImage("checkmark.circle.fill").foregroundColor(OD::live);
                break;
            case MicUser::State::Kind::otherMic:
                // Without a device name the text says that the virtual microphone is not chosen;
                // with one, it names the device still in use.
                detail = user.state.device.empty() ? localized("没选 %@，对方听不到译文", micName)
                                                   : localized("还在用 %@，对方听不到译文", user.state.device);
                trailing = View(SoftButton{localized("怎么改"), false, false, fix});
                break;
            case MicUser::State::Kind::idle: detail = localized("还没打开麦克风，开会时再看"); break;
        }
        // The flag is true for all rows but the last: with three users, true, true, false. The
        // bundle ID serves as the row's id, so it should differ between users.
        out.push_back(View(SettingsRow{user.name, detail, i + 1 < users.size(), View(AppIcon{user.bundleID, 22}), trailing}).id(user.bundleID));
    }
    return rows(std::move(out));
}

}  // namespace ondrel
