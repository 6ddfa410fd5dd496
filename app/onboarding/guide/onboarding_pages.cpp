// The guide's pages: system audio (1), the Live-only explanation (3), speaking (4) and the closing page (5).
#include <algorithm>

#include "app/audio/audio_devices.h"
#include "app/audio/virtual_mic_installer.h"
#include "app/coordinator/app_model.h"
#include "app/live/brand.h"
#include "app/live/palette.h"
#include "app/onboarding/guide/onboarding_view.h"
#include "app/onboarding/guide/talk_key_permission_row.h"
#include "app/onboarding/mic_setup_card.h"
#include "app/settings/app_settings.h"
#include "app/settings/localization.h"
#include "app/settings/ondrel_languages.h"
#include "app/settings/ondrel_settings.h"
#include "app/speaking/talk_keys.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/date_format.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::system::MicrophoneAuthorization;
using platform::text::localized;
using namespace platform::ui::names;

namespace {

// A hairline with a fixed height of 1 and an open width. Its side inset of 22 equals the one in
// padded(), so it lines up with the row contents.
View divider() { return View(ui::Rectangle().fill(Palette::line)).frame(std::nullopt, 1.0).padding(ui::Edges::horizontal, 22); }

View padded(View row) { return row.padding(ui::EdgeInsets{20, 22, 20, 22}); }

// Falls back to the code itself when the language table has no row for it, so the sentence on the
// speaking page never has a gap.
std::string labelOf(const std::string& code) {
    const OndrelLanguage* row = OndrelLanguages::named(code);
    return row ? row->label : code;
}

// True only for the right Option key with no modifiers. The key hint and the closing tip both ask
// here, so they treat the same shortcut as the special case; right Option with any modifier goes
// through the general path in both.
bool isRightOptionAlone(const Shortcut& key) { return key.keyCode == RightOptionKey::kKeyCode && key.modifiers == 0; }

}  // namespace

// Reads the output list with get(), so a page that calls this follows devices coming and going. It
// gives nullopt when there is no virtual device, and each caller decides what that means: the Live
// page puts in a fixed name, while the meeting application line draws nothing.
std::optional<std::string> OnboardingView::virtualMicName() const {
    if (auto device = AudioDevices::preferredVirtual(model.outputs.get())) return device->name;
    return std::nullopt;
}

// ---- step 1 ----

View OnboardingView::permissions() const {
    // The button actions capture this pointer and not the view, so they don't depend on the view
    // object still existing when they are clicked. The model has to outlive them.
    AppModel* m = &model;
    const bool granted = m->systemAudioOK.get();
    // A grant wins over an earlier refusal: with both flags set, the row shows the finished mark
    // and the ordinary detail text, not the request to reopen.
    const bool refused = !granted && m->systemAudioRefused.get();
    View trailing;
    if (granted) {
        trailing = done(localized("已打开"));
    } else if (refused) {
        // Copied so that the action owns its callback. It may be empty, which is why the click
        // tests it before calling.
        auto again = relaunch;
        trailing = ui::HStack(ui::VerticalAlignment::center, 8.0,
                              {secondary(localized("重新打开"), [again] { if (again) again(); }).accessibilityIdentifier("relaunch"),
                               primary(localized("去开启"), [m] { m->requestSystemAudio(); }).accessibilityIdentifier("allow")});
    } else {
        trailing = primary(localized("去开启"), [m] { m->requestSystemAudio(); }).accessibilityIdentifier("allow");
    }
    View card = whiteCard(padded(row("speaker.wave.2", localized("听电脑里的声音"),
                                     localized(refused ? "在系统设置里打开后，要重新打开Ondrel" : "只听声音，不录屏幕画面"), trailing)));
    View lock = ui::HStack(ui::VerticalAlignment::center, 6.0, {ui::SystemImage("lock"), Text(localized("会议录音和文字记录只存在这台 Mac 上"))})
                    .font(Font::system(12))
                    .foregroundColor(Palette::secondary)
                    .id("lockNote");
    return ui::VStack(ui::HorizontalAlignment::leading, 24.0,
                      {title(localized("让Ondrel听到电脑里的声音"), localized("翻译和字幕都从这里来。去系统设置打开，回来会自动识别。")), card, lock})
        .id("permissions");
}

// ---- step 3 ----

