/*
 * Builds the account page from the relay's current state and starts the relay work its buttons ask
 * for. The presence of a sign-in decides between the account card and the sign-in card; the last
 * error and the service check follow under either. Button actions hold the relay handle or a model
 * pointer, not the view, and the longer calls run in spawned tasks. Two pieces of UI state,
 * whether a check is running and its last answer, belong to the page itself.
 */
#include "app/settingswindow/account_settings_view.h"

#include <cstdlib>
#include <memory>

#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/od.h"
#include "app/live/settings_kit.h"
#include "app/relay/relay_client.h"
#include "platform/runtime/task.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;

std::string AccountSettingsView::devLoginEmail() {
    const char* value = std::getenv("ONDREL_DEV_LOGIN_EMAIL");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return value ? std::string(value) : defaultDevLoginEmail;
}

// Tries the name, then the email, then a plain "signed in" label. An empty name counts as missing,
// and the account itself may be missing.
std::string AccountSettingsView::titleLine() const {
    const auto& account = relay.account.get();
    if (account && account->name && !account->name->empty()) return *account->name;
    if (account && account->email) return *account->email;
    return localized("已登录");
}

// Away from the production relay this line shows the relay's address, whatever the account holds.
// On production it shows the email only when the name took the title, so an account with just an
// email does not show it twice.
std::string AccountSettingsView::secondLine() const {
    if (!(relay.baseURL() == RelayClient::production())) return relay.baseURL().absoluteString();
    const auto& account = relay.account.get();
    const bool showsName = account && account->name && !account->name->empty();
    return showsName ? account->email.value_or("") : localized("Ondrel 账号");
}

View AccountSettingsView::body() const {
    auto checking = ui::useState(false);
    // Empty until the first check has answered.
    auto check = ui::useState(std::optional<Check>());
    AppModel* m = &model;
    auto relayPtr = model.relay();

    std::vector<View> parts;
    // The sign-in, not the account, picks the card. The account can still be empty here; then the
    // avatar gets no data and the title falls back to its label.
    if (relay.auth.get()) {
        const auto& account = relay.account.get();
        std::optional<AccountAvatar::Account> avatar;
        if (account) avatar = AccountAvatar::Account{account->email, account->name, account->image};
        parts.push_back(View(SettingsCard{
            ui::HStack(ui::VerticalAlignment::center, 12.0,
                       {View(AccountAvatar{avatar, true, 40}),
                        ui::VStack(ui::HorizontalAlignment::leading, 2.0,
                                   {Text(titleLine()).font(Font::system(14, FontWeight::semibold)).foregroundColor(Palette::ink).id("accountTitle"),
                                    Text(secondLine()).font(Font::system(11)).foregroundColor(Palette::secondary).id("accountDetail")}),
                        ui::Spacer(),
                        View(SoftButton{localized("退出登录"), false, false, [relayPtr] { relayPtr->signOut(); }})})
                .padding(ui::EdgeInsets{14, 16, 14, 16})}).id("account"));
    } else {
        std::vector<View> buttons;
        // While a browser sign-in is pending, the sign-in button gives way to a spinner and a
        // cancel button.
        if (relay.signingIn.get()) {
            buttons.push_back(ui::ProgressView().controlSize(ui::ControlSize::small));
            buttons.push_back(Text(localized("等待浏览器登录…")).font(Font::system(12)).foregroundColor(Palette::secondary));
            buttons.push_back(View(SoftButton{localized("取消"), false, false, [relayPtr] { relayPtr->cancelSignIn(); }}));
        } else {
            buttons.push_back(View(SoftButton{localized("登录 Ondrel"), true, false, [m] { m->signIn(); }}));
        }
        // Depends on the bootstrap flag alone, so the developer button can stand beside either set
        // of buttons.
        if (relay.bootstrap.get().developmentAccountLogin)
            buttons.push_back(View(SoftButton{localized("开发账号登录"), false, false, [relayPtr] {
                                   runtime::spawn([relayPtr]() -> runtime::Task<void> {
                                       try {
                                           // The address is looked up when the task runs, not when
                                           // the page is built.
                                           co_await relayPtr->devLogin(devLoginEmail());
                                       } catch (const std::exception&) {
                                           // The page shows nothing for a failed developer login.
                                       }
                                   });
                               }}));
        parts.push_back(View(SettingsCard{
            ui::VStack(ui::HorizontalAlignment::leading, 10.0,
                       {Text(localized("登录后开始同声传译")).font(Font::system(15, FontWeight::semibold)).foregroundColor(Palette::ink),
                        Text(localized("在浏览器里用 Google 或邮箱登录，完成后自动回到 Ondrel。")).font(Font::system(12)).foregroundColor(Palette::tertiary),
                        ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(buttons))})
                .padding(16)
                .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})}).id("signedOut"));
    }
    if (const auto& error = relay.lastError.get())
        parts.push_back(Text(*error).font(Font::system(12)).foregroundColor(Palette::accentInk).id("lastError"));

    const auto& result = check.get();
    std::optional<View> mark;
    // No dot before the first answer; afterwards the first half of the answer picks its colour and
    // the second half is the row's text.
    if (result) mark = View(ui::Circle().fill(result->first ? OD::live : OD::warn)).frame(8.0, 8.0).id("checkMark");
    auto runCheck = [checking, check, relayPtr] {
        // Ignores a press while a check is running, so two checks do not overlap.
        if (checking.get()) return;
        checking.set(true);
        runtime::spawn([checking, check, relayPtr]() -> runtime::Task<void> {
            auto answer = co_await relayPtr->readiness();
            // The answer is stored before checking is cleared, so the button does not return to
            // its idle label while the old answer still stands.
            check.set(answer);
            checking.set(false);
        });
    };
    parts.push_back(View(SettingsCard{View(SettingsRow{localized("翻译服务"),
                                                       result ? result->second : localized("连不上或翻译失败时，检查哪一步出了问题"), false,
                                                       mark,
                                                       View(SoftButton{checking.get() ? localized("检查中…") : localized("检查"), false, false,
                                                                       runCheck})})})
                        .id("check"));

    // Fixed when the body is built, so onAppear acts on the state this page was drawn for.
    const bool signedIn = relay.auth.peek().has_value();
    return ui::VStack(ui::HorizontalAlignment::leading, 16.0, std::move(parts)).onAppear([m, relayPtr, signedIn] {
        if (signedIn) {
            m->refreshAccount();
        } else {
            // Signed out there is no account to refresh; the bootstrap is asked for instead, and
            // its flag is what the developer button above depends on.
            runtime::spawn([relayPtr]() -> runtime::Task<void> { co_await relayPtr->refreshBootstrap(); });
        }
    });
}

}  // namespace ondrel
