/*
 * Builds the guide for choosing the virtual microphone in one application: a header, numbered
 * steps, a status box, a note and a row of buttons. body() puts the parts together and holds no
 * state of its own; device list, microphone users and settings are read from the model at each
 * build. steps() and status() take the device name from deviceName(), so both show the same one.
 * status() and buttons() both go by state(), so the green box and the closing button appear
 * together.
 */
#include "app/sidebar/mic_guide_view.h"

#include <algorithm>
#include <optional>

#include "app/audio/audio_devices.h"
#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/settings/app_settings.h"
#include "platform/text/localization.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

// Stands in for the device name while no virtual device is found, so the steps still read as whole
// sentences.
constexpr const char* kVirtualMicName = "Ondrel Microphone";

// Read through get() during a build, so the view follows the list of outputs; empty when the list
// holds no virtual device.
std::optional<OutputDevice> virtualDevice(AppModel& model) { return AudioDevices::preferredVirtual(model.outputs.get()); }

// The badge lines up with the first line of the text, also when the step wraps. fixedSize(false,
// true) lets the text wrap at the width offered and take the full height it then needs, instead of
// being cut off.
View stepRow(size_t number, const std::string& text) {
    View badge = ui::Text(std::to_string(number))
                     .font(Font::system(12, FontWeight::semibold))
                     .foregroundColor(Palette::ink)
                     .frame(22.0, 22.0)
                     .background(ui::Circle().fill(Palette::fill));
    View body = ui::Text(text).font(Font::system(13)).foregroundColor(Palette::ink).fixedSize(false, true);
    return ui::HStack(ui::VerticalAlignment::firstTextBaseline, 12.0, {badge, body});
}

}  // namespace

// Gives the installed device's own name, such as "Ondrel Microphone 2", which may differ from the
// fallback.
std::string MicGuideView::deviceName() const {
    auto device = virtualDevice(model);
    return device ? device->name : kVirtualMicName;
}

// Takes the first entry whose bundle ID matches exactly. An application missing from the list
// counts as idle, just like one listed as idle.
MicUser::State MicGuideView::state() const {
    const auto& users = model.micUsers.get();
    auto it = std::find_if(users.begin(), users.end(), [&](const MicUser& u) { return u.bundleID == bundleID; });
    return it == users.end() ? MicUser::State::idle() : it->state;
}

// Picks the steps by exact, case-sensitive bundle ID, so "US.ZOOM.XOS" gets the general steps at
// the end. In every branch the hint about volume and noise reduction comes last.
std::vector<std::string> MicGuideView::steps() const {
    const std::string device = deviceName();
    const std::string hint = localized("顺便关掉自动调节麦克风音量和降噪，译文会更清楚");
    if (bundleID == "com.tencent.meeting" || bundleID == "us.zoom.xos")
        return {localized("进会议后，点麦克风图标旁边的 ⌃"), localized("在选择麦克风菜单里点 %@", device), hint};
    if (bundleID == "com.google.Chrome") {
        // With autoSystemMic on, the page's "默认" entry is named as an equally good choice; with it
        // off, the device must be picked by name.
        std::string first = model.settings().autoSystemMic.get()
                                ? localized("在会议网页的音频设置里，把麦克风选为 %@ 或“默认”", device)
                                : localized("在会议网页的音频设置里，把麦克风选为 %@", device);
        return {first, localized("想让所有网页默认用它：Chrome 设置 › 隐私和安全 › 网站设置 › 麦克风"), hint};
    }
    // Browsers as well, but without Chrome's step about the default for all pages, so two steps
    // instead of three.
    if (bundleID == "com.apple.Safari" || bundleID == "com.microsoft.edgemac" || bundleID == "company.thebrowser.Browser")
        return {localized("在会议网页的音频设置里，把麦克风选为 %@", device), hint};
    // The one branch that puts the application's name into a step, for every ID not matched above.
    return {localized("打开%@的音频设置", name), localized("把麦克风选为 %@", device), hint};
}

