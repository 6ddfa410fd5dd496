/*
 * Builds the settings card for launch at login, the running version and the first-run guide. The
 * body reads the current state of the login item and the updater while it composes the rows, and
 * taps go back to those objects or to the two callbacks supplied by the owner.
 */
#include "app/updates/app_rows.h"

#include "app/live/palette.h"
#include "app/settings/dev_build.h"
#include "app/live/settings_kit.h"
#include "app/updates/login_item.h"
#include "app/updates/update_rows.h"
#include "app/updates/updates.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;

std::string loginDetail(const LoginItem& item) {
    if (const auto& error = item.error.get()) return *error;
    return localized("开机后在菜单栏待命，不弹窗口");
}

ui::View AppRows::body() const {
    // The closures below capture these pointers by value instead of `this`, so they do not depend
    // on the AppRows value, but the login item and the updater must outlive the view.
    LoginItem* login = &loginItem;
    updates::Updates* u = &updates;
    ui::Binding<bool> on{[login] { return login->enabled.get(); }, [login](bool v) { login->set(v); }};
    ui::View launch = SettingsRow{localized("登录时打开"), loginDetail(loginItem), true, std::nullopt,
                                  ui::Toggle(on, ui::View()).accessibilityLabel(localized("登录时打开"))
                                      .controlSize(ui::ControlSize::small).tint(Palette::ink)};

    // A known update wins over the check state: after a failed check with an update still known,
    // the row offers the install. A progress value, even 0, disables that button.
    ui::View button = updates.update.get()
                          ? ui::View(SoftButton{localized("安装并重新打开"), true, false, install}).disabled(updates.progress.get().has_value())
                          : ui::View(SoftButton{localized("检查更新"), false, false, [u] { u->checkNow(); }})
                                .disabled(updates.check.get() == updates::Updates::Check::checking);
    ui::View version = SettingsRow{localized("版本 %@", appVersion()),
                                   updates::versionDetail(updates, platform::runtime::RunLoop::main().date()), true,
                                   std::nullopt, std::move(button)};
    ui::View guide = SettingsRow{localized("首次引导"), std::nullopt, false, std::nullopt,
                                 SoftButton{localized("重新看"), false, false, replayGuide}};
    return ui::View(SettingsCard{ui::VStack(ui::HorizontalAlignment::leading, 0.0, {launch, version, guide})})
        .onAppear([login] { login->refresh(); });
}

}  // namespace ondrel
