/*
 * Checks the menu-bar panel from two sides: plain calls such as `statusLine`, `noticeList` and
 * `elapsed`, and pages drawn in a `ui::Host` that are searched by id and tapped. The panel is made
 * only of references, so the copy captured by a host's lambda reads the same settings, relay and
 * model that the test writes to. A test therefore sets an observable, calls `render()`, and looks
 * the element up again to see the new state. Results of a tap are read back from the objects with
 * `peek()`, which needs no render. The later fixture adds a running meeting for the live page.
 */
#include "app/panel/ondrel_panel_view.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/od.h"
#include "app/settings/dev_build.h"
#include "app/settings/ondrel_languages.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using ui::Query;
using Engine = OndrelSettings::Engine;
using Phase = Interpreter::Phase;

class PanelTest : public coordinator_test::AppModelTest {
protected:
    // Makes the model on the first call and reuses it afterwards, so a panel built in `SetUp` and
    // another built in the test body look at the same objects. Relay and store are dereferenced
    // here and must exist by then.
    OndrelPanelView panel() {
        AppModel& m = model ? *model : make();
        return OndrelPanelView{m, m.settings(), m.ondrel(), *m.relay(), m.interpreter(), m.installer(), *m.store()};
    }
    // Builds a menu title as the panel does: flag, two spaces, label. Menu items are chosen by
    // title, so the spacing has to match exactly. `code` must be one the table has.
    static std::string flagged(const std::string& code) {
        const OndrelLanguage* row = OndrelLanguages::named(code);
        return row->flag + "  " + row->label;
    }
};

// The phase is set to live before `running` is, which shows that the running flag decides first
// and the phase only picks the text. Idle gives no text even while running, and a failure shows
// its own message in place of a fixed one.
TEST_F(PanelTest, StatusLineFollowsThePhaseOnlyWhileRunning) {
    OndrelPanelView p = panel();
    p.interpreter.phase.set(Phase::live());
    EXPECT_EQ(p.statusLine(), std::nullopt) << "no status before a meeting, whatever the phase";
    p.model.running.set(true);
    const std::pair<Phase, std::optional<std::string>> cases[] = {
        {Phase::idle(), std::nullopt},
        {Phase::connecting(), "正在连接翻译…"},
        {Phase::live(), "正在同传"},
        {Phase::reconnecting(), "网络波动，正在重新连接…"},
        {Phase::failed("翻译会话失败：令牌过期"), "翻译会话失败：令牌过期"},
    };
    for (const auto& [phase, text] : cases) {
        p.interpreter.phase.set(phase);
        EXPECT_EQ(p.statusLine(), text);
    }
    p.model.running.set(false);
}

// The recents section leaves out the current language, codes the table lacks and codes outside
// `options`; when nothing remains, its heading and separator go too. The full list below still
// contains the current language.
TEST_F(PanelTest, LanguageMenusOfferRecentsFirstWithoutTheCurrentOrUnknownCodes) {
    std::vector<std::string> picked;
    auto pick = [&](std::string c) { picked.push_back(std::move(c)); };
    struct Case {
        std::string code;
        std::optional<std::vector<std::string>> options;
        std::vector<std::string> recent;
        std::vector<std::string> head;  // the titles the menu starts with
        size_t count;
    };
    const size_t all = ondrelLanguages().size();
    // How the counts come about: in the first case the only recent is the current "en", so just
    // the whole table is left. In the second, heading, "ja", "de" and separator add 4 to the
    // table. In the third, "de" is not among the options and "nope" is not in the table, which
    // leaves heading, "en", separator, "ja" and "en": 5.
    const std::vector<Case> cases{
        {"en", std::nullopt, {"en"}, {flagged(ondrelLanguages()[0].code)}, all},
        {"en", std::nullopt, {"ja", "xx-unknown", "de"}, {"# 最近", flagged("ja"), flagged("de"), "---"}, all + 4},
        {"fr", std::vector<std::string>{"ja", "en", "nope"}, {"de", "en"}, {"# 最近", flagged("en"), "---", flagged("ja"), flagged("en")}, 5},
    };
    for (const auto& c : cases) {
        ui::OpenMenu menu{OndrelPanelView::languageItems(c.code, c.options, c.recent, pick)};
        auto titles = menu.titles();
        // Stops the test here if the menu is too short, because the next line builds a range of
        // `head.size()` titles from its start.
        ASSERT_GE(titles.size(), c.head.size());
        EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + long(c.head.size())), c.head);
        EXPECT_EQ(titles.size(), c.count);
        for (const auto& item : menu.items) EXPECT_FALSE(item.checked) << "no item is marked as the current one";
    }
    // The callback gets the code, not the title that was clicked. `picked` holding just this one
    // entry also shows that building the menus above called nothing.
    ui::OpenMenu{OndrelPanelView::languageItems("en", std::nullopt, {}, pick)}.choose(flagged("ko"));
    EXPECT_EQ(picked, std::vector<std::string>{"ko"});
    EXPECT_EQ(ondrelLanguages().size(), 79u);
}

