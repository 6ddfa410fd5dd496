/*
 * Builds the guide's sign-in step in two halves, a page and a footer, both derived from the state
 * of the relay client. That state gives three situations: signed out, waiting for the browser, and
 * signed in, and both halves switch on the same values so that they agree. The footer starts a
 * sign-in as a detached coroutine and reports a failure through the client's last error, which the
 * page then shows. The page for its part reloads the account when it appears signed in.
 */
#include "app/onboarding/guide/onboarding_sign_in.h"

#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/palette.h"
#include "app/onboarding/guide/onboarding_view.h"
#include "app/relay/relay_client.h"
#include "app/relay/relay_errors.h"
#include "platform/runtime/task.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::runtime::Task;
using platform::text::localized;
using namespace platform::ui::names;

namespace {

// Blank means spaces and tabs only; a text holding a line break counts as having characters. An
// empty string has none.
bool hasCharacters(const std::string& text) { return text.find_first_not_of(" \t") != std::string::npos; }

}  // namespace

// Picks the card's texts in the order name, e-mail, plain "已登录". "Ada" with an e-mail gives both
// lines, while " \t " with the same e-mail gives the e-mail alone.
std::pair<std::string, std::optional<std::string>> OnboardingSignInStep::accountLines(const std::optional<std::string>& name,
                                                                                     const std::optional<std::string>& email) {
    // A name of blanks counts as none; a name that counts is shown as stored.
    if (name && hasCharacters(*name)) return {*name, email};
    // The e-mail has moved up to the first line, so the second stays empty to avoid showing it
    // twice.
    if (email) return {*email, std::nullopt};
    return {localized("已登录"), std::nullopt};
}

// Can be drawn before the account has arrived: being signed in and having an account loaded are
// separate values. Until then the avatar gets no account and the first line reads "已登录".
View OnboardingSignInStep::accountCard() const {
    const auto& account = relay.account.get();
    std::optional<AccountAvatar::Account> avatar;
    if (account) avatar = AccountAvatar::Account{account->email, account->name, account->image};
    const auto [first, second] = accountLines(account ? account->name : std::nullopt, account ? account->email : std::nullopt);
    // One line at most, since names and addresses can be of any length and the card must stay
    // inside the page.
    std::vector<View> lines{Text(first).font(Font::system(16, FontWeight::semibold)).foregroundColor(Palette::ink).lineLimit(1).id("accountName")};
    if (second) lines.push_back(Text(*second).font(Font::system(13)).foregroundColor(Palette::secondary).lineLimit(1).id("accountEmail"));
    View row = ui::HStack(ui::VerticalAlignment::center, 14.0,
                          {View(AccountAvatar{avatar, true, 48}), ui::VStack(ui::HorizontalAlignment::leading, 3.0, std::move(lines)),
                           ui::Spacer(12.0)})
                   .padding(20);
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0, {row})
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .background(ui::RoundedRectangle(18), ui::Fill(Color::whiteColor()))
        .overlay(ui::RoundedRectangle(18).strokeBorder(Palette::line, 1))
        .id("accountCard");
}

