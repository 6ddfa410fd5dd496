/*
 * Checks the account strip and the live bar by setting observable state on the model, the relay
 * and the interpreter, rendering into an off-screen host, and querying the result by identifier,
 * text or role. Table-driven cases reuse one model, so a case must set each input it depends on,
 * or it inherits the previous one's. Taps go through the host to the real actions, and the
 * resulting pane and section are read back from the model. The row logic of the bar is also tested
 * without a host, by calling rows() directly.
 */
#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/palette.h"
#include "app/sidebar/live_now_bar.h"
#include "app/sidebar/sidebar_account.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Query;
using Phase = Interpreter::Phase;
using Row = LiveNowBar::Row;

class SidebarViewsTest : public coordinator_test::AppModelTest {
protected:
    SidebarViewsTest() { make(false); }
};

TEST_F(SidebarViewsTest, AccountStripFollowsTheRelayState) {
    RelayClient& relay = *model->relay();
    // One host serves all the cases, so the sign-in button also has to appear, turn disabled and
    // vanish as the state changes, not just be right on a first build.
    ui::Host host([this] { return ui::View(SidebarAccount{*model, *model->relay()}); }, {264, 60});
    struct Case {
        std::string what;
        std::optional<RelayClient::DeviceAuth> auth;
        bool signingIn;
        std::optional<RelayClient::Account> account;
        std::string name;
        std::optional<std::string> button;  // the sign-in button's title; none when absent
        bool enabled;
    };
    const RelayClient::DeviceAuth auth{"user-1", "secret-1"};
    const std::vector<Case> cases{
        {"signed out", std::nullopt, false, std::nullopt, "未登录", "登录", true},
        {"waiting", std::nullopt, true, std::nullopt, "未登录", "等待登录…", false},
        {"signed in, no account yet", auth, false, std::nullopt, "已登录", std::nullopt, true},
        {"signed in, account without address", auth, false, RelayClient::Account{}, "已登录", std::nullopt, true},
        {"signed in with address", auth, false, RelayClient::Account{"ada@example.com", "Ada", std::nullopt}, "ada@example.com",
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay.auth.set(c.auth);
        relay.signingIn.set(c.signingIn);
        relay.account.set(c.account);
        host.render();
        EXPECT_EQ(host.get(Query::id("name")).text(), c.name);
        auto button = host.find(Query::id("signIn"));
        // This has to be an assertion that stops the test: the block below dereferences the button
        // whenever the case expects one.
        ASSERT_EQ(bool(button), bool(c.button));
        if (c.button) {
            EXPECT_EQ(button->text(), *c.button);
            EXPECT_EQ(button->isEnabled(), c.enabled);
        }
    }
    EXPECT_EQ(host.get(Query::id("account")).tooltip(), "账号");
    EXPECT_EQ(host.get(Query::id("gear")).tooltip(), "设置");
}

TEST_F(SidebarViewsTest, GearAndAccountButtonsSwitchThePanes) {
    // Starts from a section other than account, so that the gear keeping it and the account button
    // replacing it give different results.
    model->settingsSection.set(SettingsSection::overlay);
    ui::Host host([this] { return ui::View(SidebarAccount{*model, *model->relay()}); }, {264, 60});
    // Looks the symbol up anew at each call, because a tap changes the state it is built from.
    auto gearSymbol = [&] { return host.get(Query::id("gear")).get(Query::role("image")); };
    EXPECT_EQ(*gearSymbol().foreground(), Palette::secondary);
    host.get(Query::id("gear")).tap();
    EXPECT_EQ(model->mainPane.peek(), MainPane::settings);
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::overlay) << "the gear keeps the section";
    EXPECT_EQ(gearSymbol().foreground()->name(), ODColors::accent.name());
    host.get(Query::id("gear")).tap();
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
    host.get(Query::id("account")).tap();
    EXPECT_EQ(model->mainPane.peek(), MainPane::settings);
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::account);
}

TEST_F(SidebarViewsTest, ALongAddressIsCutInTheMiddleAndTheGearKeepsItsPlace) {
    model->relay()->auth.set(RelayClient::DeviceAuth{"u", "s"});
    // 290 letters plus the 12 characters of the domain part make 302, far more than a strip 264
    // points wide can show on one line.
    const std::string address = std::string(290, 'a') + "@example.com";
    model->relay()->account.set(RelayClient::Account{address, std::nullopt, std::nullopt});
    ui::Host host([this] { return ui::View(SidebarAccount{*model, *model->relay()}); }, {264, 60});
    auto name = host.get(Query::id("name"));
    EXPECT_EQ(name.lineCount(), 1);
    EXPECT_NE(name.shownText(), address);
    EXPECT_TRUE(name.shownText().starts_with("aaa")) << name.shownText();
    EXPECT_TRUE(name.shownText().ends_with(".com")) << name.shownText();
    EXPECT_NE(name.shownText().find("…"), std::string::npos);
    auto gear = host.get(Query::id("gear")).frame();
    EXPECT_EQ(gear.size().width, 30);
    // The strip's right padding is 6 + 8 = 14, so the gear must end at 250 however long the name
    // is. A name that refused to shrink would push it out.
    EXPECT_NEAR(gear.maxX(), 264 - 14, 0.5);
}