View MicGuideView::status() const {
    const MicUser::State s = state();
    const std::string device = deviceName();
    // Decides both the row shown and the fill of the box, so a pale green box goes with the tick.
    const bool onVirtual = s.kind == MicUser::State::Kind::virtualMic;
    std::vector<View> items{ui::Text(localized("%@当前麦克风", name)).font(Font::system(12)).foregroundColor(Palette::secondary)};
    if (onVirtual) {
        items.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0,
                                   {ui::SystemImage("checkmark.circle.fill").foregroundColor(Palette::ok),
                                    ui::Text(localized("%@，对方能听到译文", device))
                                        .font(Font::system(13, FontWeight::semibold))
                                        .foregroundColor(Palette::ok)})
                            .id("virtual"));
    } else if (s.kind == MicUser::State::Kind::otherMic) {
        // The microphone may be reported without a name; a general label then keeps the left side
        // of the arrow from being blank.
        std::string current = s.device.empty() ? localized("其他麦克风") : s.device;
        items.push_back(ui::HStack(ui::VerticalAlignment::center, 10.0,
                                   {ui::Text(current).font(Font::system(13)).foregroundColor(Palette::accentInk).id("current"),
                                    ui::SystemImage("arrow.right").font(Font::system(11)).foregroundColor(Palette::tertiary),
                                    ui::Text(device).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::ink)})
                            .id("otherMic"));
        items.push_back(ui::Text(localized("选对后这里会自动变绿")).font(Font::system(11)).foregroundColor(Palette::tertiary));
    } else {
        items.push_back(
            ui::Text(localized("没开麦克风，进会议后这里会显示")).font(Font::system(13)).foregroundColor(Palette::secondary).id("idle"));
    }
    // Padding and full width come before the background, so the box spans the whole column however
    // short its text is.
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0, std::move(items))
        .padding(ui::Edges::horizontal, 16)
        .padding(ui::Edges::vertical, 14)
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .background(ui::RoundedRectangle(10).fill(onVirtual ? Palette::okPale : Palette::fill))
        .id("status");
}

View MicGuideView::buttons() const {
    // Takes up the free width and so pushes the buttons to the right edge.
    std::vector<View> row{ui::Spacer()};
    if (state().kind == MicUser::State::Kind::virtualMic) {
        row.push_back(View(SoftButton{localized("好了"), true, false, close}).accessibilityIdentifier("done"));
    } else {
        // The click comes after this view value may be gone, so the action holds the model's
        // address and its own copy of the ID instead of `this`. The model has to outlive the
        // button.
        AppModel* m = &model;
        std::string id = bundleID;
        row.push_back(View(SoftButton{localized("先不改"), false, false, close}).accessibilityIdentifier("later"));
        // Does not call `close`: the guide stays open beside the application, so the status can be
        // seen to change. The other two buttons do close it.
        row.push_back(View(SoftButton{localized("打开%@", name), true, false, [m, id] { m->openApp(id); }}).accessibilityIdentifier("open"));
    }
    return ui::HStack(ui::VerticalAlignment::center, 10.0, std::move(row));
}

View MicGuideView::body() const {
    View header = ui::HStack(ui::VerticalAlignment::center, 12.0,
                             {View(AppIcon{bundleID, 36}),
                              ui::VStack(ui::HorizontalAlignment::leading, 2.0,
                                         {ui::Text(localized("在%@里使用虚拟麦克风", name))
                                              .font(Font::system(15, FontWeight::semibold))
                                              .foregroundColor(Palette::ink)
                                              .id("title"),
                                          ui::Text(localized("改好一次，下次开会不用再改"))
                                              .font(Font::system(12))
                                              .foregroundColor(Palette::secondary)})});
    std::vector<View> rows;
    const auto list = steps();
    // Number and id count from 1, so the first row shows "1" and is found as "step1".
    for (size_t i = 0; i < list.size(); ++i) rows.push_back(stepRow(i + 1, list[i]).id("step" + std::to_string(i + 1)));
    View note = ui::Text(localized("换用虚拟麦克风后，对方只能听到译文，听不到你说话的原声。"))
                    .font(Font::system(12))
                    .foregroundColor(Palette::secondary)
                    .fixedSize(false, true)
                    .padding(ui::Edges::horizontal, 14)
                    .padding(ui::Edges::vertical, 12)
                    .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                    .background(ui::RoundedRectangle(10).fill(Palette::accentPale));
    // The padding lies inside the fixed width, which leaves 440 - 2 * 24 = 392 points for the
    // content. The height is left to the content.
    return ui::VStack(ui::HorizontalAlignment::leading, 18.0,
                      {header, ui::VStack(ui::HorizontalAlignment::leading, 12.0, std::move(rows)), status(), note, buttons()})
        .padding(24)
        .frame(440.0, std::nullopt, ui::Alignment::leading());
}

}  // namespace ondrel
