/*
 * Composes the strip from the current relay and model state: the account, the auth and the sign-in
 * flag decide the name and whether a sign-in button appears, and the main pane decides how the
 * gear is tinted. Building changes no state. The button actions go to the model, which opens a
 * settings section, starts the sign-in or switches the pane, and the next build picks up the
 * result.
 */
#include "app/sidebar/sidebar_account.h"

#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/relay/relay_client.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

View SidebarAccount::body() const {
    // The button actions copy this pointer rather than capturing the view, which may be a
    // temporary. The model must outlive the buttons.
    AppModel* m = &model;
    const auto& account = relay.account.get();
    const bool signedIn = relay.auth.get().has_value();
    std::optional<AccountAvatar::Account> avatar;
    if (account) avatar = AccountAvatar::Account{account->email, account->name, account->image};
    // The address wins when there is one. An account without an address falls back to the text for
    // the signed-in state, just like a missing account.
    std::string nameLine = account && account->email ? *account->email : localized(signedIn ? "已登录" : "未登录");

    View label = ui::HStack(ui::VerticalAlignment::center, 10.0,
                            {View(AccountAvatar{avatar, signedIn, 28}),
                             ui::VStack(ui::HorizontalAlignment::leading, 1.0,
                                        {ui::Text(nameLine)
                                             .font(Font::system(12, FontWeight::medium))
                                             .foregroundColor(Palette::ink)
                                             .lineLimit(1)
                                             .truncationMode(ui::Truncation::middle)
                                             .id("name")}),
                             ui::Spacer(0.0)})
                     .contentShape(ui::Rectangle());
    std::vector<View> row{
        ui::buttonStyle(ui::Button(label, [m] { m->openSettings(SettingsSection::account); }), ui::ButtonStyles::plain())
            .help(localized("账号"))
            .accessibilityIdentifier("account")};
    if (!signedIn) {
        const bool waiting = relay.signingIn.get();
        row.push_back(ui::buttonStyle(ui::Button(localized(waiting ? "等待登录…" : "登录"), [m] { m->signIn(); }),
                                      ui::ButtonStyles::bordered())
                          .controlSize(ui::ControlSize::small)
                          .disabled(waiting)
                          .accessibilityIdentifier("signIn"));
    }
    const bool inSettings = model.mainPane.get() == MainPane::settings;
    View gear = ui::SystemImage("gearshape")
                    .font(Font::system(14))
                    .foregroundColor(inSettings ? ODColors::accent : Palette::secondary)
                    .frame(30.0, 30.0)
                    .background(ui::RoundedRectangle(8).fill(inSettings ? ODColors::accent.opacity(0.1) : ui::Color::clear()));
    row.push_back(ui::buttonStyle(ui::Button(gear,
                                             [m] {
                                                 // The pane is looked up at the tap, not taken from
                                                 // inSettings, which holds the value from build time.
                                                 // Passing no section leaves the last one selected.
                                                 if (m->mainPane.peek() == MainPane::settings) m->mainPane.set(MainPane::meetings);
                                                 else m->openSettings(std::nullopt);
                                             }),
                                  ui::ButtonStyles::plain())
                      .help(localized("设置"))
                      .accessibilityIdentifier("gear"));
    View hairline = View(ui::Rectangle().fill(kSettingsHairline)).frame(std::nullopt, 1.0);
    // Trailing insets add up to 6 + 8 = 14 points. The overlay comes after both paddings, so the
    // line spans the full width of the strip.
    return ui::HStack(ui::VerticalAlignment::center, 6.0, std::move(row))
        .padding(ui::EdgeInsets{10, 10, 10, 6})
        .padding(ui::Edges::horizontal, 8)
        .overlay(hairline, ui::Alignment::top());
}

}  // namespace ondrel
