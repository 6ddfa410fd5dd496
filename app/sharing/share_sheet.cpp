/*
 * Runs the dialog that shares one meeting, from its settings through the upload to a link on the
 * clipboard. body draws the view for the current step; appear goes straight to done when an
 * unexpired share is already stored, and go moves to working and then to done or failed. The steps
 * share one State behind a Handle: a change copies the State, edits the copy and sets it back, and
 * asynchronous work copies it afresh after waiting so that it does not overwrite newer choices.
 */
#include "app/sharing/share_sheet.h"

#include <algorithm>

#include "app/live/palette.h"
#include "app/relay/relay_client.h"
#include "app/sharing/share_password.h"
#include "app/sharing/share_store.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;
using Kind = ShareSheet::Step::Kind;

namespace {

Font monospaced(double size) { return Font::system(size, FontWeight::regular, ui::FontDesign::monospaced); }

View buttonRow(std::vector<View> buttons) {
    // The spacer comes first and takes the free width, which pushes the buttons to the right.
    buttons.insert(buttons.begin(), ui::Spacer());
    return ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(buttons));
}

}  // namespace

// ---- Texts ----

std::string ShareSheet::clipboardText(const ShareRecord& record, const std::string& title, Date now) {
    const auto left = record.daysLeft(now);
    // No value means the share does not expire. One day has a text of its own, so a language with
    // a singular form can use it.
    const std::string validity = !left ? localized("永不过期") : *left == 1 ? localized("1 天内有效") : localized("%lld 天内有效", *left);
    // With a password the last line holds it with the validity in brackets; without one it is the
    // validity alone.
    const std::string third = record.password ? localized("密码：%@（%@）", *record.password, validity) : validity;
    return localized("「%@」会议记录", title) + "\n" + record.url + "\n" + third;
}

// Codes are matched exactly, and one that is not listed gets the general server text at the end.
// The host appears in the network message alone.
std::string ShareSheet::message(const std::string& code, const std::string& host) {
    if (code == "unauthorized") return localized("请先登录 Ondrel");
    if (code == "rate_limited" || code == "too_many_shares") return localized("分享得太频繁了，请稍后再试。");
    if (code == "too_large") return localized("这场会议太长，可以只分享纪要。");
    if (code == "bad_document") return localized("这场会议没有可分享的内容。");
    if (code == "bad_password") return blankPasswordMessage();
    if (code == "network") return localized("连不上 %@，请检查网络。", host);
    return localized("服务器出了问题，请稍后再试。");
}

std::string ShareSheet::daysLabel(std::int64_t days) {
    if (days == 0) return localized("永不过期");
    if (days == 1) return localized("1 天");
    if (days == 30) return localized("30 天");
    // Meant for 7, but it also labels a value not listed above, so a new choice in options needs
    // its own line here.
    return localized("7 天");
}

// For a password, 7 days and names on, this reads "有密码 · 7 天有效 · 显示名字".
std::string ShareSheet::summary(const State& s) {
    const std::string validity =
        s.days == 0 ? localized("永不过期") : s.days == 1 ? localized("1 天有效") : localized("%lld 天有效", s.days);
    return localized(s.usePassword ? "有密码" : "无密码") + " · " + validity + " · " +
           localized(s.names ? "显示名字" : "不显示名字");
}

// Trims spaces and tabs at both ends and keeps those inside: " ab c " gives "ab c".
std::string ShareSheet::sentPassword(const std::string& typed) {
    const auto first = typed.find_first_not_of(" \t");
    // Blanks alone end here, which keeps npos out of the length computed below.
    if (first == std::string::npos) return {};
    return typed.substr(first, typed.find_last_not_of(" \t") - first + 1);
}

// Length is counted in graphemes, so an emoji or an accented letter made of several code points
// counts as one. With protection off the password is not looked at.
bool ShareSheet::canShare(const State& s) {
    // Counted as typed, blanks included; blanks alone are no password.
    return !s.usePassword || (platform::text::graphemeCount(s.password) >= 6 && !SharePassword::isBlank(s.password));
}

