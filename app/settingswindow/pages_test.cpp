/*
 * Drives the settings pages through a test model and a UI host: a test sets up state, renders a
 * page, finds elements by id, text or role, taps them and checks the resulting text or setting.
 * Tests that change the model directly render again before they read the page. Account tests also
 * wait on the run loop, since the relay's replies arrive later than the tap that asks for them. A
 * few tests host a single view or call a helper without opening a whole page.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/audio/audio_devices.h"
#include "app/live/od.h"
#include "app/settings/ondrel_languages.h"
#include "app/settings/ondrel_settings.h"
#include "platform/audio/audio_system.h"
#include "app/settingswindow/account_settings_view.h"
#include "app/settingswindow/interpret_settings_view.h"
#include "app/settingswindow/language_picker.h"
#include "app/settingswindow/language_settings.h"
#include "app/settingswindow/settings_view.h"
#include "platform/ui/host.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ui::Query;

// Adds page building to the model fixture. The views take the real hosts, so cards embedded from
// other parts of the application are the ones users see.
class PagesTest : public AppModelTest {
protected:
    SettingsView view(AppModel& m) {
        return SettingsView(m, m.settings(), m.installer(), realHosts(m));
    }
    // The section is chosen before the first render, so the host opens on the right page. The
    // closure builds a new view whenever the host calls it and refers to both the fixture and the
    // model, so the host must not outlive either.
    std::unique_ptr<ui::Host> page(AppModel& m, SettingsSection section) {
        m.setSettingsSection(section);
        auto h = std::make_unique<ui::Host>([this, &m] { return ui::View(view(m)); }, ui::Size{720, 2400});
        h->render();
        return h;
    }
    // Call this before the device list is read into m.outputs, as both tests that use it do; a
    // list read earlier would lack the device.
    void addVirtualMic() { output("ondrel-mic", "Ondrel Microphone", 1); }
};

// Compares the whole lists of ids and texts, so a missing, extra or misplaced problem fails. The
// order is the key permission, the system microphone, then the applications in the order of
// micUsers.
TEST_F(PagesTest, SpeakProblemsInOrderAndTheirFixes) {
    addVirtualMic();
    AppModel& m = make();
    m.outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
    using S = SystemMic::State;
    struct Case {
        std::string name;
        S state;
        bool speaking;
        bool needsPermission;
        std::vector<MicUser> users;
        std::vector<std::string> ids;
        std::vector<std::string> texts;
    };
    // Zoom and Teams are both on another microphone, but only the text for Teams names the device.
    // Meet is on the virtual one and must add no problem.
    const MicUser zoomOther{"us.zoom", "Zoom", MicUser::State::otherMic("")};
    const MicUser teamsNamed{"com.teams", "Teams", MicUser::State::otherMic("USB Mic")};
    const MicUser meetVirtual{"meet", "Meet", MicUser::State::virtualMic()};
    // With speaking off, neither the missing permission nor Zoom counts, yet a system microphone
    // that was not restored is still reported. In "every kind" three users give two application
    // problems, because Meet is skipped.
    const Case cases[] = {
        {"nothing, speaking off", S::off(), false, false, {}, {}, {}},
        {"key needs speaking on", S::off(), false, true, {zoomOther}, {}, {}},
        {"every kind", S::moved("USB Mic"), true, true, {zoomOther, meetVirtual, teamsNamed}, {"key", "sysmic", "us.zoom", "com.teams"},
         {"按键还需要“输入监控”权限", "系统麦克风被换成了 USB Mic", "Zoom没选虚拟麦克风", "Teams还在用 USB Mic"}},
        {"not restored", S::notRestored("USB Mic"), false, false, {}, {"sysmic"}, {"系统麦克风还是 Ondrel Microphone，别的软件听不到你"}},
        {"switched adds nothing", S::switched("USB Mic"), true, false, {meetVirtual}, {}, {}},
    };
    // One model serves all the cases, so each sets all four inputs; a value left out would carry
    // over from the case before.
    for (const auto& c : cases) {
        m.systemMicState.set(c.state);
        m.settings().speakEnabled.set(c.speaking);
        m.talkNeedsPermission.set(c.needsPermission);
        m.micUsers.set(c.users);
        auto problems = view(m).speakProblems();
        std::vector<std::string> ids, texts;
        for (const auto& p : problems) ids.push_back(p.id), texts.push_back(p.text);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(texts, c.texts) << c.name;
    }
    // The fixes: the guide opens for its application; "还原" puts the user's input back.
    m.micUsers.set({zoomOther});
    m.settings().speakEnabled.set(true);
    // The last case left the system microphone switched; it is set back so that Zoom is the one
    // problem on the page.
    m.systemMicState.set(S::off());
    m.talkNeedsPermission.set(false);
    auto h = page(m, SettingsSection::speak);
    EXPECT_EQ(h->get(Query::id("verdict")).text(), "对方听不到你");
    EXPECT_TRUE(h->find(Query::id("ok:虚拟麦克风 Ondrel Microphone")));
    // The button is looked up inside Zoom's own row, so the tap cannot land on another row's
    // button with the same text.
    h->get(Query::id("problem:us.zoom")).get(Query::text("怎么改")).tap();
    EXPECT_EQ(m.micGuide.peek(), zoomOther);
    h->render();
    EXPECT_TRUE(h->find(Query::containing("Zoom"))) << "the guide is presented";
}

// Walks one open page through changes of state and renders after each change, which also shows
// that the page follows settings changed from outside.
TEST_F(PagesTest, VerdictLatencyAndSpeakTo) {
    addVirtualMic();
    AppModel& m = make();
    m.outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
    m.settings().speakEnabled.set(false);
    auto h = page(m, SettingsSection::speak);
    EXPECT_EQ(h->get(Query::id("verdict")).text(), "同声传译没打开");
    // 2.36 seconds is shown with one decimal, as 2.4.
    m.setLastSpeakLatency(2.36);
    h->render();
    EXPECT_EQ(h->get(Query::id("latency")).text(), "上次发言：松开后 2.4 秒，对方听到译文");
    // With "room" chosen the target follows the other side's language, so setting theirs to "en"
    // makes the menu show English in brackets.
    m.ondrel().theirs.set("en");
    m.settings().speakFrom.set("zh-CN");
    m.settings().speakTo.set("room");
    h->render();
    EXPECT_TRUE(h->find(Query::text("跟随对方（English）")));
    EXPECT_TRUE(h->find(Query::text("说中文，对方听到")));
    // This id matches no output device: the page falls back to showing the automatic choice, but
    // the stored id must stay as it was.
    m.settings().speakOutput.set("unplugged");
    h->render();
    EXPECT_EQ(h->get(Query::id("output")).text(), "虚拟麦克风（自动）");
    EXPECT_EQ(m.settings().speakOutput.peek(), "unplugged");
}

// addVirtualMic() is not called here, so the setup card stands in for the health and microphone
// groups, while the talk group stays.
TEST_F(PagesTest, NoVirtualMicShowsTheSetUpCardAndNoMicrophoneGroup) {
    AppModel& m = make();
    auto h = page(m, SettingsSection::speak);
    EXPECT_TRUE(h->find(Query::id("setup")));
    EXPECT_FALSE(h->find(Query::id("health")));
    EXPECT_FALSE(h->find(Query::text("麦克风")));
    EXPECT_TRUE(h->find(Query::text("说话")));
}

TEST_F(PagesTest, RecordsPageMinutesAndDividers) {
    AppModel& m = make();
    auto h = page(m, SettingsSection::records);
    EXPECT_TRUE(h->find(Query::text("登录时打开"))) << "the application rows are in the about card";
    // The trait sits on the parent of the text. A missing text also counts as not selected, so
    // false alone does not prove that the option is on the page.
    auto selected = [&](const std::string& title) {
        auto e = h->find(Query::text(title));
        return e && e->parent() && h->get(Query::text(title)).parent()->hasTrait(ui::Trait::isSelected);
    };
    EXPECT_TRUE(h->find(Query::id("minutes")));
    // 12.5 lies between the choices 10 and 15, and no choice may light up as if it were the
    // nearest.
    m.settings().silenceMinutes.set(12.5);
    h->render();
    for (const char* t : {"5 分钟", "10 分钟", "15 分钟", "30 分钟"}) EXPECT_FALSE(selected(t)) << t;
    h->get(Query::text("15 分钟")).tap();
    EXPECT_EQ(m.settings().silenceMinutes.peek(), 15.0);
    // Recording without end stores "off" and takes the row of minutes away, since they no longer
    // apply.
    h->get(Query::text("一直记录")).tap();
    EXPECT_FALSE(h->find(Query::id("minutes")));
    EXPECT_EQ(m.settings().silenceEnd.peek(), "off");
    // Infinity, NaN and 1e300 fit no integer type, and converting them would be undefined
    // behaviour, so the result is empty. A fraction is cut off, not rounded: 3.5 gives "3".
    for (double bad : {std::numeric_limits<double>::infinity(), 1e300, std::nan("")}) EXPECT_EQ(wholeNumber(bad), std::nullopt);
    EXPECT_EQ(wholeNumber(3.5), "3");
}

// A row's control carries the row's title only for accessibility: the title is drawn once, by the row.
TEST_F(PagesTest, RowTitlesAreDrawnOnceAndNameTheirControls) {
    AppModel& m = make();
    m.settings().speakEnabled.set(false);
    struct Case {
        SettingsSection section;
        std::string title;
        std::string control;
        std::string shown;  // what the control itself draws
    };
    const Case cases[] = {{SettingsSection::records, "文件里说的", "importLanguage", "自动识别"},
                          {SettingsSection::interpret, "翻译我的声音", "speaking", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto h = page(m, c.section);
        // A count of one shows that the control does not draw the title a second time; the label
        // check below shows that it still carries it for accessibility.
        EXPECT_EQ(h->findAll(Query::text(c.title)).size(), 1u);
        const auto control = h->get(Query::id(c.control));
        EXPECT_EQ(control.accessibilityLabel(), c.title);
        EXPECT_EQ(control.text(), c.shown);
    }
}

// Follows the rows that appear and vanish with a setting: bar details exist only in bar mode, and
// the hide delay only while automatic hiding is on.
TEST_F(PagesTest, OverlayPageHideAfterAndSwitch) {
    AppModel& m = make();
    auto h = page(m, SettingsSection::overlay);
    EXPECT_FALSE(h->find(Query::id("barDetails")));
    h->get(Query::role("toggle")).tap();
    EXPECT_EQ(m.settings().displayMode.peek(), "bar");
    EXPECT_TRUE(h->find(Query::id("barDetails")));
    // 3.5 equals none of the choices 2, 4 and 8, so none may be marked as selected.
    m.settings().overlayHideAfter.set(3.5);
    h->render();
    for (const char* t : {"2 秒", "4 秒", "8 秒"})
        EXPECT_FALSE(h->get(Query::text(t)).parent()->hasTrait(ui::Trait::isSelected)) << t;
    h->get(Query::text("2 秒")).tap();
    EXPECT_EQ(m.settings().overlayHideAfter.peek(), 2.0);
    h->get(Query::text("始终显示")).tap();
    EXPECT_FALSE(m.settings().overlayAuto.peek());
    EXPECT_FALSE(h->find(Query::text("安静多久后收起")));
}

TEST_F(PagesTest, ResetPlacementOnTwoScreenWidths) {
    AppModel& m = make();
    // A screen 1440 wide gets a bar of 1000; one of 1000 gets 840, which is 160 less than the
    // screen. The other two numbers checked, 28 and 56, are the same on both.
    for (auto [width, bar] : {std::pair{1440.0, 1000.0}, std::pair{1000.0, 840.0}}) {
        ui->setScreens({ui::Screen{1, {0, 0, width, 900}, {0, 0, width, 875}, 2}});
        auto h = page(m, SettingsSection::overlay);
        m.settings().displayMode.set("bar");
        h->render();
        h->get(Query::text("恢复默认")).tap();
        auto stored = defaults->jsonValue("overlay.1");
        // The type and length are asserted first, because the lines below index into the array.
        ASSERT_TRUE(stored && stored->is_array() && stored->size() == 4) << width;
        EXPECT_DOUBLE_EQ((*stored)[2].get<double>(), bar) << width;
        EXPECT_DOUBLE_EQ((*stored)[3].get<double>(), 28) << width;
        EXPECT_DOUBLE_EQ((*stored)[1].get<double>(), 56) << width;
    }
}

TEST_F(PagesTest, MeetingMicRowsByState) {
    AppModel& m = make();
    // Builds a new host on each call, so the texts reflect the microphone users set just before.
    auto rows = [&] {
        ui::Host h([&] { return ui::View(MeetingMicRows{m, "Ondrel Microphone"}); }, {640, 600});
        h.render();
        return h.rootElement().texts();
    };
    m.micUsers.set({});
    auto empty = rows();
    EXPECT_NE(std::find(empty.begin(), empty.end(), "还没有会议软件在用麦克风"), empty.end());
    // One user for each kind of row. Only the presence of each sentence is checked, not the order
    // of the rows.
    m.micUsers.set({{"a", "Zoom", MicUser::State::otherMic("")}, {"b", "Teams", MicUser::State::otherMic("USB Mic")},
                    {"c", "Meet", MicUser::State::virtualMic()}, {"d", "Lark", MicUser::State::idle()}});
    auto texts = rows();
    for (const char* t : {"没选 Ondrel Microphone，对方听不到译文", "还在用 USB Mic，对方听不到译文", "已接上，对方听得到译文", "还没打开麦克风，开会时再看"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
}

TEST_F(PagesTest, LanguagePickerRecentsAndOnly) {
    auto titles = [](const LanguagePicker& p) {
        std::vector<std::string> out;
        for (const auto& item : p.items()) out.push_back(item.title);
        return out;
    };
    const auto& ja = *OndrelLanguages::named("ja");
    const auto& en = *OndrelLanguages::named("en");
    // Of the three recents only "ja" survives: "xx-missing" is no known language and "en" is
    // already selected. The 3 extra items are the heading, that one language and the divider
    // before the full list.
    auto withRecent = titles(LanguagePicker{"en", {"ja", "xx-missing", "en"}, std::nullopt, {}});
    ASSERT_GE(withRecent.size(), 3u);
    EXPECT_EQ(withRecent[0], "最近");
    EXPECT_EQ(withRecent[1], ja.flag + " " + ja.label);
    EXPECT_EQ(withRecent.size(), 3 + ondrelLanguages().size());
    // The selected language is the only recent one, so nothing is left to list and the heading and
    // divider go too.
    EXPECT_EQ(titles(LanguagePicker{"en", {"en"}, std::nullopt, {}}).size(), ondrelLanguages().size());
    // The allowed list limits the main part to "en" and "ja", in that order. "de" is dropped from
    // the recents, and "ja" appears in both parts.
    auto only = titles(LanguagePicker{"de", {"ja", "de"}, std::vector<std::string>{"en", "ja"}, {}});
    EXPECT_EQ(only, (std::vector<std::string>{"最近", ja.flag + " " + ja.label, "", en.flag + " " + en.label, ja.flag + " " + ja.label}));
    // A selected language outside the allowed list keeps its pill, but in the warning colour.
    ui::Host h([] { return ui::View(LanguagePicker{"de", {}, std::vector<std::string>{"en"}, {}}); }, {300, 60});
    h.render();
    EXPECT_EQ(h.get(Query::id("pill")).foreground(), OD::warn);
    // A code with no known language is shown as it is, so the pill is not left blank.
    ui::Host bare([] { return ui::View(LanguagePicker{"xx", {}, std::nullopt, {}}); }, {300, 60});
    bare.render();
    EXPECT_EQ(bare.get(Query::id("pill")).text(), "xx");
}

TEST_F(PagesTest, AFlagIsOneColouredGlyph) {
    // Japan's flag: a red disc on white. Two letters "JP" in ink would have no red pixel.
    ui::Host h([] { return ui::View(LanguagePicker{"ja", {}, std::nullopt, {}}); }, {200, 40});
    h.render();
    auto bitmap = h.snapshot(2);
    int red = 0;
    for (int y = 0; y < bitmap->height(); ++y)
        for (int x = 0; x < bitmap->width(); ++x) {
            // Counts strong, nearly opaque red only: black ink fails on the red channel and a
            // white ground on the green one. Blended pixels at the disc's edge may fail too, which
            // is why the test asks for just over 20.
            auto p = bitmap->pixel(x, y);
            if (p.a > 0.9 && p.r > 0.7 && p.g < 0.3 && p.b < 0.3) ++red;
        }
    EXPECT_GT(red, 20);
}

// Tapping the local engine leaves the stored engine on interpret. Choosing text only turns the
// remote voice off and must not start the interpreter.
TEST_F(PagesTest, InterpretPageEngineSpringsBackAndRemoteVoiceOnlyWhileRunning) {
    AppModel& m = make();
    auto h = page(m, SettingsSection::interpret);
    h->get(Query::id("engine")).get(Query::text("本机")).tap();
    EXPECT_EQ(m.ondrel().engine.peek(), OndrelSettings::Engine::interpret);
    h->get(Query::text("只看文字")).tap();
    EXPECT_FALSE(m.ondrel().remoteVoice.peek());
    EXPECT_FALSE(m.interpreter().isRunning());
    h->get(Query::text("按住说话")).tap();
    EXPECT_TRUE(h->find(Query::id("talkKey")));
    // The expected text is built from the stored talk key, so the test holds for whatever the
    // default key is.
    EXPECT_TRUE(h->find(Query::text("按住 " + m.settings().talkKey.peek().display() + " 时才翻译给对方")));
}

TEST_F(PagesTest, AccountDevLoginSendsTheEnvironmentsEmptyAddressAndChecksOnce) {
    AppModel& m = make(false);
    // The reply is set before the page opens, because the developer login button depends on this
    // flag and appears only after the reply has arrived. The wait below therefore renders on each
    // try.
    relayServer.setDefault("GET", "/api/desktop/bootstrap", testing::RelayReply::json(200, R"({"featureFlags":{"developmentAccountLogin":true}})"));
    ondrel::testing::ScopedEnv email{"ONDREL_DEV_LOGIN_EMAIL", ""};
    auto h = page(m, SettingsSection::account);
    ASSERT_TRUE(waitFor([&] {
        h->render();
        return bool(h->find(Query::text("开发账号登录")));
    }));
    h->get(Query::text("开发账号登录")).tap();
    ASSERT_TRUE(waitFor([&] { return !relayServer.requests("/api/desktop/auth/dev-login").empty(); }));
    EXPECT_EQ(relayServer.requests("/api/desktop/auth/dev-login").front().body, R"({"email":""})");

    // The first tap starts the check and changes the button's text; the second lands on the busy
    // button and must not send another request. The count is taken after the check mark appears,
    // when the check has finished.
    h->get(Query::text("检查")).tap();
    h->render();
    h->get(Query::text("检查中…")).tap();
    ASSERT_TRUE(waitFor([&] {
        h->render();
        return bool(h->find(Query::id("checkMark")));
    }));
    EXPECT_EQ(relayServer.requests("/api/relay/readiness").size(), 1u);
}

TEST_F(PagesTest, AccountBrowserSignInCancelAndTimeOut) {
    AppModel& m = make(false);
    std::vector<std::string> opened;
    // Stands in for the browser: the relay server follows the URL and hands back the application's
    // callback URL, if there is one. That URL is posted to the main run loop, so the client
    // handles it there and not inside the server's callback.
    m.relay()->openBrowser = [&](const std::string& url) {
        opened.push_back(url);
        relayServer.browse(url, [relay = m.relay()](std::optional<std::string> appURL) {
            if (appURL) platform::runtime::RunLoop::main().post([relay, u = *appURL] { relay->handle(u); });
        });
    };
    auto h = page(m, SettingsSection::account);
    h->get(Query::text("登录 Ondrel")).tap();
    ASSERT_TRUE(waitFor([&] {
        h->render();
        return bool(h->find(Query::id("account")));
    })) << "signed in through the stand-in's browser and the URL callback";
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find("device/start?state="), std::string::npos);

    // The account can show before the sign-in flag is cleared, so the test waits for the flag
    // before it signs out and starts anew.
    ASSERT_TRUE(waitFor([&] { return !m.relay()->signingIn.peek(); }));
    m.relay()->signOut();
    // A browser that does nothing leaves the sign-in pending, which both the cancel and the
    // time-out below need.
    m.relay()->openBrowser = [](const std::string&) {};
    h->render();
    h->get(Query::text("登录 Ondrel")).tap();
    runUntilIdle();
    h->render();
    EXPECT_TRUE(h->find(Query::text("等待浏览器登录…")));
    h->get(Query::text("取消")).tap();
    runUntilIdle();
    h->render();
    EXPECT_TRUE(h->find(Query::text("登录 Ondrel")));
    // Cancelling is the user's own choice, so it brings the button back without an error.
    EXPECT_FALSE(h->find(Query::id("lastError")));

    h->get(Query::text("登录 Ondrel")).tap();
    runUntilIdle();
    // Moves the test's time on by 180 seconds, enough for the pending sign-in to give up, report
    // the time-out and offer the button again.
    advance(std::chrono::seconds(180));
    runUntilIdle();
    h->render();
    ASSERT_TRUE(h->find(Query::id("lastError")));
    EXPECT_EQ(h->get(Query::id("lastError")).text(), "登录超时，请再试一次");
    EXPECT_TRUE(h->find(Query::text("登录 Ondrel")));
}

TEST_F(PagesTest, AccountLinesAndAnUnauthorisedRefreshSignsOut) {
    AppModel& m = make();
    // Sets the account directly, so the lines can be checked without going through a sign-in.
    m.relay()->account.set(RelayClient::Account{"ada@example.com", "", std::nullopt});
    auto h = page(m, SettingsSection::account);
    EXPECT_EQ(h->get(Query::id("accountTitle")).text(), "ada@example.com");
    EXPECT_EQ(h->get(Query::id("accountDetail")).text(), relayServer.url()) << "a development base shows as its URL";
    EXPECT_EQ(AccountSettingsView(m, *m.relay()).titleLine(), "ada@example.com");

    // The 401 must be in place before the refresh is asked for. The reply comes later, so the test
    // waits for the sign-out before it renders.
    relayServer.setDefault("GET", "/api/desktop/account", testing::RelayReply::json(401, R"({"error":"signed out"})"));
    m.refreshAccount();
    ASSERT_TRUE(waitFor([&] { return !m.relay()->signedIn(); }));
    h->render();
    EXPECT_TRUE(h->find(Query::id("signedOut")));
}

TEST_F(PagesTest, LanguageRouteInBothInterfaceLanguages) {
    AppModel& m = make();
    m.settings().speakEnabled.set(false);
    for (bool chinese : {true, false}) {
        // route() is called with the flag directly, so both layouts are covered whatever language
        // the interface runs in.
        ui::Host h([&] { return LanguageSettings{m, m.settings()}.route(chinese); }, {640, 300});
        h.render();
        auto labels = h.findAll(Query::id("label"));
        EXPECT_TRUE(h.find(Query::id("heard")));
        EXPECT_TRUE(h.find(Query::id("speaking")));
        EXPECT_EQ(bool(h.find(Query::id("notes"))), !chinese) << "the notes route has a line of its own";
        // Without this, the loop over the widths would pass on an empty list.
        ASSERT_FALSE(labels.empty());
        for (const auto& l : labels) EXPECT_DOUBLE_EQ(l.frame().width, chinese ? 46 : 64) << chinese;
        EXPECT_TRUE(h.find(Query::text("（同声传译未开）")));
        // Read as one element: its texts in order, the arrows and the empty label left out.
        const std::string label = h.get(Query::id("route")).accessibilityLabel();
        EXPECT_TRUE(label.starts_with("对方说, 自动识别, 字幕, ")) << label;
        EXPECT_TRUE(label.ends_with(", 对方听到, " + targetName(m.speak().targetCode()) + ", （同声传译未开）")) << label;
        EXPECT_EQ(label.find(", , "), std::string::npos) << label;
        EXPECT_EQ(label.find("arrow"), std::string::npos) << label;
    }
}

TEST_F(PagesTest, LanguagePageTextsAndPicks) {
    AppModel& m = make();
    // Fixes all four settings the page's texts depend on, so the checks do not lean on defaults.
    m.settings().sourceMode.set(SourceMode::automatic());
    m.settings().subtitles.set("original");
    m.settings().notesLanguage.set("source");
    m.settings().target.set("system");
    auto h = page(m, SettingsSection::language);
    EXPECT_EQ(h->get(Query::id("heardMenu")).text(), "自动识别");
    EXPECT_TRUE(h->find(Query::text("说话后自动听出是哪种语言")));
    EXPECT_TRUE(h->find(Query::text("原文")));
    EXPECT_TRUE(h->find(Query::text("对方说的正是系统语言时，翻成系统里的另一种")));
    // Checks the start of the text only, since the language in the brackets depends on how the
    // system target resolves.
    EXPECT_EQ(h->get(Query::id("targetMenu")).text().rfind("跟随系统（", 0), 0u);
    // A recognised language changes the detail line but not the menu, which keeps showing the
    // automatic choice until the user picks one.
    m.listen().activeLang = sourceLanguages()[1];
    m.settings().subtitles.set("both");
    h->render();
    EXPECT_TRUE(h->find(Query::text("现在听出是 日本語")));
    EXPECT_EQ(h->get(Query::id("heardMenu")).text(), "自动识别");
    h->get(Query::id("heardMenu")).tap();
    ASSERT_TRUE(h->openMenu());
    h->chooseMenuItem("日本語");
    EXPECT_EQ(m.settings().sourceMode.peek(), SourceMode::fixed(sourceLanguages()[1]));
    h->render();
    h->get(Query::id("targetMenu")).tap();
    // The menu is picked by display name, while the setting stores the code.
    h->chooseMenuItem("简体中文");
    EXPECT_EQ(m.settings().target.peek(), "zh-CN");
}

}  // namespace
}  // namespace ondrel::coordinator_test
