/*
 * Draws the step that follows a successful upload and runs what it offers: copying, opening the
 * page and closing the link. A handler copies the view state out of the handle, changes its own
 * fields and sets the whole back, so the step, the view count and the open question travel
 * together. The two network calls run as spawned tasks holding their own copy of the sheet. The
 * count's answer may send the sheet back to its settings, and a close that fails leads to the
 * failed step.
 */
#include "app/live/palette.h"
#include "app/settings/debug_log.h"
#include "app/sharing/share_sheet.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;

// Joins the time left and the view count, as in "7 天后失效 · 还没有人打开". An empty daysLeft means the
// page has no expiry. One day and one view have strings of their own, so a translation can word
// the singular apart.
std::string ShareSheet::status(const State& s, const ShareRecord& record) const {
    const auto left = record.daysLeft(runtime::RunLoop::main().date());
    std::string text = !left ? localized("永不过期") : *left == 1 ? localized("1 天后失效") : localized("%lld 天后失效", *left);
    // Until loadViews has its answer the count is left out, so an unknown count never reads as
    // zero.
    if (s.views) {
        const auto n = *s.views;
        text += " · " + (n == 0 ? localized("还没有人打开") : n == 1 ? localized("打开过 1 次") : localized("打开过 %lld 次", n));
    }
    return text;
}

// The callers here pass "all", "link" or "password" as `what`. The pasteboard is filled before the
// state changes, so once the sheet shows the copy as made, the text is there.
void ShareSheet::copy(const Handle& s, const std::string& text, const std::string& what) const {
    ui::Pasteboard::clear();
    ui::Pasteboard::setString(text);
    State next = *s;
    next.copied = what;
    s.set(std::move(next));
}

View ShareSheet::copyButton(const Handle& s, const ShareRecord& record) const {
    // The handlers run on a later click, after this call has returned, so they hold a copy of the
    // sheet instead of `this`.
    const ShareSheet self = *this;
    const std::string title = localized(s->copied ? "已复制" : "复制");
    // The date is read at the click, so the validity in the text counts from the moment of
    // copying.
    auto all = [self, s, record] {
        self.copy(s, clipboardText(record, self.session.displayTitle(), runtime::RunLoop::main().date()), "all");
    };
    // The menu below dereferences the password, which relies on this return.
    if (!record.password) return ui::Button(title, all).fixedSize().accessibilityIdentifier("copy");
    // A split button: the button copies everything, its menu copies one part.
    std::vector<ui::MenuItem> items{
        ui::MenuItem::button(localized("只复制链接"), [self, s, record] { self.copy(s, record.url, "link"); }),
        ui::MenuItem::button(localized("只复制密码"), [self, s, record] { self.copy(s, *record.password, "password"); }),
    };
    // One bordered control in two parts, so the arrow reads as the button's own menu.
    const auto m = ui::controlMetrics(ui::ControlSize::regular);
    // Plain style, because the fill and border around both halves are drawn once, on the stack
    // below.
    View main = ui::buttonStyle(ui::Button(ui::Text(title).padding(ui::EdgeInsets{m.padding.top, m.padding.leading, m.padding.bottom, 8}), all),
                                ui::ButtonStyles::plain())
                    .accessibilityIdentifier("copy");
    View arrow = ui::Menu(ui::SystemImage("chevron.down")
                              .font(Font::system(9, FontWeight::semibold))
                              .padding(ui::EdgeInsets{m.padding.top + 3, 7, m.padding.bottom + 3, 7}),
                          std::move(items), false)
                     .accessibilityIdentifier("copyMenu");
    return ui::HStack(ui::VerticalAlignment::center, 0.0,
                      {main, View(ui::Rectangle().fill(ui::Color::srgb(0, 0, 0, 0.15))).frame(0.5, 14.0), arrow})
        .fixedSize()
        .background(ui::RoundedRectangle(m.cornerRadius).fill(ui::Color::controlBackground()))
        .overlay(ui::RoundedRectangle(m.cornerRadius).strokeBorder(ui::Color::srgb(0, 0, 0, 0.15), 0.5));
}

