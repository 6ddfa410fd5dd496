/*
 * Turns the installer's state, its last test result and the found device name into one of two
 * views. body asks showsReady and draws either the ready line with a retest button or a three-step
 * checklist. The checklist takes its tag from statusTag, its button title from buttonTitle and its
 * lines from step. Taps go back to the installer through next or runTest, and the published values
 * they change lead to the next redraw.
 */
#include "app/onboarding/mic_setup_card.h"

#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/onboarding/test_result_view.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;
using Kind = VirtualMicInstaller::State::Kind;
using Form = VirtualMicInstaller::Form;

namespace {

const ui::Color kReadyDot = ui::Color::srgb(0.12, 0.62, 0.33);

}  // namespace

bool MicSetupCard::showsReady() const {
    const auto& test = installer.test.get();
    // A failed state does not hide the ready line: a device with a passed test stays ready even if
    // a later install fails. Just a running test brings the checklist back.
    return deviceName && test && test->heard && installer.state.get().kind != Kind::testing;
}

View MicSetupCard::body() const { return showsReady() ? ready() : checklist(); }

View MicSetupCard::ready() const {
    // The closure outlives this call, so it captures the installer's address rather than the card;
    // the installer must outlive the view.
    VirtualMicInstaller* in = &installer;
    View heading = ui::HStack(ui::VerticalAlignment::center, 12.0,
                              {View(ui::Circle().fill(kReadyDot)).frame(9.0, 9.0).id("readyDot"),
                               ui::VStack(ui::HorizontalAlignment::leading, 2.0,
                                          {Text(localized("虚拟麦克风已就绪")).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::ink),
                                           Text(deviceName.value_or("") + localized(" · 试音通过，对方听得到"))
                                               .font(Font::system(11))
                                               .foregroundColor(Palette::tertiary)
                                               .lineLimit(1)
                                               .id("readyLine")}),
                               ui::Spacer(),
                               View(SoftButton{localized("再试一次"), false, false, [in] { in->runTest(); }}).accessibilityIdentifier("retest")});
    std::vector<View> parts{heading};
    if (const auto& test = installer.test.get()) parts.push_back(TestResultView{*test});
    return ui::VStack(ui::HorizontalAlignment::leading, 12.0, std::move(parts)).padding(16).id("ready");
}

// The order matters: busy comes first, then a missing device, then the test. The last line need
// not look at heard, because an idle card with a device and a passed test shows the ready line
// instead, so a result seen here is a failed one.
std::string MicSetupCard::statusTag() const {
    if (installer.state.get().isBusy()) return localized("进行中");
    if (!deviceName) return localized(installer.driverPresent() ? "系统还没认出" : "没装");
    return localized(installer.test.get() ? "没听到声音" : "还没试音");
}

// Follows statusTag without the busy case, since the button is hidden then. The tap calls next(),
// which takes no argument, so this title has to agree with the action next() picks.
std::string MicSetupCard::buttonTitle() const {
    if (!deviceName) return localized(installer.driverPresent() ? "让系统认出它" : "一键安装");
    return localized(installer.test.get() ? "再试一次" : "试音");
}