TEST_F(PanelTest, LanguageBarShowsBothSidesAndWritesPicksAndSwaps) {
    OndrelPanelView p = panel();
    p.ondrel.mine.set("zh-Hans");
    p.ondrel.theirs.set("en");
    // The lambda copies `p`, but its members are references, so later changes through the test's
    // own `p` reach the host.
    ui::Host host([p] { return p.languageBar(); }, {356, 80});
    // Both sides use the id "language" for their text, so the side has to be looked up first.
    auto theirs = host.get(Query::id("theirs")).get(Query::id("language"));
    EXPECT_EQ(theirs.text(), OndrelLanguages::named("en")->label);
    EXPECT_EQ(*theirs.foreground(), ui::Color::primary());
    EXPECT_EQ(host.get(Query::id("mine")).get(Query::id("language")).text(), OndrelLanguages::named("zh-Hans")->label);
    EXPECT_EQ(host.get(Query::id("swap")).tooltip(), "交换");
    host.get(Query::id("swap")).tap();
    EXPECT_EQ(p.ondrel.mine.peek(), "en");
    EXPECT_EQ(p.ondrel.theirs.peek(), "zh-Hans");
    // The swap goes through to the stored defaults as well as to the observable in memory.
    EXPECT_EQ(defaults->string("ondrel.mine"), "en");
    // Picking on the other side through its menu.
    host.get(Query::id("theirs")).tap();
    // Tapping a side only opens its menu; the choice is a second step that needs the menu to be
    // open.
    ASSERT_TRUE(host.openMenu());
    EXPECT_TRUE(host.chooseMenuItem(flagged("ja")));
    EXPECT_EQ(p.ondrel.theirs.peek(), "ja");
    // A code the table lacks shows the code itself, with no flag, in the primary colour.
    p.ondrel.mine.set("tlh");
    // The code was set from outside the view, so the bar has to be drawn again before its text is
    // read.
    host.render();
    auto unknown = host.get(Query::id("mine")).get(Query::id("language"));
    EXPECT_EQ(unknown.text(), "tlh");
    EXPECT_EQ(*unknown.foreground(), ui::Color::primary());
}

TEST_F(PanelTest, EnginePickerHasLiveSelectedAndTheOnDeviceChoiceDisabled) {
    OndrelPanelView p = panel();
    int changes = 0;
    auto sub = p.model.changed.connect([&] { ++changes; });
    ui::Host host([p] { return p.tiers(); }, {356, 80});
    auto live = host.get(Query::id("interpret"));
    EXPECT_TRUE(live.find(Query::text("Live · 自然语音")));
    EXPECT_TRUE(live.find(Query::text("双向语音 · 70+ 语言")));
    EXPECT_EQ(live.get(Query::id("mark")).symbolName(), "checkmark.circle.fill");
    auto free = host.get(Query::id("onDevice"));
    EXPECT_EQ(free.opacity(), 0.55);
    EXPECT_EQ(free.tooltip(), "这台电脑不能在本机识别语音，请用 Live");
    EXPECT_EQ(free.get(Query::id("mark")).symbolName(), "circle");
    // A tap on the disabled tier must leave both the engine and the notice count alone; checking
    // the engine by itself would miss a notice sent for nothing.
    free.get(Query::text("免费 · 本机")).tap();
    EXPECT_EQ(p.ondrel.engine.peek(), Engine::interpret) << "the on-device choice is disabled";
    EXPECT_EQ(changes, 0);
    // Live is already the engine at this point, yet the tap still sends one notice: it follows the
    // choosing, not a change of value.
    live.get(Query::text("Live · 自然语音")).tap();
    EXPECT_EQ(changes, 1) << "choosing sends the coordinator's change notice";
}