View OnboardingView::liveOnly() const {
    // The fixed name keeps the sentence whole when no virtual microphone is present, as on a
    // machine where the driver has not been installed yet.
    const std::string mic = virtualMicName().value_or("Ondrel Microphone");
    View rows = ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                           {padded(row("waveform", localized("对方说的，译成你的语言"), localized("听到译好的声音，也看得到文字"))), divider(),
                            padded(row("mic", localized("你说的，译给对方"), localized("从 %@ 进到会议里", mic))).id("micRow")});
    return ui::VStack(ui::HorizontalAlignment::leading, 18.0,
                      {title(localized("这台 Mac 用 Live 翻译"), localized("这台电脑不能在本机识别语音，所以翻译用 Live 来做。")), whiteCard(rows)})
        .id("liveOnly");
}

// ---- step 4 ----

View OnboardingView::key(const std::string& symbol, const std::string& caption, double width) {
    // The first spacer pushes the symbol to the right edge and the second pushes the caption to
    // the bottom, like the print on a keyboard key. An empty caption still keeps the symbol at the
    // top.
    View face = ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                           {ui::HStack({ui::Spacer(), Text(symbol).id("keySymbol")}), ui::Spacer(0.0), Text(caption).id("keyCaption")})
                    .font(Font::system(11))
                    .foregroundColor(Palette::secondary)
                    .padding(ui::EdgeInsets{6, 8, 6, 8});
    // The darker strip that gives the cap its lower edge. It is laid on before clipShape so the
    // rounded corners cut it too; the border comes after the clip and so is drawn whole.
    View band = View(ui::Rectangle().fill(Color::white(0.84))).frame(std::nullopt, 3.0);
    return face.frame(width, 52.0)
        .background(ui::RoundedRectangle(10), ui::Fill(Color::whiteColor()))
        .overlay(band, ui::Alignment::bottom())
        .clipShape(ui::RoundedRectangle(10))
        .overlay(ui::RoundedRectangle(10).strokeBorder(Color::white(0.84), 1))
        .id("key");
}

// Draws the current talk key as key caps. Reading the setting with get() makes the caps follow a
// change of shortcut.
View OnboardingView::talkKeyHint() const {
    const Shortcut& talk = settings.talkKey.get();
    std::vector<View> caps;
    // Right Option alone gets one wide cap with a caption, because the symbol by itself doesn't
    // say which side is meant. Other shortcuts get one cap for each part.
    if (isRightOptionAlone(talk)) {
        caps.push_back(key(localized("⌥"), localized("右侧 option"), 96));
    } else {
        for (const auto& part : talk.keys()) {
            size_t count = 0;  // characters, not bytes
            // In UTF-8, continuation bytes have the form 10xxxxxx, so counting the other bytes
            // counts code points. "⌘" is three bytes but counts 1 and gets the 52 cap; "Esc" is
            // also three bytes but counts 3 and gets the 96 cap. Comparing size() would make both
            // wide.
            for (unsigned char c : part) count += (c & 0xC0) != 0x80;
            caps.push_back(key(part, "", count >= 3 ? 96 : 52));
        }
    }
    return ui::VStack(ui::HorizontalAlignment::trailing, 6.0,
                      {ui::HStack(ui::VerticalAlignment::bottom, 6.0, std::move(caps)),
                       Text(localized("可在设置中更改")).font(Font::system(11)).foregroundColor(Palette::tertiary)})
        .id("talkKeyHint");
}

// The whole card is the button's label. The unlimited width lets cards side by side share the row,
// and the content shape makes the blank area inside the rounded outline clickable as well as the
// text.
View OnboardingView::choiceCard(const std::string& title, const std::string& detail, std::function<void()> action) const {
    View label = titled(title, 16, detail, 13, 8)
                     .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                     .padding(22)
                     .background(ui::RoundedRectangle(16), ui::Fill(Color::whiteColor()))
                     .overlay(ui::RoundedRectangle(16).strokeBorder(Palette::line, 1))
                     .contentShape(ui::RoundedRectangle(16));
    return ui::buttonStyle(ui::Button(label, std::move(action)), ui::ButtonStyles::plain());
}

