#include <gtest/gtest.h>

#include "app/ai/ai_key.h"
#include "app/ai/ai_probes.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/aisettings/view/ai_settings_view.h"
#include "app/aisettings/view/model_menu.h"
#include "app/aisettings/view/stand_in_service_test.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/palette.h"
#include "platform/ui/host.h"
#include "testing/support/closed_port.h"
// Last: it brings Xlib's macros.
#include "testing/support/on_screen.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ondrel::testing::closedPort;
using ondrel::testing::ScriptedReply;
using ui::Query;
using KK = RivoZuvizo::KeyState::Kind;

class AISettingsPageTest : public AppModelTest {
protected:
    // The host goes first because its closure reads *model on each drawing; settle() then only
    // runs the loop, letting a check that is still open end before the base class takes the model
    // down. The model is null if a test never got as far as make().
    ~AISettingsPageTest() override {
        host.reset();
        if (model) settle();
    }

    // A real coordinator whose built-in providers talk to the stand-in.
    void open(const std::string& provider, std::optional<std::string> key = std::nullopt) {
        // The provider has to be in the defaults before make(), which builds the model from them.
        defaults->setString("aiProvider", provider);
        const auto stored = AIKey::read(provider);
        AIKey::cache(provider, std::nullopt);
        make();
        // An explicit key wins over the one stored earlier; with neither, the page opens without a
        // key.
        useStandInFor(*model, ai.url("/v1/"), provider, key ? key : stored);
        settle();
        host = std::make_unique<ui::Host>(
            [this] { return ui::View(AISettingsView(*model, model->dora(), model->settings())); }, ui::Size{560, 1400});
        host->render();
    }
    // Runs the loop until no check is running, moving virtual time for the custom provider's delayed check.
    bool settle() {
        // Waits for the check's steps and for the key state, so a test may read either one
        // afterwards. The result is false when the wait gave up.
        bool done = waitFor([&] {
            const auto& d = *model->dora();
            return !d.aiCheck.peek().anyRunning() && !d.keyState.peek().is(KK::checking);
        });
        // There is no host yet during the settle() inside open(), and none any more in the
        // destructor.
        if (host) host->render();
        return done;
    }
    bool has(const std::string& text) { return host->find(Query::text(text)).has_value(); }
    void tap(const std::string& text) { host->get(Query::text(text)).tap(); }
    std::vector<std::string> buttonsUnder(const std::string& id) {
        std::vector<std::string> out;
        for (auto& b : host->get(Query::id(id)).findAll(Query::role("button"))) out.push_back(b.text());
        return out;
    }

    // Its closure holds `this` and dereferences the model, so it must not draw once the model is
    // gone.
    std::unique_ptr<ui::Host> host;
};

TEST_F(AISettingsPageTest, APastedKeyIsStoredTrimmedThenChecked) {
    open("dora");
    EXPECT_TRUE(has("还没填 API key"));
    EXPECT_TRUE(has("在 Dora 创建 key，复制后粘贴到这里。"));
    // Two leading spaces and a line break imitate a careless copy; the stored key below has
    // neither.
    host->get(Query::role("secureField")).type("  sk-dora-0123456789abcdef\n");
    EXPECT_EQ(host->dump().find("sk-dora-0123"), std::string::npos) << "a secure field keeps the key out of the tree";
    tap("保存并检查");
    ASSERT_TRUE(waitFor([] { return AIKey::read("dora") == std::optional<std::string>("sk-dora-0123456789abcdef"); }));
    host->render();
    // Has to be read before settle(), since this text stands only while the check is still
    // running.
    EXPECT_TRUE(has("正在检查…"));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(has("已连接")) << host->dump();
    // The measured time differs from run to run, so only the words on both sides of the number are
    // compared.
    auto detail = host->get(Query::containing("Dora-3.1-flash · 响应约 ")).text();
    EXPECT_TRUE(detail.ends_with(" 秒")) << detail;
    // The mask keeps "sk-" and the last four characters: sk-dora-0123456789abcdef ends in cdef,
    // and the "dora" part is hidden too.
    EXPECT_TRUE(has("sk-••••••••••••cdef"));
    EXPECT_EQ(log.text().find("sk-dora-0123"), std::string::npos) << "the key is never logged";
    EXPECT_FALSE(host->find(Query::id("reach"))) << "a passed check hides the steps";
}