std::string ShareSheet::blankPasswordMessage() { return localized("密码不能只有空格。"); }

// The host is shown to the user in the intro and the network message, so a base URL without one
// falls back to the public domain.
std::string ShareSheet::hostOf(const RelayClient& relay) {
    const std::string& host = relay.baseURL().host();
    return host.empty() ? publicWebDomain : host;
}

bool ShareSheet::opensInBrowser(const std::string& url) {
    auto parsed = platform::net::Url::parse(url);
    if (!parsed) return false;
    std::string scheme = parsed->scheme();
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme == "https") return !parsed->host().empty();
    if (scheme != "http") return false;
    std::string host = parsed->host();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

// Has to agree with the test in ShareProjection::doc; if this one were looser, the sheet would
// offer notes that the document then leaves out.
bool ShareSheet::hasNotes() const {
    return session.notes && (!session.notes->summary.empty() || !session.notes->topics.empty());
}

// doc skips lines without source text, so a session made of such lines has no transcript to share.
bool ShareSheet::hasLines() const {
    return std::any_of(session.lines.begin(), session.lines.end(), [](const TranscriptLine& l) { return !l.src.empty(); });
}

// ---- Frame and steps ----

View ShareSheet::header(const std::string& title) const {
    return ui::VStack(ui::HorizontalAlignment::leading, 4.0,
                      {ui::Text(title).font(Font::system(15, FontWeight::semibold)).id("title"),
                       ui::Text(session.displayTitle()).font(Font::system(12)).foregroundColor(Palette::secondary).lineLimit(1).id("subtitle")});
}

View ShareSheet::body() const {
    Handle s = ui::useState(State{});
    // A flag marks the proposal as made, not an empty password: a user who clears the field must
    // not find a new password there on the next render.
    if (!s->proposed) {
        // The opening's one proposed password, made on the first render only.
        State first = *s;
        first.password = SharePassword::make();
        first.proposed = true;
        s.setQuietly(std::move(first));
    }
    // The callback can run after this call has returned, so it holds a copy of the sheet instead
    // of this.
    const ShareSheet self = *this;
    View content;
    switch (s->step.kind) {
        case Kind::settings: content = settings(s); break;
        case Kind::working: content = working(); break;
        // The record is dereferenced without a test, so a done step has to carry one; Step::done
        // takes it as its argument.
        case Kind::done: content = done(s, *s->step.record); break;
        case Kind::failed: content = failed(s); break;
    }
    return content.padding(24).frame(420.0, std::nullopt, ui::Alignment::topLeading()).onAppear([self, s] { self.appear(s); });
}

void ShareSheet::appear(const Handle& s) const {
    State next = *s;
    // Without lines the scope picker is not shown, so the scope has to be settled here.
    if (!hasLines()) next.scope = ShareScope::notes;
    s.set(std::move(next));
    // The password comes from the secret store, which may keep it waiting: the sheet shows its settings until then.
    runtime::spawn([self = *this, s]() -> runtime::Task<void> {
        auto stored = co_await self.client->store().read(self.session.id);
        const Date now = runtime::RunLoop::main().date();
        // An expiry equal to now already counts as over, and a record without an expiry stays
        // valid. In the other cases the sheet remains on its settings.
        if (!stored || (stored->expiresAt && *stored->expiresAt <= now)) co_return;
        if (s->step.kind != Kind::settings) co_return;  // already sharing
        // Copied after the wait, so settings changed in the meantime are kept.
        State shown = *s;
        shown.step = Step::done(*stored);
        s.set(std::move(shown));
        self.loadViews(s, *stored);
    });
    // A task of its own, so the account refresh and the read from the store do not wait for each
    // other.
    runtime::spawn([relay = client->relay()]() -> runtime::Task<void> { co_await relay->refreshAccount(); });
}

