#include "app/sharing/share_sheet.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/relay/relay_client.h"
#include "app/settings/debug_log.h"
#include "platform/net/http_client.h"
#include "platform/storage/files.h"
#include "platform/text/localization.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"
// Last: they bring in Xlib.
#include "testing/support/on_screen.h"
#include <gdk/gdkx.h>

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono;
using testing::RelayReply;
using ui::Query;
using State = ShareSheet::State;

// Builds the session that the tests share. With `lines` false the transcript line stays but its
// first text is empty, and the sheet then treats the record as having no conversation to offer.
Session record(bool lines = true, bool notes = true) {
    Session s;
    s.id = "rec-1";
    s.title = "Weekly";
    s.renamed = true;
    s.startedAt = Date(sys_days(2026y / 3 / 1) + 9h);
    s.endedAt = s.startedAt + 30min;
    s.lines = {TranscriptLine{"l1", 1, "them", lines ? "ship it" : "", "发布", "en", "zh-Hans", std::nullopt, std::nullopt}};
    if (notes) {
        MeetingNotes n;
        n.summary = "release next week";
        s.notes = n;
    }
    return s;
}

// These functions are static and take the date as an argument, so no loop, host or relay is
// needed.
TEST(ShareSheetTexts, ClipboardMessagesLabelsAndSummary) {
    const Date now = Date(sys_days(2026y / 3 / 1));
    const ShareRecord withPassword{"s", "https://x.test/p/1", now + hours(24 * 3), "full", "sun-42-moon", now};
    EXPECT_EQ(ShareSheet::clipboardText(withPassword, "Weekly", now), "「Weekly」会议记录\nhttps://x.test/p/1\n密码：sun-42-moon（3 天内有效）");
    // With neither password nor expiry, the validity stands on a line of its own and without
    // brackets.
    const ShareRecord forever{"s", "https://x.test/p/2", std::nullopt, "notes", std::nullopt, now};
    EXPECT_EQ(ShareSheet::clipboardText(forever, "T", now), "「T」会议记录\nhttps://x.test/p/2\n永不过期");
    // 20 hours are less than a day but read as "1 天内有效": a part of a day counts as a whole one.
    const ShareRecord oneDay{"s", "u", now + hours(20), "notes", std::nullopt, now};
    EXPECT_EQ(ShareSheet::clipboardText(oneDay, "T", now), "「T」会议记录\nu\n1 天内有效");

    // Codes are matched with their case: "Unauthorized" and the empty code both get the general
    // server text. Of the codes listed, only "network" puts the host into its message.
    const std::pair<std::string, std::string> messages[] = {
        {"unauthorized", "请先登录 Ondrel"},          {"rate_limited", "分享得太频繁了，请稍后再试。"},
        {"too_many_shares", "分享得太频繁了，请稍后再试。"}, {"too_large", "这场会议太长，可以只分享纪要。"},
        {"bad_document", "这场会议没有可分享的内容。"},     {"network", "连不上 relay.test，请检查网络。"},
        {"bad_password", "密码不能只有空格。"},
        {"server_error", "服务器出了问题，请稍后再试。"},   {"Unauthorized", "服务器出了问题，请稍后再试。"},
        {"", "服务器出了问题，请稍后再试。"},
    };
    for (const auto& [code, text] : messages) EXPECT_EQ(ShareSheet::message(code, "relay.test"), text) << code;

    // 0 stands for no expiry. 5 is not one of the lengths with a label of its own and reads as the
    // default, 7 days.
    for (auto [days, label] : {std::pair<std::int64_t, const char*>{0, "永不过期"}, {1, "1 天"}, {30, "30 天"}, {7, "7 天"}, {5, "7 天"}})
        EXPECT_EQ(ShareSheet::daysLabel(days), label);

    // A fresh State has an empty password but usePassword on, and the summary still says "有密码": it
    // goes by the switch, not by the text.
    State s;
    EXPECT_EQ(ShareSheet::summary(s), "有密码 · 7 天有效 · 不显示名字");
    s.days = 0;
    s.names = true;
    EXPECT_EQ(ShareSheet::summary(s), "有密码 · 永不过期 · 显示名字");
    s.days = 1;
    s.usePassword = false;
    EXPECT_EQ(ShareSheet::summary(s), "无密码 · 1 天有效 · 显示名字");
}