TEST_F(PanelTest, NarrowTiersAndLanguagesShrinkBeforeTheyAreCut) {
    OndrelPanelView p = panel();
    p.ondrel.theirs.set("en");
    // Wide enough for every text at full size, then narrow enough that the details must shrink to their floor.
    for (double width : {356.0, 150.0}) {
        ui::Host tiers([p] { return p.tiers(); }, {width, 80});
        ui::Host bar([p] { return p.languageBar(); }, {width, 60});
        const double detail = tiers.get(Query::text("双向语音 · 70+ 语言")).textScale();
        const double language = bar.get(Query::id("theirs")).get(Query::id("language")).textScale();
        // At 356 both texts must stand at full size. At 150 the detail has to shrink, but not
        // below 0.85. For the language only the floor of 0.75 is checked, since a short label may
        // still fit without shrinking.
        if (width > 300) {
            EXPECT_EQ(detail, 1.0);
            EXPECT_EQ(language, 1.0);
        } else {
            EXPECT_LT(detail, 1.0);
            EXPECT_GE(detail, 0.85);
            EXPECT_GE(language, 0.75);
        }
    }
}

// With hold-to-talk off the detail is just "mine → theirs"; with it on, the sentence also names
// the keys to hold.
TEST_F(PanelTest, MyVoiceDetailByHoldToTalkAndKeys) {
    OndrelPanelView p = panel();
    p.ondrel.mine.set("zh-Hans");
    p.ondrel.theirs.set("en");
    const std::string mine = OndrelLanguages::named("zh-Hans")->label, theirs = OndrelLanguages::named("en")->label;
    p.ondrel.pushToTalk.set(false);
    EXPECT_EQ(p.myVoiceDetail(), mine + " → " + theirs);
    p.ondrel.pushToTalk.set(true);
    std::string keys;
    // Joins the key names with single spaces, so keys "A" and "B" would give "A B". They are read
    // from the settings, which keeps the test independent of the shortcut that is set.
    for (const auto& k : p.settings.talkKey.peek().keys()) keys += (keys.empty() ? "" : " ") + k;
    EXPECT_EQ(p.myVoiceDetail(), "按住 " + keys + " 说" + mine + "，对方听到" + theirs);
    p.ondrel.theirs.set("tlh");
    EXPECT_EQ(p.myVoiceDetail(), "按住 " + keys + " 说" + mine + "，对方听到tlh") << "a code the table lacks shows itself";
}