TEST_F(AISettingsPageTest, FailedChecksShowTheirTitleAndFixes) {
    // `buttons` lists the fixes in the order the card shows them, without the buttons it carries
    // in other states as well.
    struct Case {
        const char* what;
        std::string provider;
        int status;
        std::string title;
        std::vector<std::string> buttons;
    } cases[] = {
        {"bad key", "dora", 401, "这个 key 用不了", {"更换 key", "打开 Dora"}},
        {"no credit, with a site", "dora", 402, "这个 key 用不了", {"去充值"}},
        {"no model", "dora", 404, "模型用不了", {"换成推荐的 Dora-3.1-flash"}},
    };
    open("dora", "sk-dora-0123456789abcdef");
    // Starts from a model other than the recommended one, so that the 404 case has something to
    // switch to.
    model->settings().aiModel.set("Dora-3.0-flash");
    // The 404 case must stay last: its card is still drawn after the loop, where the switch to the
    // recommended model is tapped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case queues its own reply just before the check that is to receive it.
        ai.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(c.status, R"({"error":{"message":"x"}})"));
        ondrel::testing::runTask(model->dora()->check());
        host->render();
        EXPECT_TRUE(has(c.title)) << host->dump();
        auto steps = host->get(Query::id("keyCard"));
        std::vector<std::string> titles;
        for (auto& b : steps.findAll(Query::role("button"))) {
            auto t = b.text();
            // Whole titles are compared, so the standing button 更换 is dropped while the fix 更换 key
            // stays in the list.
            if (t != "更换" && t != "重新检查" && t != "移除") titles.push_back(t);
        }
        EXPECT_EQ(titles, c.buttons);
    }
    // The fixes do what they say.
    tap("换成推荐的 Dora-3.1-flash");
    EXPECT_EQ(model->settings().aiModel.peek(), "Dora-3.1-flash");
    // A check set off by the model change has to end before the next reply is queued, or it could
    // take that reply.
    settle();
    ai.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(402, "{}"));
    ondrel::testing::runTask(model->dora()->check());
    host->render();
    tap("去充值");
    EXPECT_EQ(ui->openedURLs.back(), AIProvider::dora().site->absoluteString());
    ai.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(401, "{}"));
    ondrel::testing::runTask(model->dora()->check());
    host->render();
    tap("打开 Dora");
    EXPECT_EQ(ui->openedURLs.back(), AIProvider::dora().site->absoluteString());
    tap("更换 key");
    EXPECT_TRUE(host->find(Query::role("secureField"))) << "the key entry opens";
    EXPECT_TRUE(has("取消"));
}

TEST_F(AISettingsPageTest, NoCreditOnAServiceWithoutAKeyPageTopsUpAtTheFixedHomePage) {
    useAIStandIn();
    open("custom", "k-custom");
    // The model list and the chat call both answer 402, so the check meets the missing credit
    // whichever it asks first.
    ai.enqueue("GET", "/v1/models", ScriptedReply::json(402, "{}"));
    ai.setDefault("POST", "/v1/chat/completions", ScriptedReply::json(402, "{}"));
    ondrel::testing::runTask(model->dora()->check());
    host->render();
    ASSERT_TRUE(host->find(Query::id("key"))) << host->dump();
    tap("去充值");
    EXPECT_EQ(ui->openedURLs.back(), "https://openrouter.ai/");
}

TEST_F(AISettingsPageTest, AClosedPortCannotBeReached) {
    // Address and model are both written before open(), so the page has a complete service to
    // check. Nothing listens on the port, which makes the connection itself fail.
    defaults->setString("aiCustomBase", "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1/");
    defaults->setStringMap("aiModels", {{"custom", "m"}});
    open("custom", "k-custom");
    ondrel::testing::runTask(model->dora()->check());
    host->render();
    EXPECT_TRUE(has("暂时连不上")) << host->dump();
    EXPECT_TRUE(host->find(Query::containing("这台电脑访问不到 127.0.0.1")));
    EXPECT_TRUE(buttonsUnder("reach").empty()) << "a host on this machine gets no proxy advice";
}

TEST_F(AISettingsPageTest, AnOpenRouterKeyOnDoraSwitchesTheProviderAndStoresItThere) {
    open("dora");
    const std::string key = "sk-or-v1-0123456789abcdef";
    host->get(Query::role("secureField")).type(key);
    tap("保存并检查");
    EXPECT_TRUE(has("这是 OpenRouter 的 key。"));
    // The key's beginning shows it belongs elsewhere, so saving only asks; nothing is stored under
    // either provider until the switch is tapped.
    EXPECT_FALSE(AIKey::read("dora"));
    tap("改用 OpenRouter");
    EXPECT_EQ(model->settings().aiProvider.peek(), "openrouter");
    // The provider has changed by the time the tap returns, while the stored key is waited for.
    ASSERT_TRUE(waitFor([&] { return AIKey::read("openrouter") == std::optional<std::string>(key); }));
    settle();
    EXPECT_FALSE(has("这是 OpenRouter 的 key。")) << "the provider change clears the hint";
}

