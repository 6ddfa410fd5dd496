#include "app/panel/ondrel_panel_view.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/settings/ondrel_languages.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Query;
using Engine = OndrelSettings::Engine;
using Phase = Interpreter::Phase;

class PanelTest : public coordinator_test::AppModelTest {
protected:
    OndrelPanelView panel() {
        AppModel& m = model ? *model : make();
        return OndrelPanelView{m, m.settings(), m.ondrel(), *m.relay(), m.interpreter(), m.installer(), *m.store()};
    }
    static std::string flagged(const std::string& code) {
        const OndrelLanguage* row = OndrelLanguages::named(code);
        return row->flag + "  " + row->label;
    }
};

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
    const std::vector<Case> cases{
        {"en", std::nullopt, {"en"}, {flagged(ondrelLanguages()[0].code)}, all},
        {"en", std::nullopt, {"ja", "xx-unknown", "de"}, {"# 最近", flagged("ja"), flagged("de"), "---"}, all + 4},
        {"fr", std::vector<std::string>{"ja", "en", "nope"}, {"de", "en"}, {"# 最近", flagged("en"), "---", flagged("ja"), flagged("en")}, 5},
    };
    for (const auto& c : cases) {
        ui::OpenMenu menu{OndrelPanelView::languageItems(c.code, c.options, c.recent, pick)};
        auto titles = menu.titles();
        ASSERT_GE(titles.size(), c.head.size());
        EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + long(c.head.size())), c.head);
        EXPECT_EQ(titles.size(), c.count);
        for (const auto& item : menu.items) EXPECT_FALSE(item.checked) << "no item is marked as the current one";
    }
    ui::OpenMenu{OndrelPanelView::languageItems("en", std::nullopt, {}, pick)}.choose(flagged("ko"));
    EXPECT_EQ(picked, std::vector<std::string>{"ko"});
    EXPECT_EQ(ondrelLanguages().size(), 79u);
}

TEST_F(PanelTest, LanguageBarShowsBothSidesAndWritesPicksAndSwaps) {
    OndrelPanelView p = panel();
    p.ondrel.mine.set("zh-Hans");
    p.ondrel.theirs.set("en");
    ui::Host host([p] { return p.languageBar(); }, {356, 80});
    auto theirs = host.get(Query::id("theirs")).get(Query::id("language"));
    EXPECT_EQ(theirs.text(), OndrelLanguages::named("en")->label);
    EXPECT_EQ(*theirs.foreground(), ui::Color::primary());
    EXPECT_EQ(host.get(Query::id("mine")).get(Query::id("language")).text(), OndrelLanguages::named("zh-Hans")->label);
    EXPECT_EQ(host.get(Query::id("swap")).tooltip(), "交换");
    host.get(Query::id("swap")).tap();
    EXPECT_EQ(p.ondrel.mine.peek(), "en");
    EXPECT_EQ(p.ondrel.theirs.peek(), "zh-Hans");
    EXPECT_EQ(defaults->string("ondrel.mine"), "en");
    // Picking on the other side through its menu.
    host.get(Query::id("theirs")).tap();
    ASSERT_TRUE(host.openMenu());
    EXPECT_TRUE(host.chooseMenuItem(flagged("ja")));
    EXPECT_EQ(p.ondrel.theirs.peek(), "ja");
    // A code the table lacks shows the code itself, with no flag, in the primary colour.
    p.ondrel.mine.set("tlh");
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
    EXPECT_EQ(free.tooltip(), "Intel 芯片的 Mac 不能在本机识别语音，请用 Live");
    EXPECT_EQ(free.get(Query::id("mark")).symbolName(), "circle");
    free.get(Query::text("免费 · 本机")).tap();
    EXPECT_EQ(p.ondrel.engine.peek(), Engine::interpret) << "the on-device choice is disabled";
    EXPECT_EQ(changes, 0);
    live.get(Query::text("Live · 自然语音")).tap();
    EXPECT_EQ(changes, 1) << "choosing sends the coordinator's change notice";
}

TEST_F(PanelTest, MyVoiceDetailByHoldToTalkAndKeys) {
    OndrelPanelView p = panel();
    p.ondrel.mine.set("zh-Hans");
    p.ondrel.theirs.set("en");
    const std::string mine = OndrelLanguages::named("zh-Hans")->label, theirs = OndrelLanguages::named("en")->label;
    p.ondrel.pushToTalk.set(false);
    EXPECT_EQ(p.myVoiceDetail(), mine + " → " + theirs);
    p.ondrel.pushToTalk.set(true);
    std::string keys;
    for (const auto& k : p.settings.talkKey.peek().keys()) keys += (keys.empty() ? "" : " ") + k;
    EXPECT_EQ(p.myVoiceDetail(), "按住 " + keys + " 说" + mine + "，对方听到" + theirs);
    p.ondrel.theirs.set("tlh");
    EXPECT_EQ(p.myVoiceDetail(), "按住 " + keys + " 说" + mine + "，对方听到tlh") << "a code the table lacks shows itself";
}

}  // namespace
}  // namespace ondrel