// The first card stays on step 4, where the changed state lets speaking() swap this choice for the
// checklist. The second goes straight to step 5 and leaves the speaking settings as they are.
View OnboardingView::speakChoice() const {
    AppModel* m = &model;
    return ui::HStack(ui::VerticalAlignment::center, 14.0,
                      {choiceCard(localized("要，现在设置"), localized("约 1 分钟，安装 Ondrel Audio 虚拟麦克风"),
                                  [m] {
                                      m->onboardingSpeakSetup.set(true);
                                      m->enableSpeaking(true);
                                  })
                           .accessibilityIdentifier("setUp"),
                       choiceCard(localized("先不用"), localized("对方听到你的原声；以后在设置 › 翻译里打开"), [m] { m->onboardingStep.set(5); })
                           .accessibilityIdentifier("notYet")})
        .padding(ui::Edges::top, 6)
        .id("speakChoice");
}

// The text is fixed in height but not in width, so a long application or device name wraps onto
// another line and the green box grows with it.
View OnboardingView::statusLine(const std::string& text) {
    return ui::HStack(ui::VerticalAlignment::center, 10.0, {ui::SystemImage("checkmark.circle.fill"), Text(text).fixedSize(false, true)})
        .font(Font::system(13))
        .foregroundColor(Palette::ok)
        .padding(ui::EdgeInsets{12, 16, 12, 16})
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .background(ui::RoundedRectangle(12), ui::Fill(Palette::okPale))
        .id("statusLine");
}

// Picks one message, from the most certain to the least: an application already using the virtual
// microphone, then the system microphone already switched, then advice on what to choose. The
// order matters because the first case can name the application, even when the system microphone
// has been switched too.
View OnboardingView::meetingAppStatus() const {
    const auto mic = virtualMicName();
    // Reading the test makes the line follow a new result.
    const auto& test = installer.test.get();
    // Both a device and a heard test are needed. A device whose test has not run, or ran without
    // being heard, gives an empty view, so the user is not told to pick a microphone that has not
    // been shown to work.
    if (!mic || !(test && test->heard)) return View();
    const auto& users = model.micUsers.get();
    // Takes the first match, so when two applications use the virtual microphone only the one
    // earlier in the list is named.
    auto user = std::find_if(users.begin(), users.end(), [](const MicUser& u) { return u.state.kind == MicUser::State::Kind::virtualMic; });
    if (user != users.end()) return statusLine(localized("%@已选虚拟麦克风，对方能听到译文", user->name));
    if (model.systemMicState.get().kind == SystemMic::State::Kind::switched)
        return statusLine(localized("系统麦克风已换成 %@，用默认麦克风的会议软件不用再选", *mic));
    View box;
    // Nothing has switched yet at this point. With automatic switching on, the default microphone
    // in the meeting application is enough; with it off, the user has to pick the device by name,
    // so the other box names it in bold and says it is waiting.
    if (settings.autoSystemMic.get()) {
        box = ui::HStack(ui::VerticalAlignment::top, 12.0,
                         {ui::SystemImage("arrow.triangle.2.circlepath")
                              .font(Font::system(13, FontWeight::semibold))
                              .foregroundColor(Palette::accentInk)
                              .frame(18.0, std::nullopt)
                              .padding(ui::Edges::top, 1),
                          ui::VStack(ui::HorizontalAlignment::leading, 4.0,
                                     {Text(localized("会议软件的麦克风用“默认”就行")).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::ink),
                                      Text(localized("同传时 Ondrel 会自动把系统麦克风换成 %@，结束后换回；会议软件里指定了别的麦克风时，才需要改选它。", *mic))
                                          .font(Font::system(12))
                                          .foregroundColor(Palette::secondary)
                                          .fixedSize(false, true)}),
                          ui::Spacer()})
                  .id("autoBox");
    } else {
        // Two runs in one Text keep the bold device name in the same paragraph, so the sentence
        // wraps as a whole.
        box = ui::HStack(ui::VerticalAlignment::center, 10.0,
                         {Text({ui::Run(localized("最后一步：在会议软件中，将麦克风选为 ")), ui::Run(*mic, FontWeight::bold)})
                              .font(Font::system(13))
                              .foregroundColor(Palette::ink)
                              .fixedSize(false, true),
                          ui::Spacer(), Text(localized("等你选好…")).font(Font::system(12)).foregroundColor(Palette::tertiary)})
                  .id("chooseBox");
    }
    // Both boxes get their padding, width and pale background here, so a change applies to either
    // of them.
    return box.padding(ui::EdgeInsets{12, 16, 12, 16})
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .background(ui::RoundedRectangle(12), ui::Fill(Palette::accentPale));
}