View ShareSheet::settings(const Handle& s) const {
    std::vector<View> items{header(localized("分享这场会议"))};
    // With one part alone there is nothing to choose, and the picker is left out.
    if (hasNotes() && hasLines()) {
        ui::Binding<std::string> scope{[s] { return std::string(rawValue(s->scope)); },
                                       [s](std::string v) {
                                           State next = *s;
                                           // The picker hands back the strings that rawValue
                                           // gives; an unknown one would select the full scope.
                                           next.scope = shareScopeNamed(v).value_or(ShareScope::full);
                                           s.set(std::move(next));
                                       }};
        items.push_back(ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                                   {ui::Text(localized("分享内容")).font(Font::system(12, FontWeight::semibold)).foregroundColor(Palette::secondary),
                                    ui::Picker("", scope, {{"full", localized("纪要和对话")}, {"notes", localized("只分享纪要")}},
                                               ui::PickerStyle::radioGroup)})
                            .id("scope"));
    }
    // Folded, the options appear as one summary line, and the button swaps in the full controls.
    if (!s->showOptions) {
        items.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0,
                                   {ui::Text(summary(*s)).font(Font::system(13)).foregroundColor(Palette::secondary).lineLimit(1).id("summary"),
                                    ui::Spacer(),
                                    ui::Button(localized("更改"), [s] {
                                        State next = *s;
                                        next.showOptions = true;
                                        s.set(std::move(next));
                                    }).controlSize(ui::ControlSize::small)}));
    } else {
        items.push_back(options(s));
    }
    const std::string host = hostOf(relay);
    items.push_back(ui::Text(s->usePassword ? localized("内容会上传到 %@，拿到链接和密码的人都能看。", host)
                                            : localized("内容会上传到 %@，拿到链接的人都能看。", host))
                        .font(Font::system(12))
                        .foregroundColor(Palette::tertiary)
                        .fixedSize(false, true)
                        .id("intro"));
    const ShareSheet self = *this;
    // Copied so that the button can call it without holding this. It may be unset, hence the test
    // before the call.
    auto close = onClose;
    // The share button is disabled while canShare refuses the state, and go relies on that: it
    // does not test the password again.
    items.push_back(buttonRow({ui::Button(localized("取消"), ui::ButtonRole::cancel, [close] { if (close) close(); })
                                   .keyboardShortcut(ui::Key::escape),
                               ui::buttonStyle(ui::Button(localized("生成并复制"), [self, s] { self.go(s); }),
                                               ui::ButtonStyles::borderedProminent())
                                   .defaultAction()
                                   .disabled(!canShare(*s))
                                   .accessibilityIdentifier("share")}));
    return ui::VStack(ui::HorizontalAlignment::leading, 16.0, std::move(items));
}

View ShareSheet::options(const Handle& s) const {
    // Builds a two-way binding from a pointer to a bool member of State, so both toggles share one
    // getter and setter. The setter copies the whole State, which leaves the other settings as
    // they are.
    auto field = [s](auto member) {
        return ui::Binding<bool>{[s, member] { return (*s).*member; },
                                 [s, member](bool v) {
                                     State next = *s;
                                     next.*member = v;
                                     s.set(std::move(next));
                                 }};
    };
    auto row = [](const std::string& title, View control) {
        return ui::HStack(ui::VerticalAlignment::center, 8.0, {ui::Text(title).font(Font::system(13)), ui::Spacer(), control});
    };
    std::vector<View> rows{row(localized("用密码保护"), ui::Toggle(field(&State::usePassword), {}).controlSize(ui::ControlSize::small).id("usePassword"))};
    if (s->usePassword) {
        // The text is stored as typed; trimming waits until go, so blanks do not vanish under the
        // cursor.
        ui::Binding<std::string> password{[s] { return s->password; },
                                          [s](std::string v) {
                                              State next = *s;
                                              next.password = std::move(v);
                                              s.set(std::move(next));
                                          }};
        rows.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0,
                                  {ui::TextField("", password).font(monospaced(13)).id("password"),
                                   ui::Button(localized("换一个"), [s] {
                                       State next = *s;
                                       next.password = SharePassword::make();
                                       s.set(std::move(next));
                                   }).controlSize(ui::ControlSize::small)}));
        // An empty field gets no message, though the share button is disabled then too; the
        // message is for a field that looks filled but holds blanks.
        if (!s->password.empty() && SharePassword::isBlank(s->password))
            rows.push_back(ui::Text(blankPasswordMessage()).font(Font::system(12)).foregroundColor(Palette::error).id("passwordProblem"));
    }
    ui::Binding<std::string> days{[s] { return std::to_string(s->days); },
                                  [s](std::string v) {
                                      State next = *s;
                                      // std::stoll throws on text that is not a number, so the
                                      // picker's values have to stay numeric.
                                      next.days = std::stoll(v);
                                      s.set(std::move(next));
                                  }};
    std::vector<std::pair<std::string, std::string>> choices;
    // 0 stands for no expiry and comes last in the list.
    for (std::int64_t d : {1, 7, 30, 0}) choices.emplace_back(std::to_string(d), daysLabel(d));
    rows.push_back(row(localized("有效期"), ui::Picker("", days, choices).fixedSize().id("days")));
    rows.push_back(row(localized("显示说话人名字"), ui::Toggle(field(&State::names), {}).controlSize(ui::ControlSize::small).id("names")));
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0, std::move(rows)).id("options");
}