TEST(ShareSheetTexts, APasswordNeedsSixCharactersAsTyped) {
    // Length is counted in characters as a reader sees them. Five of these make ten code points
    // and are still too short; six are enough.
    const std::string e = "e\xCC\x81";  // one character of two code points
    // Blanks count towards the six as long as something else is there: " abcd" has five characters
    // and is refused, " \tabcd" has six and passes. Six plain spaces are long enough but are
    // refused as blanks alone.
    const std::pair<std::string, bool> cases[] = {
        {"", false},        {"abcde", false},          {"abcdef", true},  {"     ", false}, {"      ", false},
        {" \t \t  ", false}, {"\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80\xE3\x80\x80", false},
        {"     a", true},
        {" abcd", false},   {" \tabcd", true},         {"  abcdef  ", true}, {"ab cd e", true}, {e + e + e + e + e, false},
        {e + e + e + e + e + e, true}, {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE4\xBD\xA0\xE5\xA5\xBD", true},
    };
    for (const auto& [typed, enabled] : cases) {
        State s;
        s.password = typed;
        EXPECT_EQ(ShareSheet::canShare(s), enabled) << "[" << typed << "]";
        // With the password switched off, the text still in the field no longer matters, even one
        // that was just refused.
        s.usePassword = false;
        EXPECT_TRUE(ShareSheet::canShare(s));
    }
    // Only the ends are trimmed; the space inside "a b" is part of the password.
    EXPECT_EQ(ShareSheet::sentPassword(" \tsun-42-moon \t"), "sun-42-moon");
    EXPECT_EQ(ShareSheet::sentPassword("a b"), "a b");
}

TEST(ShareSheetTexts, OnlyWebPagesOpenInTheBrowser) {
    const std::pair<const char*, bool> cases[] = {
        {"https://ondrel.app/s/abc", true},  {"HTTPS://ondrel.app/s/abc", true}, {"http://127.0.0.1:8080/s/1", true},
        {"http://localhost:3000/s/1", true}, {"http://[::1]:80/s", true},       {"http://example.com/s/1", false},
        {"javascript:alert(1)", false},      {"file:///etc/passwd", false},     {"ondrel://signin", false},
        {"not a url", false},                {"", false},                       {"https://", false},
    };
    for (const auto& [url, opens] : cases) EXPECT_EQ(ShareSheet::opensInBrowser(url), opens) << url;
}

// Gives each test its own folders, relay, store and headless backend, with the device already
// signed in. Tests on the X server use the same relay and client but open their sheets through
// OnScreen and leave `host` empty.
class ShareSheetTest : public ::testing::Test {
protected:
    // On the real date, as the stand-in dates the pages it publishes.
    ondrel::testing::ScopedMainLoop mainLoop{floor<microseconds>(system_clock::now())};
    platform::runtime::RunLoop& loop() { return mainLoop.loop(); }
    // The log and the sign-in data are pointed into the temporary folder before any sheet is
    // built, so a test neither reads nor writes the user's own. The backend that was installed
    // before is kept for TearDown.
    void SetUp() override {
        setDebugLogPathOverride((dirs.root() / "debug.log").string());
        previousUI = ui::Backend::install(backend);
        relayClient->folderOverride = dirs.root() / "auth";
        relayClient->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    }
    // The order matters. The host goes first, so no further render starts new work; then the
    // requests already under way are waited for; only then are the backend and the log path put
    // back, as those requests may still use them while they finish.
    void TearDown() override {
        host.reset();
        // Waits for the account request of each sheet counted in accountAsks. The result is not
        // checked, so a missing request costs two seconds but fails nothing. A test that opened no
        // sheet passes at once, since zero requests are enough.
        ondrel::testing::runUntil([&] { return relay.requests("/api/desktop/account").size() >= accountAsks; }, 2s);
        // A request still open (the done step's view count) would leave its task suspended past this test.
        EXPECT_TRUE(ondrel::testing::runUntil([] { return platform::net::HttpClient::shared().openRequests() == 0; }));
        ui::Backend::install(previousUI);
        setDebugLogPathOverride(std::nullopt);
    }
    // The session is kept in `shown` because the host calls the content function again after this
    // call has returned. Tests that open a second sheet reset `host` first, so the old sheet is
    // gone before the new one is built.
    ui::Host& show(Session s = record()) {
        shown = std::move(s);
        host = std::make_unique<ui::Host>([this] { return ui::View(ShareSheet{shown, client, [this] { ++closes; }, *relayClient}); },
                                          ui::Size{420, 600});
        host->render();
        // Has to go up with every sheet opened on the fixture's relay, also by tests that do not
        // come through here; otherwise TearDown stops waiting too early.
        ++accountAsks;
        return *host;
    }
    // Renders until the element is there (network answers arrive on the main loop).
    ui::Element waitFor(const Query& q) {
        // Each round renders before it looks, because an answer changes the state but the element
        // appears only with the next render. If the time runs out, this expectation fails before
        // the lookup below is tried.
        EXPECT_TRUE(ondrel::testing::runUntil([&] {
            host->render();
            return host->find(q).has_value();
        }));
        return host->get(q);
    }
    std::string title() { return host->get(Query::id("title")).text(); }
    // Reads the store directly, not through the sheet, so a test can tell what was saved from what
    // is shown. A record past its expiry is returned as well.
    std::optional<ShareRecord> kept(const std::string& id) { return *testing::runTask(client->store().read(id)); }
    std::string log() const { return platform::storage::readFile(dirs.root() / "debug.log").value_or(""); }

    testing::ScopedTempDirs dirs;
    testing::RelayStandIn relay;
    std::shared_ptr<RelayClient> relayClient = RelayClient::make(*platform::net::Url::parse(relay.url()));
    std::shared_ptr<platform::system::SimulatedKeychain> keychain = std::make_shared<platform::system::SimulatedKeychain>();
    std::shared_ptr<ShareClient> client = std::make_shared<ShareClient>(relayClient, ShareStore(dirs.dataHome() / "Ondrel", keychain));
    std::shared_ptr<ui::HeadlessBackend> backend = std::make_shared<ui::HeadlessBackend>();
    std::shared_ptr<ui::Backend> previousUI;
    Session shown;
    std::unique_ptr<ui::Host> host;
    int closes = 0;
    size_t accountAsks = 0;
};

// Follows one share from the settings to the close button. The stored record serves as the
// reference: address, password line and pasteboard are all compared with it.
TEST_F(ShareSheetTest, SettingsThenSharingCopiesTheTextAndShowsTheDoneStep) {
    auto& h = show();
    EXPECT_EQ(title(), "分享这场会议");
    EXPECT_EQ(h.get(Query::id("subtitle")).text(), "Weekly");
    EXPECT_TRUE(h.find(Query::id("scope"))) << "notes and lines: the scope chooser";
    EXPECT_EQ(h.get(Query::id("summary")).text(), "有密码 · 7 天有效 · 不显示名字");
    EXPECT_EQ(h.get(Query::id("intro")).text(), "内容会上传到 127.0.0.1，拿到链接和密码的人都能看。");
    h.get(Query::text("更改")).tap();
    EXPECT_FALSE(h.find(Query::id("summary")));
    // Looked up anew on each call, so it reads the field as last rendered and not an element from
    // before the change.
    auto passwordField = [&] { return h.get(Query::id("password")).get(Query::role("textField")); };
    const std::string first = passwordField().value();
    h.get(Query::text("换一个")).tap();
    const std::string generated = passwordField().value();
    EXPECT_NE(generated, first);
    // The tap puts the cursor in the field without selecting its text, so the two blanks land
    // after the proposed password. They are what the check on the stored password relies on
    // further down.
    passwordField().tap();
    passwordField().type("  ");
    EXPECT_EQ(passwordField().value(), generated + "  ");
    EXPECT_TRUE(h.get(Query::id("share")).isEnabled());
    // A password typed with blanks around it is sent without them; the field keeps what was typed.
    h.get(Query::id("usePassword")).get(Query::role("toggle")).tap();
    EXPECT_EQ(h.get(Query::id("intro")).text(), "内容会上传到 127.0.0.1，拿到链接的人都能看。");
    h.get(Query::id("usePassword")).get(Query::role("toggle")).tap();
    h.get(Query::text("生成并复制")).tap();
    // The working step shows right after the tap, before the loop has had a chance to bring the
    // answer.
    EXPECT_TRUE(h.find(Query::text("正在上传…")));
    auto url = waitFor(Query::id("url"));
    // Read once the address shows: by then the upload is over and the record has been saved.
    const auto stored = kept("rec-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(url.text(), stored->url);
    EXPECT_EQ(title(), "链接和密码已复制");
    EXPECT_EQ(ui::Pasteboard::string(), ShareSheet::clipboardText(*stored, "Weekly", loop().date()));
    EXPECT_EQ(host->get(Query::id("status")).text(), "7 天后失效 · 还没有人打开");
    EXPECT_EQ(host->get(Query::id("copy")).text(), "已复制");
    EXPECT_EQ(*stored->password, generated) << "sent without the blanks typed after it";
    EXPECT_EQ(host->get(Query::id("passwordLine")).text(), "密码：" + generated);

    // Copying one part.
    host->get(Query::id("copyMenu")).tap();
    // Choosing a part replaces the pasteboard text and also takes the heading back to "已分享",
    // though the button goes on saying "已复制".
    ASSERT_TRUE(host->chooseMenuItem("只复制链接"));
    host->render();
    EXPECT_EQ(ui::Pasteboard::string(), stored->url);
    EXPECT_EQ(title(), "已分享");
    EXPECT_EQ(host->get(Query::id("copy")).text(), "已复制");
    host->get(Query::id("copyMenu")).tap();
    ASSERT_TRUE(host->chooseMenuItem("只复制密码"));
    EXPECT_EQ(ui::Pasteboard::string(), *stored->password);

    // Opening the page: a web address opens, nothing else does.
    host->get(Query::id("browser")).tap();
    // The headless backend notes the addresses it is asked to open, so no browser starts and the
    // test can compare the list.
    EXPECT_EQ(backend->openedURLs, std::vector<std::string>{stored->url});
    host->get(Query::text("完成")).tap();
    EXPECT_EQ(closes, 1);
}

// Checks the marks as drawn as well as the selection trait, then checks in the upload that the
// choice reached the relay.
TEST_F(ShareSheetTest, TheScopeChoicesShowRadioMarksAndTheChosenOneIsShared) {
    auto& h = show();
    // Each choice: a round mark before its title, filled with a white dot for the one chosen.
    auto marks = [&] {
        // Returns the title of each choice and whether it is selected, and checks the drawing on
        // the way. The first shape is the 14-point disc; the second is the 6-point dot of the
        // chosen one or the ring of the other.
        std::vector<std::pair<std::string, bool>> shown;
        for (const auto& button : h.get(Query::id("scope")).findAll(Query::role("button"))) {
            auto mark = button.get(Query::id("radioMark"));
            EXPECT_LT(mark.frame().maxX(), button.get(Query::role("text")).frame().x) << button.text();
            EXPECT_EQ(mark.frame().size(), (ui::Size{14, 14}));
            auto shapes = mark.findAll(Query::role("shape"));
            EXPECT_EQ(shapes.size(), 2u);
            for (const auto& shape : shapes) EXPECT_EQ(shape.shape()->kind, ui::ShapeKind::circle);
            const bool chosen = button.hasTrait(ui::Trait::isSelected);
            EXPECT_EQ(shapes[0].fill(), chosen ? ui::Color::accentColor() : ui::Color::whiteColor()) << button.text();
            if (chosen) EXPECT_EQ(shapes[1].frame().size(), (ui::Size{6, 6}));
            else EXPECT_TRUE(shapes[1].strokeColor()) << "an empty ring";
            shown.emplace_back(button.text(), chosen);
        }
        return shown;
    };
    using Shown = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(marks(), (Shown{{"纪要和对话", true}, {"只分享纪要", false}}));
    h.get(Query::id("scope")).get(Query::text("只分享纪要")).tap();
    // Exactly one choice is selected before and after the tap, so choosing the second has cleared
    // the first.
    EXPECT_EQ(marks(), (Shown{{"纪要和对话", false}, {"只分享纪要", true}}));
    h.get(Query::text("生成并复制")).tap();
    waitFor(Query::id("url"));
    ASSERT_FALSE(relay.shares().empty());
    // An empty "lines" array in the uploaded body shows that the conversation was left out before
    // sending, not merely hidden on the page.
    EXPECT_NE(relay.shares().back().body.find(R"("lines":[])"), std::string::npos) << "notes only";
}

TEST_F(ShareSheetTest, EveryWayOutCallsCloseAndReturnDoesNothingWhileSharingIsOff) {
    // Each step's way out: its button, or Escape where the button is bound to it.
    struct Case {
        // `reach` brings a fresh sheet to the step, and `leave` is the one action expected to call
        // close exactly once.
        std::string what;
        std::function<void(ui::Host&)> reach;  // from the settings step
        std::function<void(ui::Host&)> leave;
    };
    // The answer is queued before the tap, because the next POST to that path takes it. It carries
    // no reason, which is enough to reach the failed step.
    auto fail = [this](ui::Host& h) {
        relay.enqueue("POST", "/api/desktop/shares", RelayReply::json(500, "{}"));
        h.get(Query::text("生成并复制")).tap();
        waitFor(Query::id("message"));
    };
    auto share = [this](ui::Host& h) {
        h.get(Query::text("生成并复制")).tap();
        waitFor(Query::id("url"));
    };
    // The done step is listed with its button only: Escape is not a way out there. It also comes
    // last, and it is the case that leaves a stored record behind.
    const std::vector<Case> cases{
        {"settings: 取消", [](ui::Host&) {}, [](ui::Host& h) { h.get(Query::text("取消")).tap(); }},
        {"settings: Escape", [](ui::Host&) {}, [](ui::Host& h) { h.pressEscape(); }},
        {"failed: 关闭", fail, [](ui::Host& h) { h.get(Query::text("关闭")).tap(); }},
        {"failed: Escape", fail, [](ui::Host& h) { h.pressEscape(); }},
        {"done: 完成", share, [](ui::Host& h) { h.get(Query::id("finish")).tap(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A sheet that finds a live record opens at the done step, so the store is emptied to make
        // every case begin at the settings.
        client->store().remove("rec-1");
        closes = 0;
        auto& h = show();
        c.reach(h);
        // Checked between the two actions, so a step that closes the sheet on arrival is not taken
        // for a way out that works.
        EXPECT_EQ(closes, 0);
        c.leave(h);
        EXPECT_EQ(closes, 1);
        host.reset();
    }
    // A password too short, or of blanks alone: the default key shares nothing, and the sheet says what is
    // wrong with blanks.
    const std::pair<std::string, bool> refused[] = {{"abc", false}, {"      ", true}};
    for (const auto& [typed, blanks] : refused) {
        SCOPED_TRACE("[" + typed + "]");
        // The "done" case above has left its record, which would keep this sheet from showing its
        // settings.
        client->store().remove("rec-1");
        auto& h = show();
        h.get(Query::text("更改")).tap();
        auto field = h.get(Query::id("password")).get(Query::role("textField"));
        field.tap();
        // Selects the proposed password, so the typed text replaces it instead of being added to
        // it.
        h.editKey("a", ui::KeyModifiers::cmd());
        h.typeText(typed);
        ASSERT_EQ(h.get(Query::id("password")).get(Query::role("textField")).value(), typed);
        EXPECT_FALSE(h.get(Query::id("share")).isEnabled());
        EXPECT_EQ(h.find(Query::text("密码不能只有空格。")).has_value(), blanks);
        // The cases above have already sent uploads, so the count is compared with its value
        // before Return and not with zero.
        const size_t before = relay.requests("/api/desktop/shares").size();
        h.pressReturn();
        // Runs whatever Return may have started, so that an upload begun by mistake would show in
        // the count.
        loop().runUntilIdle();
        h.render();
        EXPECT_EQ(relay.requests("/api/desktop/shares").size(), before);
        EXPECT_TRUE(h.find(Query::text("生成并复制")));
        // After six blanks this makes seven characters that are no longer blanks alone. After
        // "abc" the message was never there, and it must not appear now.
        h.typeText("x");
        EXPECT_FALSE(h.find(Query::text("密码不能只有空格。"))) << "gone once the password is more than blanks";
        host.reset();
    }
}

TEST_F(ShareSheetTest, ARecordWithoutTextSharesItsNotesAndAFailureOffersARetry) {
    relay.enqueue("POST", "/api/desktop/shares", RelayReply::json(429, R"({"reason":"rate_limited"})"));
    auto& h = show(record(false, true));
    // The line's text is empty, so the notes are all there is to share and no choice is offered.
    EXPECT_FALSE(h.find(Query::id("scope")));
    h.get(Query::text("生成并复制")).tap();
    auto message = waitFor(Query::id("message"));
    EXPECT_EQ(message.text(), "分享得太频繁了，请稍后再试。");
    EXPECT_EQ(title(), "没有分享出去");
    host->get(Query::text("重试")).tap();
    waitFor(Query::id("url"));
    ASSERT_FALSE(relay.shares().empty());
    EXPECT_NE(relay.shares().back().body.find(R"("lines":[])"), std::string::npos) << "notes only";
}

// Walks a stored share through its possible ends: kept open, a close that fails, a close that
// works, a page the relay calls expired, and a record past its own date. Each part leaves the
// store as the next one needs it.
TEST_F(ShareSheetTest, AStoredShareOpensDoneWithItsViewsOrGoesBackWhenThePageIsGone) {
    const Date now = loop().date();
    // A page published earlier, still live, opened three times.
    auto published = *testing::runTask(client->share(record(), {ShareScope::full, 0, false, std::nullopt}));
    ASSERT_TRUE(std::holds_alternative<ShareRecord>(published));
    const std::string id = std::get<ShareRecord>(published).id;
    relay.setShareViews(id, 3);
    show();
    waitFor(Query::id("url"));
    EXPECT_EQ(title(), "已分享");
    EXPECT_EQ(host->get(Query::id("copy")).text(), "复制");
    EXPECT_FALSE(host->find(Query::id("copyMenu"))) << "no password: a plain copy button";
    // The count comes with a request of its own after the address is already up, so the status is
    // watched until it changes.
    EXPECT_TRUE(ondrel::testing::runUntil([&] {
        host->render();
        return host->get(Query::id("status")).text() == "永不过期 · 打开过 3 次";
    }));
    // Closing the link: asked first, "暂不关闭" sends nothing.
    host->get(Query::id("revoke")).tap();
    EXPECT_TRUE(host->find(Query::text("关闭后链接立即失效")));
    host->get(Query::id("keep")).tap();
    EXPECT_FALSE(host->find(Query::id("confirm")));
    host->get(Query::id("revoke")).tap();
    relay.enqueue("DELETE", "/api/desktop/shares/" + id, RelayReply::json(500, ""));
    host->get(Query::id("confirmRevoke")).tap();
    EXPECT_EQ(waitFor(Query::id("message")).text(), "没能关闭链接，请检查网络后再试。");
    EXPECT_TRUE(kept("rec-1")) << "a failed close keeps the record";
    host.reset();
    // Closed for good: the sheet goes away.
    show();
    // The failed close kept the record, so this opening shows the done step again.
    waitFor(Query::id("revoke")).tap();
    host->get(Query::id("confirmRevoke")).tap();
    EXPECT_TRUE(ondrel::testing::runUntil([&] { return closes == 1; }));
    EXPECT_FALSE(kept("rec-1"));
    // A page that is no longer live takes the sheet back to its settings and forgets the record.
    host.reset();
    // By its own date this record has 48 hours left, so the sheet accepts it and shows the page.
    // Only the relay's answer can tell that it is over.
    client->store().save(ShareRecord{"sh-gone", "https://ondrel.app/s/gone", now + hours(48), "full", std::nullopt, now}, "rec-1");
    relay.enqueue("GET", "/api/desktop/shares", RelayReply::json(200, R"({"shares":[{"id":"sh-gone","state":"expired","views":9}]})"));
    auto statsAsked = [&] {
        for (const auto& r : relay.requests("/api/desktop/shares"))
            if (r.method == "GET" && r.target.find("sh-gone") != std::string::npos) return true;
        return false;
    };
    show();
    waitFor(Query::id("url"));
    EXPECT_EQ(title(), "已分享");
    // Its views are asked for once the done step shows: back to the settings once the answer is in.
    EXPECT_TRUE(ondrel::testing::runUntil([&] {
        host->render();
        return statsAsked() && host->find(Query::text("生成并复制")).has_value();
    }));
    EXPECT_FALSE(kept("rec-1"));
    // An expired record is ignored and its file kept.
    host.reset();
    // One minute past its expiry, the record is passed over on opening, and the sheet starts at
    // the settings. Unlike the page the relay called expired, this record stays in the store.
    client->store().save(ShareRecord{"sh-old", "https://ondrel.app/s/old", now - minutes(1), "full", std::nullopt, now}, "rec-1");
    show();
    EXPECT_TRUE(kept("rec-1"));
    host->render();
    EXPECT_EQ(title(), "分享这场会议");
}

TEST_F(ShareSheetTest, APageAddressThatIsNotAWebPageIsNotOpened) {
    const Date now = loop().date();
    client->store().save(ShareRecord{"sh-x", "javascript:alert(1)", std::nullopt, "full", std::nullopt, now}, "rec-1");
    show();
    waitFor(Query::id("browser")).tap();
    EXPECT_TRUE(backend->openedURLs.empty());
    EXPECT_NE(log().find("share: not opening a page that is not a web address"), std::string::npos);
}

// A loopback port that takes connections and never answers; closing it resets the ones it holds.
class SilentServer {
public:
    // Binding to port 0 lets the system pick a free one, and getsockname reads back which. Nothing
    // calls accept: the kernel completes connections for a listening socket by itself, so a client
    // can connect and send, then waits. If a step fails, port_ stays 0.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(); }
    // Setting fd_ to -1 makes a second call harmless. The test closes the server by hand and the
    // destructor does so again; without this it could close a number that by then belongs to
    // another file.
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(ShareSheetTest, TheFourStepsAsTheXServerShowsThem) {
    // Working, then failed: a relay that takes the upload and never answers until it goes away.
    SilentServer silent;
    auto silentRelay = RelayClient::make(*platform::net::Url::parse(silent.url()));
    // A sign-in folder and a store of its own keep this client apart from the fixture's, so the
    // second sheet below finds no trace of the first.
    silentRelay->folderOverride = dirs.root() / "auth-silent";
    silentRelay->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    auto silentClient = std::make_shared<ShareClient>(silentRelay, ShareStore(dirs.dataHome() / "Silent", keychain));
    shown = record();
    ondrel::testing::OnScreen screen(loop());
    auto& stalled = screen.open([&] { return ui::View(ShareSheet{shown, silentClient, [] {}, *silentRelay}); }, 420, "share");
    stalled.get(Query::text("生成并复制")).tap();
    ASSERT_TRUE(stalled.find(Query::text("正在上传…")));
    screen.expectShown("share-working");
    // Ends the open upload with a connection error, which the sheet reports as "network" with the
    // host's name. Until here the working step stands still for the picture.
    silent.close();
    ASSERT_TRUE(ondrel::testing::runUntil([&] {
        stalled.render();
        return stalled.find(Query::id("message")).has_value();
    }));
    EXPECT_EQ(stalled.get(Query::id("message")).text(), "连不上 127.0.0.1，请检查网络。");
    screen.expectShown("share-failed");

    // Settings, their options, and the done step from the relay stand-in.
    auto& h = screen.open([this] { return ui::View(ShareSheet{shown, client, [] {}, *relayClient}); }, 420, "share");
    ++accountAsks;
    screen.expectShown("share-settings");
    h.get(Query::text("更改")).tap();
    screen.expectShown("share-options");
    h.get(Query::text("生成并复制")).tap();
    ASSERT_TRUE(ondrel::testing::runUntil([&] {
        h.render();
        return h.find(Query::id("url")).has_value();
    }));
    screen.expectShown("share-done");
}

// The item titled `title` of the menu GTK shows now: the X window it lies in, its centre there, and whether
// the menu highlights it.
struct ShownMenuItem {
    std::uint64_t window = 0;
    ui::Point centre;
    bool selected = false;
};
// Looks through GTK's top-level windows, as a menu sits in a popup window of its own. An empty
// result means that no menu with this title is up, which the tests also use to see that a menu has
// closed.
std::optional<ShownMenuItem> shownMenuItem(const std::string& title) {
    std::optional<ShownMenuItem> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next) {
        GtkWidget* menu = gtk_bin_get_child(GTK_BIN(l->data));
        // GTK may keep a closed menu's window in the list, so only a mapped one counts as shown.
        if (!menu || !GTK_IS_MENU(menu) || !gtk_widget_get_mapped(menu)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* i = items; i && !found; i = i->next) {
            GtkWidget* item = GTK_WIDGET(i->data);
            // Entries without a label, such as separators, have nothing to compare and are
            // skipped.
            GtkWidget* label = GTK_IS_BIN(item) ? gtk_bin_get_child(GTK_BIN(item)) : nullptr;
            if (!label || !GTK_IS_LABEL(label) || title != gtk_label_get_text(GTK_LABEL(label))) continue;
            int x = 0, y = 0;
            // Turns the item's corner into the coordinates of its popup window, where the pointer
            // is then sent. An item at x 4 with a width of 120 has its centre at 4 + 120 / 2.0 =
            // 64.
            gtk_widget_translate_coordinates(item, GTK_WIDGET(l->data), 0, 0, &x, &y);
            found = ShownMenuItem{gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(l->data))),
                                  {x + gtk_widget_get_allocated_width(item) / 2.0, y + gtk_widget_get_allocated_height(item) / 2.0},
                                  gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu)) == item};
        }
        // Both lists belong to the caller, but the widgets in them do not, so only the lists are
        // freed. The loops end by their condition on `found` and not by a return, so these calls
        // are reached on a match too.
        g_list_free(items);
    }
    g_list_free(all);
    return found;
}

// One long pass with real pointer and key events. `closed` counts the calls of onClose over both
// openings: 1 after the cancelled sheet, 2 after the link is closed.
TEST_F(ShareSheetTest, EveryStepIsReachedWithThePointerAndTheKeysInASheetOnTheDesktop) {
    shown = record();
    ondrel::testing::OnScreen screen(loop());
    int closed = 0;
    auto present = [&]() -> ui::Host& {
        ++accountAsks;
        return screen.presentSheet(
            [&] { return ui::View(ShareSheet{shown, client, [&] { ++closed, screen.closeSheet(); }, *relayClient}); }, "share");
    };
    auto click = [&](const Query& q) { screen.click(screen.sheet().get(q)); };
    // Asks for the window before the sheet, because the condition may be tried while no sheet is
    // up.
    auto until = [&](const std::function<bool(ui::Host&)>& done) {
        return screen.waitFor([&] { return screen.sheetWindow() && done(screen.sheet()); });
    };
    auto typed = [&](const std::string& text) {
        // For letters and digits the X key symbol equals the ASCII code, so a cast is enough.
        // Minus and space are written by name.
        for (char c : text) screen.key(c == '-' ? XK_minus : c == ' ' ? XK_space : KeySym(static_cast<unsigned char>(c)));
    };
    // As a user chooses: onto the item until the menu highlights it, then a click.
    auto chooseFromMenu = [&](const std::string& title) {
        std::optional<ShownMenuItem> item;
        // The item is looked up again on every try, as the menu may still be appearing or moving.
        // A failed ASSERT in this lambda leaves the lambda only, not the test.
        ASSERT_TRUE(screen.waitFor([&] {
            if (!(item = shownMenuItem(title))) return false;
            if (!item->selected) screen.desktop().moveTo(item->window, item->centre);
            return item->selected;
        })) << title << ": the menu shows it";
        screen.desktop().click(item->window, item->centre);
        ASSERT_TRUE(screen.waitFor([&] { return !shownMenuItem(title); }));
    };
    auto field = [&] { return screen.sheet().get(Query::id("password")).get(Query::role("textField")).value(); };

    // Escape cancels the settings step.
    present();
    screen.expectShown("share-sheet-settings");
    screen.key(XK_Escape);
    ASSERT_TRUE(screen.waitFor([&] { return closed == 1 && !screen.sheetWindow(); }));

    // A new opening; "更改" brings the options in, and the sheet grows to show them with its buttons.
    present();
    click(Query::text("更改"));
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("options")).has_value(); }));
    screen.expectShown("share-sheet-options");
    // Without a password, then with one again.
    click(Query::id("usePassword"));
    ASSERT_TRUE(until([](ui::Host& h) { return !h.find(Query::id("password")); }));
    EXPECT_EQ(screen.sheet().get(Query::id("intro")).text(), "内容会上传到 127.0.0.1，拿到链接的人都能看。");
    screen.expectShown("share-sheet-no-password");
    click(Query::id("usePassword"));
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("password")).has_value(); }));
    // Notes only, another proposed password, and the validity from the pop-up picker's menu.
    click(Query::text("只分享纪要"));
    // Kept before the click, as the only sign of a new proposal is that the text differs.
    const std::string proposed = field();
    click(Query::text("换一个"));
    ASSERT_TRUE(until([&](ui::Host&) { return field() != proposed; }));
    click(Query::id("days"));
    chooseFromMenu("永不过期");
    ASSERT_TRUE(until([](ui::Host& h) { return h.get(Query::id("days")).find(Query::text("永不过期")).has_value(); }));

    // Blanks alone are refused with a word why; the default key sends nothing.
    click(Query::id("password"));
    // The click must have given the field the focus before any key is sent, or Ctrl+A and the
    // blanks would go elsewhere.
    ASSERT_TRUE(until([](ui::Host& h) { return h.focusedEditing() != nullptr; }));
    screen.key(XK_a, {XK_Control_L});
    typed("      ");
    ASSERT_TRUE(until([&](ui::Host& h) { return field() == "      " && h.find(Query::text("密码不能只有空格。")); }));
    EXPECT_FALSE(screen.sheet().get(Query::id("share")).isEnabled());
    screen.expectShown("share-sheet-blank-password");
    // Sharing is off, so nothing visible changes and there is nothing to wait for here. The check
    // comes a few lines on: keys arrive in order, so once the corrected text shows, this Return
    // has been handled.
    screen.key(XK_Return);
    // A typed password, corrected with Backspace; Return shares it.
    screen.key(XK_a, {XK_Control_L});
    // The last "x" is one too many, so Backspace has something to remove.
    typed("quartz-41-quartzx");
    screen.key(XK_BackSpace);
    ASSERT_TRUE(until([&](ui::Host&) { return field() == "quartz-41-quartz"; })) << "[" << field() << "]";
    EXPECT_TRUE(relay.requests("/api/desktop/shares").empty()) << "Return sent nothing while sharing was off";
    screen.key(XK_Return);
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("url")).has_value(); }));
    auto stored = kept("rec-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->password, std::optional<std::string>("quartz-41-quartz"));
    EXPECT_FALSE(stored->expiresAt) << "never expires";
    EXPECT_EQ(stored->scope, "notes");
    EXPECT_EQ(screen.sheet().get(Query::id("title")).text(), "链接和密码已复制");
    EXPECT_EQ(screen.sheet().get(Query::id("status")).text(), "永不过期 · 还没有人打开");
    EXPECT_EQ(ui::Pasteboard::string(), ShareSheet::clipboardText(*stored, "Weekly", loop().date()));
    screen.expectShown("share-sheet-done");

    // The copy control's menu, then the control itself.
    click(Query::id("copyMenu"));
    chooseFromMenu("只复制链接");
    // copy fills the pasteboard before it changes the state, so when the heading has changed the
    // text can be read at once.
    ASSERT_TRUE(until([](ui::Host& h) { return h.get(Query::id("title")).text() == "已分享"; }));
    EXPECT_EQ(ui::Pasteboard::string(), stored->url);
    click(Query::id("copyMenu"));
    chooseFromMenu("只复制密码");
    // The heading already reads "已分享" and does not change for the password, so the pasteboard
    // itself is watched.
    ASSERT_TRUE(screen.waitFor([&] { return ui::Pasteboard::string() == "quartz-41-quartz"; }));
    click(Query::id("copy"));
    ASSERT_TRUE(until([](ui::Host& h) { return h.get(Query::id("title")).text() == "链接和密码已复制"; }));
    EXPECT_EQ(ui::Pasteboard::string(), ShareSheet::clipboardText(*stored, "Weekly", loop().date()));
    // The link selected with the mouse and copied with the keys.
    const ui::Rect url = screen.sheet().get(Query::id("url")).frame();
    // Starts one point inside the text and ends 20 points beyond it, so the first and the last
    // character are both taken.
    screen.desktop().drag(screen.sheetWindow(), {url.x + 1, url.midY()}, {url.maxX() + 20, url.midY()});
    ASSERT_TRUE(until([&](ui::Host& h) { return h.selectedText() == stored->url; })) << "[" << screen.sheet().selectedText() << "]";
    screen.key(XK_c, {XK_Control_L});
    ASSERT_TRUE(screen.waitFor([&] { return ui::Pasteboard::string() == stored->url; }));

    // "关闭链接" asks first; "暂不关闭" sends nothing, and Escape is no way out of this step.
    click(Query::id("revoke"));
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("confirm")).has_value(); }));
    screen.expectShown("share-sheet-confirm");
    click(Query::id("keep"));
    ASSERT_TRUE(until([](ui::Host& h) { return !h.find(Query::id("confirm")); }));
    // Escape has no effect to wait for. That the next click still finds the sheet, and that
    // `closed` is still 1, shows it did nothing.
    screen.key(XK_Escape);
    click(Query::id("revoke"));
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("confirm")).has_value(); }));
    EXPECT_EQ(closed, 1);
    // A close that fails shows the failed step; its "重试" shares again and the confirmation is still up.
    relay.enqueue("DELETE", "/api/desktop/shares/" + stored->id, RelayReply::json(500, ""));
    click(Query::id("confirmRevoke"));
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("message")).has_value(); }));
    EXPECT_EQ(screen.sheet().get(Query::id("message")).text(), "没能关闭链接，请检查网络后再试。");
    screen.expectShown("share-sheet-failed");
    click(Query::text("重试"));
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("confirm")).has_value(); }));
    // The retry has published a page and saved its record anew, so the earlier copy is replaced.
    stored = kept("rec-1");
    ASSERT_TRUE(stored);
    // Closed for good: the sheet goes away and the record with it.
    click(Query::id("confirmRevoke"));
    ASSERT_TRUE(screen.waitFor([&] { return closed == 2 && !screen.sheetWindow(); }));
    EXPECT_FALSE(kept("rec-1"));
    ASSERT_FALSE(relay.shares().empty());
    EXPECT_EQ(relay.shares().back().state, "revoked");
}