// Stacks heading, lead, the part for the current state, the error and the skip hint. The error is
// independent of the state, so it can stand under an account card as well as under the waiting
// line.
View OnboardingSignInStep::body() const {
    const bool signedIn = relay.auth.get().has_value();
    // The handlers below capture these addresses instead of `this`, so they don't depend on how
    // long this small struct value lives. The client and the model must outlive the view.
    RelayClient* r = &relay;
    AppModel* m = &model;
    std::vector<View> items;
    items.push_back(Text(localized(signedIn ? "已登录 Ondrel" : "登录 Ondrel"))
                        .font(Font::system(26, FontWeight::bold))
                        .foregroundColor(Palette::ink)
                        .id("heading"));
    const std::string lead = signedIn ? localized("开会时打开 Ondrel，对方说的话会用你的语言说给你听，你说的话也会翻译给对方。")
                                      : localized("同声传译在 Ondrel 的服务器上运行，要先登录。") + localized("在浏览器里登录，完成后自动回到这里。");
    items.push_back(Text(lead).font(Font::system(14)).foregroundColor(Palette::secondary).lineSpacing(3).fixedSize(false, true).id("lead"));
    if (signedIn) {
        View change = ui::buttonStyle(ui::Button(Text(localized("换个账号")).font(Font::system(12)).foregroundColor(Palette::secondary),
                                                 [r] { r->signOut(); }),
                                      ui::ButtonStyles::plain())
                          .padding(ui::Edges::leading, 4)
                          .accessibilityIdentifier("changeAccount");
        items.push_back(ui::VStack(ui::HorizontalAlignment::leading, 10.0, {accountCard(), change}).padding(ui::Edges::top, 10));
    } else if (relay.signingIn.get()) {
        items.push_back(ui::HStack(ui::VerticalAlignment::center, 10.0,
                                   {ui::ProgressView().controlSize(ui::ControlSize::small),
                                    Text(localized("等待浏览器登录…")).font(Font::system(13)).foregroundColor(Palette::secondary)})
                            .id("waiting"));
    }
    // Left in place by a sign-out, because nothing here clears it.
    if (const auto& error = relay.lastError.get())
        items.push_back(Text(*error).font(Font::system(12)).foregroundColor(Palette::accentInk).fixedSize(false, true).id("error"));
    if (!signedIn)
        items.push_back(Text(localized("你也可以先跳过，之后在菜单栏登录：这台 Mac 要用 Live 才能翻译。"))
                            .font(Font::system(12))
                            .foregroundColor(Palette::tertiary)
                            .fixedSize(false, true)
                            .id("skipHint"));
    // The account is loaded again whenever the page shows signed in: on appearing and at each sign-in.
    auto refresh = [m, r] {
        // The change handler also fires on signing out, and then there is no account to load.
        if (r->auth.peek()) m->refreshAccount();
    };
    // The inner frame limits the text to 560 points for reading; the outer one takes the full
    // width and keeps that column at the left edge.
    return ui::VStack(ui::HorizontalAlignment::leading, 14.0, std::move(items))
        .frame(View::FlexFrame{.maxWidth = 560, .alignment = ui::Alignment::leading()})
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .onAppear(refresh)
        .onChange<bool>(signedIn, [refresh](const bool&, const bool&) { refresh(); })
        .id("signInStep");
}

// Offers skip together with one main button whose title and action follow the state. Skip stays
// available while the browser is awaited, so a stuck sign-in cannot hold the user on this step.
View OnboardingSignInFooter::body() const {
    const bool signedIn = relay.auth.get().has_value();
    const bool waiting = relay.signingIn.get();
    // A shared pointer this time: the sign-in may take up to 180 seconds, and the user can skip
    // this page meanwhile.
    std::shared_ptr<RelayClient> r = relay.shared_from_this();
    std::vector<View> parts;
    if (!signedIn)
        parts.push_back(ui::buttonStyle(ui::Button(Text(localized("先跳过")).foregroundColor(Palette::secondary), next), ui::ButtonStyles::plain())
                            .accessibilityIdentifier("skip"));
    std::string title;
    std::function<void()> action;
    if (signedIn) {
        title = localized("继续");
        action = next;
    } else if (waiting) {
        // Stays enabled; a press while the browser sign-in waits starts nothing.
        title = localized("等待登录…");
        // An empty function rather than none, as the button can still be pressed.
        action = [] {};
    } else {
        title = localized("在浏览器中登录");
        action = [r] {
            // The coroutine lambda captures nothing and takes the client as a parameter.
            // Parameters are copied into the coroutine's own frame, whereas captures would live in
            // the temporary lambda, which is gone once this statement ends.
            platform::runtime::spawn([](std::shared_ptr<RelayClient> relay) -> Task<void> {
                std::exception_ptr failure;
                try {
                    co_await relay->signIn(kTimeout);
                } catch (...) {
                    failure = std::current_exception();
                }
                // Success needs no step here: the page and footer follow the client's own values.
                if (!failure) co_return;
                try {
                    std::rethrow_exception(failure);
                } catch (const CancellationError&) {
                    // A called-off sign-in leaves no trace.
                } catch (const std::exception& error) {
                    // The message becomes the page's error line. A timeout arrives this way, and
                    // it is recorded even if the guide has moved on.
                    relay->lastError.set(std::string(error.what()));
                }
            }(r));
        };
    }
    parts.push_back(OnboardingView::primaryButton(title, false, action));
    return ui::HStack(ui::VerticalAlignment::center, 16.0, std::move(parts));
}

}  // namespace ondrel