View ShareSheet::done(const Handle& s, const ShareRecord& record) const {
    const ShareSheet self = *this;
    // Only a copy of everything changes the heading. After "link" or "password" it reads "已分享",
    // while the button still says "已复制".
    std::string title = s->copied == std::optional<std::string>("all")
                            ? localized(record.password ? "链接和密码已复制" : "链接已复制")
                            : localized("已分享");
    // Cut in the middle, so a long address keeps both its host and its end in sight.
    std::vector<View> link{ui::Text(record.url).font(Font::system(12, FontWeight::regular, ui::FontDesign::monospaced))
                               .lineLimit(1)
                               .truncationMode(ui::Truncation::middle)
                               .id("url")};
    if (record.password)
        link.push_back(ui::Text(localized("密码：%@", *record.password))
                           .font(Font::system(12, FontWeight::regular, ui::FontDesign::monospaced))
                           .foregroundColor(Palette::secondary)
                           .id("passwordLine"));
    View box = ui::VStack(ui::HorizontalAlignment::leading, 4.0, std::move(link))
                   .textSelection()
                   .padding(ui::EdgeInsets{6, 8, 6, 8})
                   .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                   .background(ui::RoundedRectangle(6).fill(Palette::fill));
    std::vector<View> items{header(title), ui::HStack(ui::VerticalAlignment::center, 8.0, {box, copyButton(s, record)}),
                            ui::Text(status(*s, record)).font(Font::system(12)).foregroundColor(Palette::secondary).id("status"),
                            ui::Divider()};
    auto setConfirm = [s](bool on) {
        State next = *s;
        next.confirmRevoke = on;
        s.set(std::move(next));
    };
    // The question takes the place of the whole button row, so finishing and opening the page are
    // not offered while it is up.
    if (!s->confirmRevoke) {
        auto close = onClose;
        const std::string url = record.url;
        items.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0,
                                   {ui::Button(localized("关闭链接"), [setConfirm] { setConfirm(true); }).accessibilityIdentifier("revoke"),
                                    ui::Spacer(),
                                    ui::Button(localized("在浏览器中打开"),
                                               [url] {
                                                   // Checked at the click, since the record may come
                                                   // from the store and not from a fresh upload. A
                                                   // refusal is logged and the sheet stays as it is.
                                                   if (opensInBrowser(url)) ui::Backend::current().openURL(url);
                                                   else debugLog("share: not opening a page that is not a web address");
                                               })
                                        .accessibilityIdentifier("browser"),
                                    ui::buttonStyle(ui::Button(localized("完成"), [close] { if (close) close(); }),
                                                    ui::ButtonStyles::borderedProminent())
                                        .defaultAction()
                                        .accessibilityIdentifier("finish")}));
    } else {
        items.push_back(ui::VStack(ui::HorizontalAlignment::leading, 6.0,
                                   {ui::Text(localized("关闭后链接立即失效")).font(Font::system(13, FontWeight::semibold)),
                                    ui::Text(localized("已经打开过的人可能留有副本。")).font(Font::system(12)).foregroundColor(Palette::tertiary),
                                    ui::HStack(ui::VerticalAlignment::center, 8.0,
                                               {ui::Spacer(),
                                                ui::Button(localized("暂不关闭"), [setConfirm] { setConfirm(false); }).accessibilityIdentifier("keep"),
                                                ui::Button(localized("关闭链接"), ui::ButtonRole::destructive,
                                                           [self, s, record] { self.revoke(s, record); })
                                                    .accessibilityIdentifier("confirmRevoke")})})
                            .id("confirm"));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 14.0, std::move(items));
}

// Without an answer the state is left alone and the status shows no count. A state other than
// "live", such as "expired", means the page is gone.
void ShareSheet::loadViews(const Handle& s, const ShareRecord& record) const {
    runtime::spawn([self = *this, s, record]() -> runtime::Task<void> {
        auto stats = co_await self.client->stats(record.id);
        if (!stats) co_return;
        State next = *s;
        if (stats->state == "live") {
            next.views = stats->views;
        } else {
            // The record goes first, so the next opening does not find it. Only the step is
            // replaced; the chosen settings stay.
            self.client->store().remove(self.session.id);
            next.step = Step{Step::Kind::settings};
        }
        s.set(std::move(next));
    });
}

// Success ends the sheet through onClose and leaves the state untouched. Failure shows a fixed
// text, whatever the cause.
void ShareSheet::revoke(const Handle& s, const ShareRecord& record) const {
    runtime::spawn([self = *this, s, record]() -> runtime::Task<void> {
        const bool closed = co_await self.client->revoke(record, self.session.id);
        if (closed) {
            if (self.onClose) self.onClose();
            co_return;
        }
        State next = *s;
        next.step = Step::failed(localized("没能关闭链接，请检查网络后再试。"));
        s.set(std::move(next));
    });
}

}  // namespace ondrel