// Goes from the scope choice to the finish button without the pointer. Each stop is reached with
// Tab, and each change is waited for before the next key, since a key goes to whatever has the
// focus then.
TEST_F(ShareSheetTest, EveryStepIsDrivenByTheKeysAloneWithTheFocusShown) {
    shown = record();
    ondrel::testing::OnScreen screen(loop());
    int closed = 0;
    ++accountAsks;
    screen.presentSheet([&] { return ui::View(ShareSheet{shown, client, [&] { ++closed, screen.closeSheet(); }, *relayClient}); },
                        "share");
    auto sheet = [&]() -> ui::Host& { return screen.sheet(); };
    auto until = [&](const std::function<bool(ui::Host&)>& done) {
        return screen.waitFor([&] { return screen.sheetWindow() && done(sheet()); });
    };
    // Tab to the control, and the ring shows there.
    auto tabTo = [&](const Query& q, bool backward = false) {
        ASSERT_TRUE(screen.tabTo(q, backward));
        EXPECT_TRUE(screen.waitFor([&] { return screen.focusRingShown(q); })) << "the focus ring shows on the server";
    };
    auto field = [&] { return sheet().get(Query::id("password")).get(Query::role("textField")).value(); };

    // The scope's choices are one stop, at the chosen one; an arrow chooses the other.
    tabTo(Query::text("纪要和对话"));
    screen.expectShown("share-sheet-keys-scope");
    screen.key(XK_Down);
    ASSERT_TRUE(screen.waitFor([&] { return screen.focusedOn(Query::text("只分享纪要")); }));
    // "更改" by Space, and the options by Tab.
    tabTo(Query::text("更改"));
    screen.key(XK_space);
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("options")).has_value(); }));
    tabTo(Query::id("usePassword"));
    screen.key(XK_space);
    ASSERT_TRUE(until([](ui::Host& h) { return !h.find(Query::id("password")); }));
    EXPECT_EQ(sheet().get(Query::id("intro")).text(), "内容会上传到 127.0.0.1，拿到链接的人都能看。");
    // The switch keeps the focus while the password field goes away, so a second Space turns it on
    // again without another Tab.
    screen.key(XK_space);
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("password")).has_value(); }));
    // Into the field, where the keys edit and Space types.
    tabTo(Query::id("password"));
    screen.expectShown("share-sheet-keys-field");
    screen.key(XK_a, {XK_Control_L});
    // The space falls inside the text, so it survives the trimming and is expected in the stored
    // password.
    for (KeySym k : {XK_q, XK_u, XK_a, XK_r, XK_t, XK_z, XK_space, XK_4, XK_1}) screen.key(k);
    ASSERT_TRUE(until([&](ui::Host&) { return field() == "quartz 41"; })) << "[" << field() << "]";
    // The pop-up picker: Space opens its menu, Escape closes it, an arrow steps from 7 days to 30.
    tabTo(Query::id("days"));
    screen.key(XK_space);
    ASSERT_TRUE(screen.waitFor([] { return shownMenuItem("永不过期").has_value(); })) << "the menu opens";
    screen.key(XK_Escape);
    ASSERT_TRUE(screen.waitFor([] { return !shownMenuItem("永不过期"); }));
    EXPECT_TRUE(screen.sheetWindow()) << "Escape closed the menu, not the sheet";
    // Closing the menu leaves the focus on the picker and the value at 7 days, so one step down
    // gives 30 days.
    screen.key(XK_Down);
    ASSERT_TRUE(until([](ui::Host& h) { return h.get(Query::id("days")).find(Query::text("30 天")).has_value(); }));
    tabTo(Query::id("names"));
    screen.key(XK_space);
    ASSERT_TRUE(until([](ui::Host& h) { return h.get(Query::id("names")).get(Query::role("toggle")).isOn() == true; }));
    // Shift+Tab goes back; Space on "生成并复制" shares.
    tabTo(Query::id("share"));
    tabTo(Query::text("取消"), true);
    tabTo(Query::id("share"));
    screen.key(XK_space);
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("url")).has_value(); }));
    auto stored = kept("rec-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->password, std::optional<std::string>("quartz 41"));
    // The arrow key's choice at the start has lasted through all the changes to the options.
    EXPECT_EQ(stored->scope, "notes");
    ASSERT_FALSE(relay.shares().empty());

    // The done step: "关闭链接" asks; its question has no default, so Return presses the focused "暂不关闭".
    tabTo(Query::id("revoke"));
    screen.key(XK_space);
    ASSERT_TRUE(until([](ui::Host& h) { return h.find(Query::id("confirm")).has_value(); }));
    tabTo(Query::id("keep"));
    screen.expectShown("share-sheet-keys-confirm");
    screen.key(XK_Return);
    ASSERT_TRUE(until([](ui::Host& h) { return !h.find(Query::id("confirm")) && h.find(Query::id("finish")); }));
    EXPECT_EQ(relay.shares().back().state, "live") << "nothing was closed";
    tabTo(Query::id("finish"));
    screen.key(XK_space);
    ASSERT_TRUE(screen.waitFor([&] { return closed == 1 && !screen.sheetWindow(); }));
}

}  // namespace
}  // namespace ondrel