// Stacks the microphone permission, the driver's setup card and, when needed, the talk key's
// permission in one white card. The meeting application line goes below, outside the card.
View OnboardingView::speakChecklist() const {
    AppModel* m = &model;
    View permission;
    // macOS shows its own microphone prompt only while the status is undetermined. Once access is
    // denied or restricted, asking again shows nothing, so that button opens the privacy pane
    // instead.
    switch (m->micStatus.get()) {
        case MicrophoneAuthorization::authorized: permission = done(localized("已允许")); break;
        case MicrophoneAuthorization::notDetermined:
            permission = primary(localized("允许"), [m] { m->requestMicrophone(); }).accessibilityIdentifier("allowMic");
            break;
        case MicrophoneAuthorization::restricted:
        case MicrophoneAuthorization::denied:
            permission = primary(localized("去打开"), [m] { m->openSettingsPane("Privacy_Microphone"); }).accessibilityIdentifier("openMic");
            break;
    }
    // The detail line follows the push-to-talk setting, since that decides when the microphone
    // records: only while the key is held, or for the whole interpreting session.
    View micRow = ui::HStack(ui::VerticalAlignment::center, 16.0,
                             {ui::VStack(ui::HorizontalAlignment::leading, 2.0,
                                         {Text(localized("麦克风")).font(Font::system(14, FontWeight::semibold)).foregroundColor(Palette::ink),
                                          Text(localized(m->ondrel().pushToTalk.get() ? "只在按住说话键时录音" : "同传时听你说话，结束同传就关"))
                                              .font(Font::system(11))
                                              .foregroundColor(Palette::tertiary)
                                              .id("micDetail")}),
                              ui::Spacer(), permission})
                      .padding(ui::EdgeInsets{14, 22, 14, 22})
                      .id("micPermission");
    // The name is passed on as an optional, so the card is also built before any virtual
    // microphone exists.
    std::vector<View> rows{micRow, divider(), View(MicSetupCard{installer, virtualMicName()}).padding(ui::EdgeInsets{4, 6, 4, 6})};
    // The talk key row appears only while speaking is on and the key still lacks a permission. Its
    // divider is added with it, so the card never ends in a stray line.
    if (settings.speakEnabled.get() && m->talkNeedsPermission.get()) {
        rows.push_back(divider());
        rows.push_back(View(TalkKeyPermissionRow{*m}).padding(ui::EdgeInsets{4, 6, 4, 6}));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 14.0, {whiteCard(ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))),
                                                               meetingAppStatus()})
        .id("speakChecklist");
}

// Step 4 in both of its forms, under one title: the choice before the user has answered, the
// checklist after.
View OnboardingView::speaking() const {
    OndrelSettings& ondrel = model.ondrel();
    // Read once, so the key hint in the header and the body below agree within one drawing.
    const bool answer = speakAnswer();
    std::vector<View> header{title(localized("让对方听懂你"), localized("你说%@，对方听到的是 Ondrel 译好的%@。", labelOf(ondrel.mine.get()),
                                                                     labelOf(ondrel.theirs.get()))),
                             ui::Spacer()};
    // Without push-to-talk there is no key to hold, so the hint would mislead; before the answer
    // it would come too early.
    if (answer && ondrel.pushToTalk.get()) header.push_back(talkKeyHint());
    return ui::VStack(ui::HorizontalAlignment::leading, 22.0,
                      {ui::HStack(ui::VerticalAlignment::top, 24.0, std::move(header)), answer ? speakChecklist() : speakChoice()})
        .id("speaking");
}

// ---- step 5 ----

std::string OnboardingView::clockText(platform::ui::Date now, const std::string& locale) {
    // The pattern asks for a short weekday, the hour on a 12-hour clock and the minute. Date and
    // locale are both arguments, so the result can be checked without the current time or the
    // interface language.
    return platform::text::formatDate(now, "EEEhm", locale);
}

// Names the same shortcut as the key hint, but as a sentence.
std::string OnboardingView::talkTipTitle() const {
    const Shortcut& talk = settings.talkKey.get();
    if (isRightOptionAlone(talk)) return localized("按住右 ⌥ 说话");
    std::string parts;
    // The space goes before each part except the first, so the parts "⌃" and "K" give "⌃ K" with
    // no space at either end.
    for (const auto& part : talk.keys()) parts += (parts.empty() ? "" : " ") + part;
    return localized("按住 %@ 说话", parts);
}