TEST_F(AISettingsPageTest, AManagementKeyIsRefusedAndStaysInTheField) {
    open("zenmux");
    host->get(Query::role("secureField")).type("sk-mg-v1-abc");
    tap("保存并检查");
    EXPECT_TRUE(host->find(Query::containing("管理 key")));
    // Unlike an OpenRouter key typed on Dora's page, this one brings no offer to switch, and the
    // typed text stays for the user to correct.
    EXPECT_FALSE(has("改用 ZenMux"));
    EXPECT_FALSE(AIKey::read("zenmux"));
    EXPECT_EQ(host->get(Query::role("secureField")).value(), "sk-mg-v1-abc");
}

TEST_F(AISettingsPageTest, UsageTableAndModelCard) {
    open("openrouter", "sk-or-v1-0123456789abcdef");
    EXPECT_TRUE(has("现在能用的"));
    EXPECT_TRUE(has("只有 Dora")) << "OpenRouter cannot clone";
    EXPECT_FALSE(host->find(Query::id("models")));
    tap("自己选模型");
    // Whether the model card is open is kept in the model and not in the view, which is why a test
    // can also open it by setting this value.
    EXPECT_TRUE(model->aiModelsOpen.peek());
    ASSERT_TRUE(host->find(Query::id("models")));
    EXPECT_TRUE(has("文字模型"));
    EXPECT_TRUE(has("声音模型"));
}

TEST_F(AISettingsPageTest, CustomPageOpensTextAndShowsTheStandInsModels) {
    useAIStandIn();
    // One id has a vendor before a slash and two have none, which gives the menu one vendor group
    // and one group for the others.
    ai.setDefault("GET", "/v1/models", ScriptedReply::json(200, R"({"data":[{"id":"local-model"},{"id":"vendor/big"},{"id":"solo"}]})"));
    open("custom", "k-custom-0123456789abcdef");
    ondrel::testing::runTask(model->dora()->check());
    host->render();
    EXPECT_TRUE(has("翻译和纪要"));
    EXPECT_TRUE(has("地址")) << "shown before any check passed, the page opens the text section";
    // The model menu lists the service's catalogue grouped.
    ASSERT_FALSE(model->dora()->catalog.peek().empty()) << model->dora()->aiCheck.peek().summary() << log.text();
    auto menus = host->findAll(Query::role("menu"));
    ASSERT_FALSE(menus.empty());
    menus.front().tap();
    ASSERT_TRUE(host->openMenu());
    auto titles = host->openMenu()->titles();
    // All 3 ids are counted because none is recommended: vendor/big goes under vendor, local-model
    // and solo under 其他. titles() lists the groups and not the ids inside them.
    EXPECT_EQ(titles, (std::vector<std::string>{"# 全部 3 个", "vendor", "其他", "---", "填其他模型名…"}));
    // The item sits inside the vendor group and is chosen by its full id, which is also what gets
    // stored.
    EXPECT_TRUE(host->chooseMenuItem("vendor/big"));
    EXPECT_EQ(model->settings().aiModels.peek().at("custom"), "vendor/big");
    settle();
}

TEST_F(AISettingsPageTest, CustomAddressesAreSavedAsTypedWithTheirNotes) {
    useAIStandIn(false);
    defaults->setString("aiCustomBase", "");
    open("custom");
    EXPECT_TRUE(has("填上地址和模型"));
    // The field is reached through its section: from the header up to the parent, then down to the
    // first text field.
    auto address = host->get(Query::id("header.text")).parent()->find(Query::role("textField"));
    ASSERT_TRUE(address);
    address->type("http://api.example.com/v1");
    // The note is there while the text is only a draft; Return, which saves it, comes afterwards.
    EXPECT_TRUE(host->find(Query::id("addressProblem")));
    host->pressReturn();
    host->render();
    EXPECT_EQ(model->settings().aiCustomBase.peek(), "http://api.example.com/v1") << "saving is never blocked";
    EXPECT_TRUE(has("key 只存在这台电脑上（只有你的账户能读），只发给 你填的地址"));
}

TEST_F(AISettingsPageTest, AProviderChangeResetsTheDrafts) {
    open("dora");
    host->get(Query::role("secureField")).type("sk-or-v1-0123456789abcdef");
    tap("保存并检查");
    ASSERT_TRUE(has("这是 OpenRouter 的 key。"));
    // Set in the settings and not through the page, so the page itself has to notice the new
    // provider and drop both the hint and the draft.
    model->settings().aiProvider.set("openai");
    host->render();
    EXPECT_FALSE(has("这是 OpenRouter 的 key。"));
    EXPECT_EQ(host->get(Query::role("secureField")).value(), "");
}

