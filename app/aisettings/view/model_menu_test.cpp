/*
 * Checks the menu's items as a plain list, then works the menu and the commit field in a Host
 * through taps and keys. The callbacks only append to vectors, so a test sees how often something
 * was reported as well as what. They never change the values handed to the views, so each
 * comparison is made with the starting value.
 */
#include <gtest/gtest.h>

#include "app/aisettings/view/model_menu.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Host;
using ui::Query;
using ui::View;

// Installs a headless backend around each test.
class InputViewsTest : public testing::MainLoopTest {
protected:
    void SetUp() override { previous = ui::Backend::install(std::make_shared<ui::HeadlessBackend>()); }
    void TearDown() override { ui::Backend::install(previous); }
    // The backend that was installed before; TearDown puts it back, so later tests in the same
    // process do not inherit the headless one.
    std::shared_ptr<ui::Backend> previous;
};

TEST_F(InputViewsTest, MenuItemsRecommendedFirstThenGroupsThenTyping) {
    ModelMenu empty{"", {}, {}, [](const std::string&) {}};
    std::vector<std::string> titles;
    // A separator's title is empty, as the second half of this test shows, so it is spelled out
    // here.
    for (const auto& i : empty.items([] {})) titles.push_back(i.kind == ui::MenuItem::Kind::separator ? "---" : i.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"---", "填其他模型名…"}));

    // The catalogue repeats both recommended ids in another order, which leaves no rest to group.
    // One model has a note and the other has none, so both forms of the title are covered.
    ModelMenu only{"a/x", {{"a/x", "快"}, {"b/y", ""}}, {"b/y", "a/x"}, [](const std::string&) {}};
    titles.clear();
    for (const auto& i : only.items([] {})) titles.push_back(i.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"推荐", "a/x  ·  快", "b/y", "", "填其他模型名…"}))
        << "a catalogue of recommended ids only has no other section";
}

TEST_F(InputViewsTest, TypingANamePicksItTrimmedAndBlanksPickNothing) {
    std::vector<std::string> picked;
    Host host([&] { return View(ModelMenu{"cur", {}, {"z"}, [&](const std::string& id) { picked.push_back(id); }}); },
              {400, 80});
    host.render();
    host.get(Query::role("menu")).tap();
    ASSERT_TRUE(host.chooseMenuItem("填其他模型名…"));
    host.render();
    auto field = host.get(Query::role("textField"));
    EXPECT_EQ(field.value(), "cur") << "starts from the value";
    field.tap();
    // Selects the "cur" the field starts with, so the typed text replaces it instead of joining
    // it.
    host.editKey("a", ui::KeyModifiers::cmd());
    host.typeText("  my-model \t");
    host.pressReturn();
    host.render();
    EXPECT_EQ(picked, (std::vector<std::string>{"my-model"}));
    EXPECT_FALSE(host.find(Query::role("textField"))) << "the typing state closes";

    host.get(Query::role("menu")).tap();
    ASSERT_TRUE(host.chooseMenuItem("填其他模型名…"));
    host.render();
    host.get(Query::role("textField")).tap();
    host.editKey("a", ui::KeyModifiers::cmd());
    // Three spaces trim to nothing. This round confirms with 好 where the first used Return.
    host.typeText("   ");
    host.get(Query::text("好")).tap();
    EXPECT_EQ(picked.size(), 1u) << "blanks pick nothing";
    EXPECT_FALSE(host.find(Query::role("textField")));
}

// A field commits its trimmed text on Return, on Tab, on a click elsewhere and when it leaves the screen
// while focused, and only when the text differs from the stored value.
TEST_F(InputViewsTest, CommitFieldFocusSequences) {
    std::vector<std::string> first, second;
    std::string firstValue = "old", secondValue = "kept";
    bool shown = true;
    Host host(
        [&] {
            return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                              {View(CommitField{"模型", "例如", firstValue, [&](const std::string& t) { first.push_back(t); }}),
                               shown ? View(CommitField{"地址", "跟上面一样", secondValue,
                                                        [&](const std::string& t) { second.push_back(t); }})
                                     : View(),
                               ui::Text("elsewhere").frame(200.0, 40.0)});
        },
        {400, 200});
    host.render();
    auto fields = host.findAll(Query::role("textField"));
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].value(), "old");
    fields[0].tap();
    host.pressKey(ui::Key::tab);
    EXPECT_TRUE(first.empty()) << "tabbing away from an unchanged field commits nothing";
    // Back to the first field, whose text is then selected and replaced.
    host.pressKey(ui::Key::tab, ui::KeyModifiers{.shift = true});
    host.editKey("a", ui::KeyModifiers::cmd());
    host.typeText("  qwen3-tts  ");
    // Commits the first field and moves the focus to the second, where the next keys go.
    host.pressKey(ui::Key::tab);
    EXPECT_EQ(first, (std::vector<std::string>{"qwen3-tts"}));
    host.editKey("a", ui::KeyModifiers::cmd());
    host.editKey(ui::Key::backspace);
    host.pressReturn();
    EXPECT_EQ(second, (std::vector<std::string>{""})) << "clearing a stored value commits the empty text";
    // Return left the focus in the emptied field, so typing simply goes on there.
    host.typeText("http://x");
    host.get(Query::text("elsewhere")).tap();
    EXPECT_EQ(second.back(), "http://x") << "a click elsewhere";
    host.findAll(Query::role("textField"))[1].tap();
    host.typeText("/v1");
    shown = false;
    // `shown` is a plain variable that the host does not watch, so the redraw has to be asked for.
    host.invalidate();
    host.render();
    EXPECT_EQ(second.back(), "http://x/v1") << "leaving the screen";
}

}  // namespace
}  // namespace ondrel