// There is no button here, so a second upload cannot be started from this view while one is
// running.
View ShareSheet::working() const {
    return ui::VStack(ui::HorizontalAlignment::leading, 16.0,
                      {header(localized("分享这场会议")),
                       ui::HStack(ui::VerticalAlignment::center, 10.0,
                                  {ui::ProgressView().controlSize(ui::ControlSize::small),
                                   ui::Text(localized("正在上传…")).font(Font::system(13)).foregroundColor(Palette::secondary)})
                           .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = 80})});
}

// Retry calls go with the settings still held in the State. They passed canShare before the first
// try, and this view has no field that could change them.
View ShareSheet::failed(const Handle& s) const {
    const ShareSheet self = *this;
    auto close = onClose;
    return ui::VStack(ui::HorizontalAlignment::leading, 14.0,
                      {header(localized("没有分享出去")),
                       ui::Text(s->step.message).font(Font::system(13)).foregroundColor(Palette::ink).fixedSize(false, true).id("message"),
                       buttonRow({ui::Button(localized("关闭"), ui::ButtonRole::cancel, [close] { if (close) close(); })
                                      .keyboardShortcut(ui::Key::escape),
                                  ui::buttonStyle(ui::Button(localized("重试"), [self, s] { self.go(s); }), ui::ButtonStyles::borderedProminent())
                                      .defaultAction()})});
}

// ---- Sharing ----

void ShareSheet::go(const Handle& s) const {
    State next = *s;
    next.step = Step{Kind::working};
    // Set before the task starts: the settings and their button disappear at once, and a store
    // read still pending in appear sees the step and leaves the sheet alone.
    s.set(next);
    // The options are fixed at this point, so a later change to the State does not reach the
    // running upload.
    ShareClient::Options options{next.scope, next.days, next.names, std::nullopt};
    // A proposed password stays in the State even with protection off, so it is passed on just
    // when the toggle is on.
    if (next.usePassword) options.password = sentPassword(next.password);
    // The task can outlive this call, so it captures copies of the sheet, the handle and the
    // options.
    runtime::spawn([self = *this, s, options]() -> runtime::Task<void> {
        ShareClient::Outcome outcome = co_await self.client->share(self.session, options);
        State after = *s;
        if (auto* failure = std::get_if<ShareClient::Failed>(&outcome)) {
            after.step = Step::failed(message(failure->code, hostOf(self.relay)));
        } else {
            // What is not Failed is taken to be a record; a third kind of outcome would make
            // std::get throw.
            const ShareRecord& record = std::get<ShareRecord>(outcome);
            ui::Pasteboard::clear();
            ui::Pasteboard::setString(clipboardText(record, self.session.displayTitle(), runtime::RunLoop::main().date()));
            after.copied = "all";
            after.step = Step::done(record);
            // A new share starts at 0 views, while appear calls loadViews for a stored one.
            after.views = 0;
        }
        // One set publishes the step together with the copied mark and the view count, so no
        // render sees them half changed.
        s.set(std::move(after));
    });
}

}  // namespace ondrel