TEST_F(PanelTest, NoticesInOrderAndWhatBlocksStart) {
    OndrelPanelView p = panel();
    // Keeps only text and blocking flag, because a notice's `action` is a `std::function` and two
    // of those cannot be compared.
    auto texts = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& n : p.noticeList()) out.push_back({n.text, n.blocks});
        return out;
    };
    // The fixture starts out signed in and without problems, so each notice below comes from a
    // change made in this test.
    EXPECT_TRUE(p.noticeList().empty());
    EXPECT_TRUE(p.canStart());
    p.relay.auth.set(std::nullopt);
    p.model.systemAudioRefused.set(true);
    EXPECT_EQ(texts(), (std::vector<std::pair<std::string, bool>>{{"登录后才能开始同传", true}, {"需要允许 Ondrel 录制系统音频", true}}));
    EXPECT_EQ(p.noticeList()[0].button, "登录");
    EXPECT_EQ(p.noticeList()[1].button, "去开启");
    EXPECT_FALSE(p.canStart());
    p.model.systemAudioRefused.set(false);
    // Still signed out, so the sign-in notice is already in the list with this very text. The
    // failure is dropped as a duplicate and one row remains, not two.
    p.model.interpreterProblem.set("登录后才能开始同传");
    EXPECT_EQ(texts().size(), 1u) << "a failure with an earlier notice's text is not shown twice";
    p.relay.auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    p.model.interpreterProblem.set("会话失败");
    EXPECT_EQ(texts(), (std::vector<std::pair<std::string, bool>>{{"会话失败", false}}));
    EXPECT_EQ(p.noticeList()[0].button, "检查");
    EXPECT_TRUE(p.canStart()) << "a failure alone does not block";

    ui::Host host([p] { return p.idle(); }, {356, 700});
    // Rows are named by position: "notice0" is whichever notice comes first in the list.
    auto row = host.get(Query::id("notice0"));
    EXPECT_EQ(row.get(Query::role("image")).symbolName(), "info.circle.fill");
    EXPECT_TRUE(host.get(Query::id("start")).isEnabled());
    // The failure set above is still there. Signing out puts the blocking notice ahead of it, so
    // "notice0" now carries the exclamation mark and Start is disabled.
    p.relay.auth.set(std::nullopt);
    host.render();
    EXPECT_EQ(host.get(Query::id("notice0")).get(Query::role("image")).symbolName(), "exclamationmark.circle.fill");
    EXPECT_FALSE(host.get(Query::id("start")).isEnabled());
}

TEST_F(PanelTest, ARefusedTranslationSessionLeavesItsProblemOnTheIdlePage) {
    OndrelPanelView p = panel();
    const std::string sessions = "/api/desktop/translation-sessions";
    // Two different failures in a row: first an error status, then a 200 whose body is not JSON.
    // The first one is retried, so it takes the second to leave a problem behind.
    relayServer.enqueue("POST", sessions, testing::RelayReply::json(500, R"({"error":"boom"})"));
    relayServer.enqueue("POST", sessions, testing::RelayReply{200, "<html>not json"});
    p.model.start(true);
    // The first refusal is tried again after a pause on the virtual clock.
    ASSERT_TRUE(waitFor([&] { return log.contains("interpreter: start trying again"); })) << log.text();
    advance(5s);
    ASSERT_TRUE(waitFor([&] { return p.model.interpreterProblem.peek().has_value(); })) << log.text();
    // Lets the rest of the failed start finish before `running` and `status` are read.
    runUntilIdle();
    const std::string problem = *p.model.interpreterProblem.peek();
    EXPECT_FALSE(problem.empty());
    EXPECT_FALSE(p.model.running.peek());
    EXPECT_EQ(p.model.status.peek(), problem) << "the failure stays the status";
    // Draws the whole body, not just the idle page, so the test also shows that a failed start
    // leads back to the page with the notices.
    ui::Host host([p] { return p.body(); }, {356, 700});
    EXPECT_EQ(host.get(Query::id("notice0")).get(Query::role("text")).text(), problem) << log.text();
}

TEST_F(PanelTest, AccountControlBySignIn) {
    OndrelPanelView p = panel();
    p.relay.auth.set(std::nullopt);
    ui::Host host([p] { return p.header(); }, {356, 30});
    auto button = host.get(Query::id("signIn"));
    EXPECT_TRUE(button.find(Query::text("登录")));
    EXPECT_TRUE(button.isEnabled());
    p.relay.signingIn.set(true);
    host.render();
    EXPECT_TRUE(host.get(Query::id("signIn")).find(Query::text("等待登录…")));
    EXPECT_FALSE(host.get(Query::id("signIn")).isEnabled());
    p.relay.signingIn.set(false);
    p.relay.auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    // Runs once with an email and once without. Without one only the first row goes; the separator
    // and the account item stay.
    for (auto email : {std::optional<std::string>("me@example.com"), std::optional<std::string>()}) {
        p.relay.account.set(RelayClient::Account{email, std::nullopt, std::nullopt});
        host.render();
        ASSERT_FALSE(host.find(Query::id("signIn")));
        host.get(Query::id("account")).tap();
        ASSERT_TRUE(host.openMenu());
        auto titles = host.openMenu()->titles();
        if (email) EXPECT_EQ(titles, (std::vector<std::string>{"me@example.com", "---", "账号…"}));
        else EXPECT_EQ(titles, (std::vector<std::string>{"---", "账号…"}));
        // Closes the menu so that the next round's `openMenu()` cannot find the one from this
        // round.
        host.dismissMenu();
    }
}