// The service page with failed steps and its models open, and the custom page with every section open, on
// the X server (kept when ONDREL_SCREENSHOT_DIR names a folder).
TEST_F(AISettingsPageTest, TranslationCardFollowsTheHealth) {
    open("dora", "sk-dora-0123456789abcdef");
    using Hint = AICheck::ProxyHint;
    // `card` says whether the card is drawn at all, `line` is its sentence about the subtitles,
    // and an empty `proxy` means the proxy line must be absent. With googleDown set,
    // sentencesUntranslated decides the sentence and the hint decides the proxy line,
    // independently of each other.
    struct Case {
        const char* what;
        TranslationHealth health;
        bool card;
        const char* line;
        std::optional<std::string> proxy;
    } cases[] = {
        {"healthy, a proxy hint alone shows nothing", {.proxy = Hint::none()}, false, nullptr, std::nullopt},
        {"down, sentences still translated", {.googleDown = true}, true, "说话时的字幕要等说完一句才有翻译。", std::nullopt},
        {"down, sentences untranslated, proxy app running",
         {.sentencesUntranslated = true, .googleDown = true, .proxy = Hint::appRunning(7890)}, true,
         "新字幕暂时只有原文，连上后自动继续。", "代理软件在运行（端口 7890），但没开系统代理。在代理软件里打开“系统代理”。"},
        {"down, no proxy", {.googleDown = true, .proxy = Hint::none()}, true, "说话时的字幕要等说完一句才有翻译。",
         "这台电脑没开代理。在国内通常要开代理才能翻译。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The health is set directly, so no probe of the network takes part.
        model->translationHealth.set(c.health);
        host->render();
        auto card = host->find(Query::id("translationCard"));
        ASSERT_EQ(card.has_value(), c.card) << host->dump();
        if (!card) continue;
        EXPECT_TRUE(card->find(Query::text("翻译连不上")));
        // `line` is null only in the case without a card, which has already left this round; a
        // string cannot be built from null.
        EXPECT_TRUE(card->find(Query::text(c.line)));
        auto proxy = card->find(Query::id("proxyLine"));
        ASSERT_EQ(proxy.has_value(), c.proxy.has_value());
        if (proxy) {
            EXPECT_TRUE(proxy->find(Query::text(*c.proxy)));
        }
        // Under the key card, above the usage table.
        EXPECT_LT(card->frame().minY(), host->get(Query::text("现在能用的")).frame().minY());
        // Measured from the key card's lower edge, so the two cards may not overlap; y grows
        // downwards.
        EXPECT_GT(card->frame().minY(), host->get(Query::id("keyCard")).frame().maxY());
        card->get(Query::text("怎么设置代理")).tap();
        EXPECT_EQ(ui->openedURLs.back(), ProxyProbe::helpURL());
    }
}

TEST_F(AISettingsPageTest, BothPagesOnTheScreen) {
    open("openrouter", "sk-or-v1-0123456789abcdef");
    // The key request fails with 402, which keeps the steps on the page for the first picture.
    ai.enqueue("GET", "/v1/key", ScriptedReply::json(402, "{}"));
    ondrel::testing::runTask(model->dora()->check());
    model->aiModelsOpen.set(true);
    ondrel::testing::OnScreen screen(loop());
    // With the settings window's margins around the page.
    auto& page = screen.open(
        [this] { return ui::View(AISettingsView(*model, model->dora(), model->settings())).padding(ui::EdgeInsets{28, 40, 28, 40}); },
        640, "AI");
    ASSERT_TRUE(page.find(Query::id("key"))) << "failed steps shown";
    ASSERT_TRUE(page.find(Query::id("models")));
    screen.expectShown("ai_service_page_failed");

    model->settings().aiProvider.set("custom");
    model->settings().aiCustomBase.set(ai.url("/v1/"));
    model->settings().aiModels.set({{"custom", "local-model"}});
    model->settings().aiVoiceModels.set({{"custom", "qwen3-tts"}});
    model->settings().aiCustomRecognize.set(true);
    // Applied once after all the custom settings are in place, so the client takes them up
    // together.
    model->applyAIService();
    page.render();
    page.get(Query::id("header.voice")).tap();
    // Tapping the header of an open section would close it, so it is tapped only when the address
    // is not on the page.
    if (!page.find(Query::text("地址"))) page.get(Query::id("header.text")).tap();
    ASSERT_TRUE(page.find(Query::id("voice.model")));
    ASSERT_TRUE(page.find(Query::id("hear.model")));
    screen.expectShown("ai_custom_page_open");
    settle();
}

}  // namespace
}  // namespace ondrel::coordinator_test
