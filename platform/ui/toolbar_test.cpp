#include "platform/ui/toolbar.h"

#include <gtest/gtest.h>

#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

WindowOptions windowOptions(std::string title, Size size, bool nonActivating = false) {
    WindowOptions o;
    o.title = std::move(title);
    o.size = size;
    o.nonActivating = nonActivating;
    return o;
}

// A fixed 100-point item, a flexible space, an item as wide as its content, a flexible space, a fixed 30.
class Items final : public ToolbarDelegate {
public:
    std::vector<std::string> defaultItemIdentifiers(Toolbar&) override {
        return {"a", Toolbar::flexibleSpace, "b", Toolbar::flexibleSpace, "c", "unknown"};
    }
    std::vector<std::string> allowedItemIdentifiers(Toolbar& t) override { return defaultItemIdentifiers(t); }
    std::optional<ToolbarItem> itemForIdentifier(Toolbar&, const std::string& id, bool) override {
        if (id == "a") return ToolbarItem{id, "A", a};
        if (id == "b") return ToolbarItem{id, "B", b};
        if (id == "c") return ToolbarItem{id, "C", c};
        return std::nullopt;
    }
    std::shared_ptr<ToolbarItemView> a = std::make_shared<ToolbarItemView>();
    std::shared_ptr<ToolbarItemView> b = std::make_shared<ToolbarItemView>([] { return View(Rectangle()).frame(64.0, 20.0); });
    std::shared_ptr<ToolbarItemView> c = std::make_shared<ToolbarItemView>();
};

class ToolbarTest : public testing::MainLoopTest {
protected:
    ToolbarTest() {
        items.a->setWidth(100);
        items.a->setHeight(28);
        items.c->setWidth(30);
        items.c->setHeight(1);
        toolbar->setDelegate(&items);
    }
    Items items;
    std::shared_ptr<Toolbar> toolbar = std::make_shared<Toolbar>("main");
};

TEST_F(ToolbarTest, ItemsLaidOutInWindowCoordinatesAfterTheInset) {
    ASSERT_EQ(toolbar->items().size(), 5u) << "an identifier the delegate has no item for is left out";
    EXPECT_FALSE(items.b->frameInWindow()) << "no window yet";
    Window window([this] { return toolbar->above(View(Text("content")).id("content")); }, windowOptions("w", {600, 400}));
    toolbar->attach(&window);
    EXPECT_EQ(items.b->window(), &window);
    struct Case {
        double inset, width;
    };
    for (auto c : {Case{0, 600}, Case{78, 600}, Case{78, 1000}}) {
        SCOPED_TRACE(::testing::Message() << c.inset << " " << c.width);
        toolbar->setWindowControlsInset(c.inset);
        window.setFrame({0, 0, c.width, 400});
        const double x0 = c.inset + Toolbar::kEdgePadding;
        const double flex = (c.width - x0 - Toolbar::kEdgePadding - 4 * Toolbar::kSpacing - 100 - 64 - 30) / 2;
        EXPECT_EQ(*items.a->frameInWindow(), (Rect{x0, 5, 100, 28}));
        EXPECT_EQ(*items.b->frameInWindow(), (Rect{x0 + 100 + 2 * Toolbar::kSpacing + flex, 9, 64, 20}));
        EXPECT_EQ(items.c->frameInWindow()->maxX(), c.width - Toolbar::kEdgePadding);
        EXPECT_NEAR(window.host().get(Query::id("content")).frame().midY(), Toolbar::kHeight + (400 - Toolbar::kHeight) / 2, 0.5) << "centred under the row";
    }
    // A width set later moves what follows it at the next layout.
    items.a->setWidth(140);
    toolbar->layoutIfNeeded();
    EXPECT_EQ(items.a->frameInWindow()->width, 140);
    toolbar->attach(nullptr);
    EXPECT_FALSE(items.b->window());
}

TEST_F(ToolbarTest, AWindowThatWentAwayIsNone) {
    auto window = std::make_unique<Window>([this] { return toolbar->above(View()); }, windowOptions("w", {600, 400}));
    toolbar->attach(window.get());
    EXPECT_TRUE(items.a->frameInWindow());
    window.reset();
    EXPECT_EQ(toolbar->window(), nullptr);
    EXPECT_FALSE(items.a->frameInWindow());
    toolbar->layoutIfNeeded();
}

}  // namespace
}  // namespace ondrel::platform::ui