TEST_F(PanelTest, AReplacementSignInThroughTheCoordinatorKeepsTheButtonWaiting) {
    OndrelPanelView p = panel();
    p.relay.auth.set(std::nullopt);
    std::vector<std::string> opened;
    // Records the address instead of opening a browser; the number of entries tells how many
    // sign-ins have got that far.
    p.relay.openBrowser = [&](const std::string& url) { opened.push_back(url); };
    ui::Host host([p] { return p.header(); }, {356, 30});
    host.get(Query::id("signIn")).tap();
    ASSERT_TRUE(waitFor([&] { return opened.size() == 1; }));
    host.render();
    ASSERT_FALSE(host.get(Query::id("signIn")).isEnabled());
    // The notice's button starts a second sign-in, which replaces the first.
    p.noticeList().at(0).action();
    ASSERT_TRUE(waitFor([&] { return opened.size() == 2; }));
    // Lets the replaced sign-in finish its ending. That must not clear `signingIn`, which by now
    // belongs to the second one; otherwise the button would be enabled while a sign-in is still
    // waiting.
    runUntilIdle();
    host.render();
    EXPECT_TRUE(p.relay.signingIn.peek());
    EXPECT_TRUE(host.get(Query::id("signIn")).find(Query::text("等待登录…")));
    EXPECT_FALSE(host.get(Query::id("signIn")).isEnabled());
    p.relay.cancelSignIn();
    runUntilIdle();
    host.render();
    EXPECT_TRUE(host.get(Query::id("signIn")).isEnabled());
    EXPECT_TRUE(host.get(Query::id("signIn")).find(Query::text("登录")));
}

TEST_F(PanelTest, FreeTranslationIsCheckedOnAppearingAndOncePerChangeOfThePair) {
    OndrelPanelView p = panel();
    p.ondrel.mine.set("zh-Hans");
    p.ondrel.theirs.set("en");
    // The checks are counted from here, so whatever the model counted during setup makes no
    // difference.
    const int before = p.model.freeTranslationCheck;
    ui::Host host([p] { return p.body(); }, {356, 700});
    host.render();
    EXPECT_EQ(p.model.freeTranslationCheck, before + 1) << "on appearing";
    host.render();
    EXPECT_EQ(p.model.freeTranslationCheck, before + 1) << "a render without a change checks nothing";
    p.ondrel.theirs.set("ja");
    host.render();
    EXPECT_EQ(p.model.freeTranslationCheck, before + 2);
    // A swap writes both languages but must count as one change of the pair; a check for each
    // write would give `before + 4`.
    host.get(Query::id("swap")).tap();
    EXPECT_EQ(p.model.freeTranslationCheck, before + 3) << "a swap is one change";
    p.ondrel.mine.set(p.ondrel.mine.peek());
    host.render();
    EXPECT_EQ(p.model.freeTranslationCheck, before + 3) << "the same language again is no change";
}

TEST_F(PanelTest, HeaderShowsTheStatusLineOnlyWhileRunning) {
    OndrelPanelView p = panel();
    ui::Host host([p] { return p.header(); }, {356, 30});
    EXPECT_FALSE(host.find(Query::id("status")));
    p.model.running.set(true);
    // 200 characters cannot fit a header 356 wide, so the text would wrap if the line count were
    // not limited.
    p.interpreter.phase.set(Phase::failed(std::string(200, 'x')));
    host.render();
    EXPECT_EQ(host.get(Query::id("status")).lineCount(), 1) << "a long failure is cut to one line";
    EXPECT_TRUE(host.find(Query::text("Ondrel")));
    // Compares presence with presence, so the test holds both in builds that have a label and in
    // those that have none.
    EXPECT_EQ(host.find(Query::id("dev")).has_value(), DevBuild::label().has_value());
    p.model.running.set(false);
}

