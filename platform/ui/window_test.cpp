#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/storage/defaults.h"
#include "platform/runtime/published.h"
#include "platform/ui/controls.h"
#include "platform/ui/localized_text.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

class WindowLayer : public testing::MainLoopTest {
protected:
    void SetUp() override {
        previousBackend = Backend::install(backend);
        storage::Defaults::setStandard(defaults);
    }
    void TearDown() override { Backend::install(previousBackend); }
    std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
    std::shared_ptr<Backend> previousBackend;
    std::shared_ptr<storage::MemoryDefaults> defaults = std::make_shared<storage::MemoryDefaults>();
};

TEST_F(WindowLayer, FrameKeepsTheMinimumSizeAndIsRememberedByName) {
    WindowOptions o;
    o.size = {600, 400};
    o.minSize = Size{500, 300};
    o.frameAutosaveName = "main";
    {
        Window w([] { return Text("hi"); }, o);
        w.setFrame({10, 20, 300, 350});
        EXPECT_EQ(w.frame(), (Rect{10, 20, 500, 350}));
        EXPECT_EQ(w.host().size(), (Size{500, 350}));
    }
    Window again([] { return Text("hi"); }, o);
    EXPECT_EQ(again.frame(), (Rect{10, 20, 500, 350}));
}

TEST_F(WindowLayer, ShowCloseAndKeyWindow) {
    WindowOptions panel;
    panel.panel = panel.nonActivating = true;
    Window main([] { return Text("main"); }, {});
    Window hud([] { return Text("hud"); }, panel);
    bool closed = false;
    main.onClose = [&] { closed = true; };
    main.show();
    hud.show();
    EXPECT_EQ(Window::keyWindow(), &main) << "a non-activating panel does not take the key";
    EXPECT_TRUE(main.host().find(Query::text("main")));
    main.shouldClose = [] { return false; };
    main.close();
    EXPECT_TRUE(main.isVisible());
    main.shouldClose = nullptr;
    main.close();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(main.isVisible());
}

TEST_F(WindowLayer, VisibleWindowsRedrawWhenWhatTheyReadChanges) {
    runtime::Published<int> count(1);
    runtime::Published<int> other(1);
    Window reader([&] { return LocalizedText("共 %lld 条", count.get()); }, {});
    Window bystander([&] { return Text(std::to_string(other.get())); }, {});
    reader.show();
    bystander.show();
    int before = bystander.host().renderCount();
    count.set(2);
    runUntilIdle();
    EXPECT_FALSE(reader.host().needsRender());
    EXPECT_TRUE(reader.host().find(Query::text("共 2 条")));
    EXPECT_EQ(bystander.host().renderCount(), before);
}

TEST_F(WindowLayer, AlertsAndPanelsAnswerFromTheScript) {
    backend->alertResponses.push_back(1);
    backend->openResponses.push_back(std::vector<std::string>{"/tmp/a.m4a"});
    Alert a;
    a.messageText = "Delete?";
    a.buttons = {"Delete", "Cancel"};
    EXPECT_EQ(runAlert(a), 1);
    EXPECT_EQ(runAlert(a), 0);
    ASSERT_EQ(backend->alerts.size(), 2u);
    EXPECT_EQ(backend->alerts[0].messageText, "Delete?");
    EXPECT_EQ(runOpenPanel({})->front(), "/tmp/a.m4a");
    EXPECT_FALSE(runSavePanel({}));
}

TEST_F(WindowLayer, MainMenuKeyEquivalentsHonourValidation) {
    int quits = 0, records = 0;
    bool canRecord = false;
    MenuItem record = MenuItem::button("Record", [&] { ++records; }).key("r");
    record.validate = [&] { return canRecord; };
    MainMenu::set({MenuItem::sub("App", {MenuItem::button("Quit", [&] { ++quits; }).key("q")}),
                   MenuItem::sub("File", {record})});
    EXPECT_TRUE(MainMenu::performKeyEquivalent("q", KeyModifiers::cmd()));
    EXPECT_FALSE(MainMenu::performKeyEquivalent("r", KeyModifiers::cmd()));
    canRecord = true;
    EXPECT_TRUE(MainMenu::performKeyEquivalent("r", KeyModifiers::cmd()));
    EXPECT_FALSE(MainMenu::performKeyEquivalent("q", {}));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(records, 1);
    MainMenu::set({});
}

TEST_F(WindowLayer, StatusItemPopoverAndPasteboard) {
    StatusItem item;
    Popover pop([] { return Text("panel").frame(356.0, 200.0); });
    item.onClick = [&](bool) { pop.isShown() ? pop.close() : pop.show(item.buttonFrame()); };
    item.setToolTip("Ondrel");
    item.click();
    EXPECT_TRUE(pop.isShown());
    EXPECT_EQ(pop.contentSize(), (Size{356, 200}));
    EXPECT_TRUE(pop.host().find(Query::text("panel")));
    pop.clickOutside();
    EXPECT_FALSE(pop.isShown());
    Pasteboard::setString("copied");
    EXPECT_EQ(Pasteboard::string(), "copied");
    EXPECT_EQ(StatusItem::current(), &item);
}

}  // namespace
}  // namespace ondrel::platform::ui