TEST_F(SidebarViewsTest, LiveBarRowsWhileInterpretingAndOutside) {
    Interpreter& in = model->interpreter();
    struct Case {
        std::string what;
        bool running;
        Interpreter::LiveText them, me;
        std::string source, translation;
        std::vector<Lang> ask;
        std::vector<Row> rows;
    };
    // Blank text on both sides gives no row, while one filled side is enough. While interpreting,
    // rows come from the two live texts, the other side first. Outside, they come from the source
    // and translation, and the live texts are ignored. A leading "你：" there marks the sentence as
    // mine and is removed along with the surrounding spaces. The translation is dropped when it is
    // the unavailable placeholder or while a language is being asked for.
    const std::vector<Case> cases{
        {"interpreting, nothing said", true, {" ", "\n"}, {}, "", "", {}, {}},
        {"the other side only", true, {"Hello", "你好"}, {}, "", "", {}, {{"对方", "Hello", "你好", false}}},
        {"me only, no source", true, {}, {"", "Bonjour"}, "", "", {}, {{"你", "", "Bonjour", true}}},
        {"both", true, {"a", ""}, {"b", "c"}, "", "", {}, {{"对方", "a", "", false}, {"你", "b", "c", true}}},
        {"outside, my sentence", false, {"x", "y"}, {}, " 你：早上好 ", "Good morning", {}, {{"你", "早上好", "Good morning", true}}},
        {"outside, placeholder translation", false, {}, {}, "Hola", "翻译暂不可用", {}, {{"对方", "Hola", "", false}}},
        {"outside, language asked", false, {}, {}, "Hola", "你好", {Lang{"Español", "es-ES", "es"}}, {{"对方", "Hola", "", false}}},
        {"outside, nothing", false, {}, {}, "  ", "x", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in.phase.set(c.running ? Phase::live() : Phase::idle());
        in.liveThem.set(c.them);
        in.liveMe.set(c.me);
        model->liveSource.set(c.source);
        model->liveTranslation.set(c.translation);
        model->languageAsk.set(c.ask);
        EXPECT_EQ((LiveNowBar{*model, in}.rows()), c.rows);
    }
}

// The bar fills and empties with each turn: the views beside it keep what they built.
TEST_F(SidebarViewsTest, TheLiveBarFillingAndEmptyingBuildsOnlyItself) {
    Interpreter& in = model->interpreter();
    in.phase.set(Phase::live());
    int pageBuilt = 0;
    struct Page {
        // Counts through a pointer because body() is const and the page is made afresh whenever
        // the root closure runs.
        int* built;
        ui::View body() const {
            ++*built;
            return ui::Text("page");
        }
    };
    ui::Host host(
        [&] {
            return ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                              {ui::View(Page{&pageBuilt}), ui::View(LiveNowBar{*model, model->interpreter()})});
        },
        {600, 200});
    host.render();
    // The baseline is taken after the first render, so only builds caused by the turns below are
    // counted.
    const int fullBuilds = host.fullBuilds(), pages = pageBuilt;
    const double pageHeight = host.get(Query::text("page")).frame().height;
    using LiveText = Interpreter::LiveText;
    // Fills, empties, fills with a source alone, then goes blank with a single space, which must
    // hide the bar just as empty text does.
    for (const LiveText& said : {LiveText{"Hello", "你好"}, LiveText{}, LiveText{"Again", ""}, LiveText{" ", ""}}) {
        SCOPED_TRACE(said.src);
        in.liveThem.set(said);
        host.render();
        const bool shown = !said.src.empty() && said.src != " ";
        EXPECT_EQ(bool(host.find(Query::id("liveNowBar"))), shown);
        if (shown) {
            EXPECT_TRUE(host.find(Query::text(said.src)));
        }
        // The bar sits under the page in the same stack, so its coming and going must not resize
        // the page.
        EXPECT_EQ(host.get(Query::text("page")).frame().height, pageHeight);
    }
    EXPECT_EQ(host.fullBuilds(), fullBuilds) << "the whole tree was built again";
    EXPECT_EQ(pageBuilt, pages) << "the view beside the bar was built again";
}

TEST_F(SidebarViewsTest, LiveBarIsAbsentWithoutRowsAndShowsTheMarkerForNoticesOutsideInterpreting) {
    Interpreter& in = model->interpreter();
    ui::Host host([this] { return ui::View(LiveNowBar{*model, model->interpreter()}); }, {600, 200});
    EXPECT_FALSE(host.find(Query::id("liveNowBar")));
    // The third field being true is enough to bring up the bar with its marker, although there is
    // no row to show.
    model->cloud.set(CloudState{std::nullopt, false, true, std::nullopt});
    host.render();
    EXPECT_TRUE(host.find(Query::text("此刻")));
    EXPECT_FALSE(host.find(Query::id("row0")));
    // Connecting already counts as interpreting: the cloud state is still set, yet the bar goes
    // away until somebody has said something.
    in.phase.set(Phase::connecting());
    host.render();
    EXPECT_FALSE(host.find(Query::id("liveNowBar"))) << "no notices while interpreting";
    in.liveMe.set({"我说", "I say"});
    host.render();
    auto who = host.get(Query::id("row0")).get(Query::id("who"));
    EXPECT_EQ(who.text(), "你");
    EXPECT_EQ(*who.foreground(), Palette::accentInk);
    EXPECT_EQ(host.get(Query::id("liveNowBar")).background(), Palette::accentWash);
    // A long sentence keeps its last two lines: the beginning is cut.
    std::string lots;
    // Sixty numbered words and a final END make it visible which part survives: the end must be
    // there and word0 must be gone.
    for (int i = 0; i < 60; ++i) lots += "word" + std::to_string(i) + " ";
    lots += "END";
    in.liveMe.set({lots, ""});
    host.render();
    auto src = host.get(Query::id("row0")).get(Query::id("src"));
    EXPECT_EQ(src.lineCount(), 2);
    EXPECT_TRUE(src.shownText().ends_with("END")) << src.shownText();
    EXPECT_FALSE(src.shownText().starts_with("word0 "));
}

}  // namespace
}  // namespace ondrel