// With speaking off, the rows about one's own translated voice and its route are gone, while the
// row for the other side's voice stays. With it on, the route row shows either the hint or the
// install button, depending on whether the outputs include the virtual microphone.
TEST_F(PanelTest, VoiceCardRowsFollowSpeakingTheRouteAndTheInstaller) {
    OndrelPanelView p = panel();
    p.settings.speakEnabled.set(false);
    ui::Host host([p] { return p.voiceCard(); }, {356, 400});
    EXPECT_TRUE(host.find(Query::text("关闭时，对方听到你的原声")));
    EXPECT_FALSE(host.find(Query::id("whenSpeaking")));
    EXPECT_FALSE(host.find(Query::id("route")));
    EXPECT_TRUE(host.find(Query::id("theirVoice")));
    p.settings.speakEnabled.set(true);
    p.model.outputs.set({OutputDevice{7, "ondrel-mic", "Ondrel Microphone"}});
    host.render();
    EXPECT_TRUE(host.find(Query::id("whenSpeaking")));
    EXPECT_EQ(host.get(Query::id("routeText")).text(), "在 Zoom、Meet 或 Teams 里，把麦克风选为 Ondrel Microphone");
    EXPECT_FALSE(host.find(Query::id("install")));
    // With only ordinary speakers in the list, the route row offers the installation instead of
    // the hint.
    p.model.outputs.set({OutputDevice{3, "spk", "Speakers"}});
    using Kind = VirtualMicInstaller::State::Kind;
    // Installing and testing look the same to the user: busy and disabled. A failure offers the
    // button again, so the installation can be retried.
    for (auto [kind, title, enabled] : {std::tuple{Kind::idle, "安装", true}, std::tuple{Kind::installing, "安装中…", false},
                                        std::tuple{Kind::testing, "安装中…", false}, std::tuple{Kind::failed, "安装", true}}) {
        VirtualMicInstaller::State st;
        st.kind = kind;
        p.installer.state.set(st);
        host.render();
        auto install = host.get(Query::id("install"));
        EXPECT_TRUE(install.find(Query::text(title)));
        EXPECT_EQ(install.isEnabled(), enabled);
    }
    p.installer.state.set(VirtualMicInstaller::State{});
}

TEST_F(PanelTest, TheRoutingHintIsWhole) {
    OndrelPanelView p = panel();
    p.settings.speakEnabled.set(true);
    p.model.outputs.set({OutputDevice{7, "ondrel-mic", "Ondrel Microphone"}});
    ui::Host host([p] { return p.body(); }, {356, 900});
    const auto hint = host.get(Query::id("routeText"));
    // `shownText` is what is left after any cutting, so equality with the full text means nothing
    // was lost; the line count below shows that the hint does wrap at this width.
    EXPECT_EQ(hint.shownText(), hint.text()) << "wrapped over as many lines as it needs, not cut";
    EXPECT_GE(hint.lineCount(), 2);
}

TEST_F(PanelTest, ReturnPressesStartWhenItMayStart) {
    OndrelPanelView p = panel();
    p.relay.auth.set(std::nullopt);
    ui::Host host([p] { return p.body(); }, {356, 700});
    // Return goes through the Start button, so the same notices that disable the button also hold
    // back the key.
    host.pressReturn();
    EXPECT_FALSE(p.model.running.peek()) << "signed out: Start is disabled";
    p.relay.auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    host.render();
    host.pressReturn();
    // Starting takes several steps after the key press, so the flag is waited for and not read at
    // once.
    EXPECT_TRUE(waitFor([&] { return p.model.running.peek(); }));
    // The meeting's connection settles before the test ends.
    ASSERT_TRUE(waitForPhase(Interpreter::Phase::Kind::live));
    runUntilIdle();
    host.render();
    EXPECT_TRUE(host.find(Query::id("end"))) << "the live page replaces the idle page";
    EXPECT_FALSE(host.find(Query::id("start")));
}