View MicSetupCard::checklist() const {
    const auto& state = installer.state.get();
    const auto& test = installer.test.get();
    const bool busy = state.isBusy();
    const bool found = deviceName.has_value();
    const bool installed = installer.driverPresent();
    const bool passed = test && test->heard;
    // The desktop's user-level devices need no password and interrupt nothing.
    const bool desktop = installer.form() == Form::desktop;

    std::vector<View> parts;
    parts.push_back(ui::HStack(ui::VerticalAlignment::center, std::nullopt,
                               {Text(localized("虚拟麦克风")).font(Font::system(14, FontWeight::semibold)).foregroundColor(Palette::ink),
                                ui::Spacer(),
                                Text(statusTag())
                                    .font(Font::system(11, FontWeight::semibold))
                                    .foregroundColor(busy ? Palette::accentInk : Palette::tertiary)
                                    .id("tag")}));
    // An old driver that already passed its test gets no note, even while a retest shows the
    // checklist.
    if (installer.updateAvailable() && !passed)
        parts.push_back(Text(localized("有新版 Ondrel Audio，装好后再试音"))
                            .font(Font::system(12))
                            .foregroundColor(Palette::accentInk)
                            .id("updateNote"));
    // A found device counts as installed even without the driver, as with another loopback device.
    // The "正在安装…" text is also passed when the step is idle, which is harmless because step shows
    // it just for an active one.
    parts.push_back(step(1, localized("安装"), localized(desktop ? "只为当前用户添加，不用输密码" : "输一次电脑密码"),
                         installed || found, state.kind == Kind::downloading || state.kind == Kind::installing,
                         localized(state.kind == Kind::downloading ? "正在下载…" : "正在安装…"))
                        .id("step1"));
    parts.push_back(step(2, localized("让系统认出它"), localized(desktop ? "不会打断正在播放的声音" : "声音会短暂中断约 1 秒"), found,
                         state.kind == Kind::reloading, localized("正在让系统认出它…"))
                        .id("step2"));
    parts.push_back(step(3, localized("试音"), localized("自动播一句，确认对方听得到"), passed, state.kind == Kind::testing,
                         localized("正在试音…"))
                        .id("step3"));
    // A failed result from the previous run is hidden while a new test runs, so the old message
    // does not sit beside the spinner.
    if (test && !test->heard && state.kind != Kind::testing) parts.push_back(TestResultView{*test});
    // The message keeps the card's width and grows downwards, so a long one wraps instead of being
    // cut.
    if (state.kind == Kind::failed)
        parts.push_back(Text(state.message).font(Font::system(12)).foregroundColor(Palette::accentInk).fixedSize(false, true).id("failure"));
    // With no button while busy, the card cannot start a second operation over a running one.
    if (!busy) {
        VirtualMicInstaller* in = &installer;
        parts.push_back(View(SoftButton{buttonTitle(), true, false, [in] { in->next(); }}).accessibilityIdentifier("mainButton"));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 14.0, std::move(parts)).padding(16).id("checklist");
}

// done and active can both be true, for example in step 3 during a retest after a pass. The marker
// then follows done and shows the check mark, while the title follows active and shows activeText.
View MicSetupCard::step(int number, const std::string& title, const std::string& detail, bool done, bool active,
                        const std::string& activeText) const {
    View marker;
    if (done)
        marker = ui::ZStack({ui::Circle().fill(Palette::ink),
                             ui::SystemImage("checkmark").font(Font::system(10, FontWeight::bold)).foregroundColor(ui::Color::whiteColor())});
    else if (active)
        marker = ui::ZStack({ui::Circle().fill(Palette::accentPale), ui::ProgressView().controlSize(ui::ControlSize::mini)});
    else
        marker = ui::ZStack({ui::Circle().fill(Palette::ground),
                             Text(localized("%lld", number)).font(Font::system(11, FontWeight::bold)).foregroundColor(Palette::secondary)});
    std::vector<View> texts{Text(active ? activeText : title)
                                .font(Font::system(13, FontWeight::semibold))
                                .foregroundColor(done || active ? Palette::ink : Palette::secondary)
                                .id("title")};
    // The detail tells what a step will ask of the user, so it goes once the step runs or is
    // finished.
    if (!done && !active) texts.push_back(Text(detail).font(Font::system(11)).foregroundColor(Palette::tertiary).id("detail"));
    return ui::HStack(ui::VerticalAlignment::top, 12.0,
                      {marker.frame(22.0, 22.0).id("marker"),
                       ui::VStack(ui::HorizontalAlignment::leading, 2.0, std::move(texts)).padding(ui::Edges::top, 2)});
}

}  // namespace ondrel