// The unlimited width gives the tips in a row equal claims on the space, and the top leading
// alignment keeps each text at its upper left corner.
View OnboardingView::tip(const std::string& title, const std::string& detail) {
    return titled(title, 14, detail, 12, 4)
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::topLeading()})
        .padding(16)
        .background(ui::RoundedRectangle(14), ui::Fill(Color::whiteColor()))
        .id("tip");
}

// A drawing of the menu bar with the icon ringed and pointed at. Nothing in it can be clicked, and
// it is hidden from accessibility so a screen reader doesn't read out a false clock and status
// icons.
View OnboardingView::menuBarSketch() const {
    View icon = View(BrandMark{20, false})
                    .padding(3)
                    .background(ui::RoundedRectangle(8), ui::Fill(Palette::accentPale))
                    .overlay(ui::RoundedRectangle(8).strokeBorder(Palette::accent, 1.5));
    // fixedSize keeps the label from being squeezed to the width of the small icon it hangs on.
    // The offset of 42 is measured from the icon's top; as the icon sits inside a bar 36 high, the
    // arrow starts below the bar, on the white area.
    View pointer = ui::VStack(ui::HorizontalAlignment::center, 0.0, {ui::SystemImage("arrow.up"), Text(localized("就是它"))})
                       .font(Font::system(12, FontWeight::semibold))
                       .foregroundColor(Palette::accentInk)
                       .fixedSize()
                       .offset(0, 42);
    // The leading spacer pushes everything to the right, as in the real menu bar. The pointer is
    // an overlay on the icon, so it takes no room in the row and stays under the icon when the
    // clock text changes width.
    View bar = ui::HStack(ui::VerticalAlignment::center, 18.0,
                          {ui::Spacer(), ui::SystemImage("speaker.wave.2").font(Font::system(12)).foregroundColor(Palette::tertiary),
                           ui::SystemImage("wifi").font(Font::system(12)).foregroundColor(Palette::tertiary),
                           icon.overlay(pointer, ui::Alignment::top()), ui::SystemImage("battery.75percent").foregroundColor(Palette::tertiary),
                           Text(clockText(platform::ui::Host::currentDate(), uiLocale()))
                               .font(Font::system(12))
                               .foregroundColor(Palette::secondary)
                               .id("clock")})
                   .padding(ui::Edges::horizontal, 18)
                   .frame(std::nullopt, 36.0)
                   .background(Color::white(0.93));
    View white = View(Color::whiteColor()).frame(std::nullopt, 64.0);
    // An empty strip of 36 above the white 64 makes the sketch 100 high and leaves room for the
    // bar. The bar comes last in the stack so that its pointer, which hangs out of it, is drawn
    // over the white and not beneath it.
    return ui::ZStack(ui::Alignment::top(), {ui::VStack(ui::HorizontalAlignment::center, 0.0, {ui::Spacer(0.0).frame(std::nullopt, 36.0), white}), bar})
        .clipShape(ui::RoundedRectangle(16))
        .overlay(ui::RoundedRectangle(16).strokeBorder(Palette::line, 1))
        .accessibilityHidden()
        .id("menuBarSketch");
}

// Shows two tips, or three when speaking is on.
View OnboardingView::closing() const {
    std::vector<View> tips{tip(localized("开会时点它"), localized("开始翻译和记录"))};
    // Added between the other two, so the tips keep the order of a meeting: start it, speak, read
    // the record afterwards. A user who turned speaking down is not told about a key that does
    // nothing for them.
    if (settings.speakEnabled.get()) tips.push_back(tip(talkTipTitle(), localized("对方听到翻译后的语音")));
    tips.push_back(tip(localized("会后看记录"), localized("每场会都存在会议记录里")));
    return ui::VStack(ui::HorizontalAlignment::leading, 24.0,
                      {title(localized("好了，Ondrel在菜单栏"), localized("接下来会打开会议记录窗口，之后从右上角的图标找到它。")), menuBarSketch(),
                       ui::HStack(ui::VerticalAlignment::top, 12.0, std::move(tips)).id("tips")})
        .id("closing");
}

}  // namespace ondrel