// Gives its tests a meeting by setting the running flag and beginning a record in the store,
// without going through `start`. No session is started here, so the tests set phases and live
// texts themselves.
class PanelLiveTest : public PanelTest {
protected:
    void SetUp() override {
        OndrelPanelView p = panel();
        p.model.running.set(true);
        // Kept so that `elapsed` can be asked about exact distances from the record's start.
        started = p.store.begin().startedAt;
    }
    void TearDown() override { model->running.set(false); }
    // Adds a line to the running record with a fresh id ("1", "2" and so on). `dst` is absent for
    // a line that has no translation.
    void line(const std::string& speaker, const std::string& src, std::optional<std::string> dst) {
        TranscriptLine l;
        l.id = std::to_string(++lines);
        l.speaker = speaker;
        l.src = src;
        l.dst = std::move(dst);
        model->store()->append(l);
    }
    OndrelPanelView::Date started;
    int lines = 0;
};

TEST_F(PanelLiveTest, ElapsedTimeAndBadge) {
    OndrelPanelView p = panel();
    // 3599 s is 59 min 59 s, the last value without an hour. At 3600 s the hour appears unpadded,
    // and 12 h plus 61 s gives 12:01:01. A date before the start counts as zero, not as a negative
    // time.
    EXPECT_EQ(p.elapsed(started + 3599s), "59:59");
    EXPECT_EQ(p.elapsed(started + 3600s), "1:00:00");
    EXPECT_EQ(p.elapsed(started + 3600s * 12 + 61s), "12:01:01");
    EXPECT_EQ(p.elapsed(started - 5s), "00:00") << "a start in the future";
    ui::Host host([p] { return p.live(); }, {328, 600});
    // Only the live phase earns the LIVE badge. A failed phase shares text and colour with
    // connecting; its message belongs to the status line in the header.
    for (auto [phase, text, colour] : {std::tuple{Phase::live(), "LIVE", OD::live}, std::tuple{Phase::connecting(), "连接中", OD::warn},
                                       std::tuple{Phase::failed("x"), "连接中", OD::warn}}) {
        p.interpreter.phase.set(phase);
        host.render();
        auto badge = host.get(Query::id("badge")).get(Query::role("text"));
        EXPECT_EQ(badge.text(), text);
        EXPECT_EQ(badge.shownText(), text) << "the badge is never cut";
        EXPECT_EQ(*badge.foreground(), colour);
    }
    p.ondrel.theirs.set("en");
    p.ondrel.mine.set("tlh");
    host.render();
    // Their language comes first, then mine. A known one shows its short name, one the table lacks
    // shows its code.
    EXPECT_EQ(host.get(Query::id("pair")).text(), OndrelLanguages::named("en")->short_ + " ⇄ tlh");
}

TEST_F(PanelLiveTest, CardsShowTheLiveSentenceElseTheLastStoredLine) {
    OndrelPanelView p = panel();
    p.settings.speakEnabled.set(true);
    ui::Host host([p] { return p.live(); }, {328, 700});
    EXPECT_EQ(host.get(Query::id("them")).get(Query::id("placeholder")).text(), "等对方开口…");
    EXPECT_EQ(host.get(Query::id("me")).get(Query::id("placeholder")).text(), "开口说话，对方会听到翻译");
    // The source arrives before its translation: the main line shows "…" as a placeholder and the
    // words heard so far stand below it.
    p.interpreter.liveThem.set({"How are", ""});
    host.render();
    EXPECT_EQ(host.get(Query::id("them")).get(Query::id("main")).text(), "…");
    EXPECT_EQ(host.get(Query::id("them")).get(Query::id("src")).text(), "How are");
    p.interpreter.liveThem.set({"同样", "同样"});
    host.render();
    EXPECT_FALSE(host.get(Query::id("them")).find(Query::id("src"))) << "identical texts show once";
    line("them", "How are you?", "你好吗？");
    line("me", "很好", std::nullopt);
    // The stored line was added while a live sentence was still showing. Clearing the live text is
    // what makes the card fall back to the last line of that speaker.
    p.interpreter.liveThem.set({});
    host.render();
    EXPECT_EQ(host.get(Query::id("them")).get(Query::id("main")).text(), "你好吗？");
    EXPECT_EQ(host.get(Query::id("them")).get(Query::id("src")).text(), "How are you?");
    EXPECT_EQ(host.get(Query::id("me")).get(Query::id("main")).text(), "很好") << "a line without translation shows its source";
}

TEST_F(PanelLiveTest, RendersOfBothPages) {
    OndrelPanelView p = panel();
    p.settings.speakEnabled.set(true);
    p.interpreter.phase.set(Phase::live());
    line("them", "Shall we look at the numbers for next quarter?", "我们来看看下个季度的数字吧？");
    line("me", "好的，先看收入", "Sure, revenue first");
    // The starting height of 10 does not matter, as `idealSize` works out the height the content
    // needs at the given width.
    ui::Host live([p] { return p.body(); }, {356, 10});
    ui::Size size = live.idealSize(356);
    EXPECT_GT(size.height, 300);
    p.model.running.set(false);
    ui::Host idle([p] { return p.body(); }, {356, 10});
    EXPECT_GT(idle.idealSize(356).height, 300);
    p.model.running.set(true);
    // Images are written only when the variable names a directory. Both hosts read the same
    // running flag, so it has to be switched before the idle page is sized and drawn, or that host
    // would show the live page.
    if (const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR")) {
        live.setSize(size);
        EXPECT_TRUE(live.writePng(std::string(dir) + "/panel_live.png"));
        p.model.running.set(false);
        idle.setSize(idle.idealSize(356));
        EXPECT_TRUE(idle.writePng(std::string(dir) + "/panel_idle.png"));
        p.model.running.set(true);
    }
}

TEST_F(PanelLiveTest, QuickTilesEndButtonAndFooter) {
    OndrelPanelView p = panel();
    // With speaking off there is no card and no microphone tile for one's own side, while the
    // remote-voice tile stays.
    p.settings.speakEnabled.set(false);
    p.settings.displayMode.set("notes");
    int opened = 0;
    p.model.openMainWindow = [&] { ++opened; };
    ui::Host host([p] { return p.body(); }, {356, 700});
    EXPECT_FALSE(host.find(Query::id("me")));
    EXPECT_FALSE(host.find(Query::id("mic")));
    EXPECT_TRUE(host.find(Query::id("remoteVoice")));
    auto bar = host.get(Query::id("bar"));
    EXPECT_EQ(*bar.get(Query::role("image")).foreground(), ui::Color::secondary()) << "not highlighted off \"bar\"";
    bar.tap();
    EXPECT_EQ(p.settings.displayMode.peek(), "bar");
    host.render();
    EXPECT_EQ(*host.get(Query::id("bar")).get(Query::role("image")).foreground(), OD::accent);
    // The starting value is read first, so the check is that the tap flips it, whatever the
    // default is.
    const bool voice = p.ondrel.remoteVoice.peek();
    host.get(Query::id("remoteVoice")).tap();
    EXPECT_EQ(p.ondrel.remoteVoice.peek(), !voice);
    p.settings.speakEnabled.set(true);
    host.render();
    host.get(Query::id("mic")).tap();
    EXPECT_TRUE(p.interpreter.micMuted.peek());
    host.render();
    EXPECT_TRUE(host.get(Query::id("mic")).find(Query::text("已静音")));
    EXPECT_EQ(host.get(Query::id("end")).buttonRole(), "destructive");
    // Starts from another pane, so that the records button has to switch to the meetings as well
    // as open the window.
    p.model.mainPane.set(MainPane::settings);
    host.get(Query::id("records")).tap();
    EXPECT_EQ(p.model.mainPane.peek(), MainPane::meetings);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(host.get(Query::id("quit")).tooltip(), "退出");
    EXPECT_EQ(host.rootElement().frame().width, 356);
}

}  // namespace
}  // namespace ondrel
