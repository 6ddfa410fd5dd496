#pragma once

#include <memory>
#include <string>

#include "platform/runtime/published.h"
#include "platform/ui/toolbar.h"

namespace ondrel {

class AppModel;

// The main window's toolbar items: the sidebar toggle at the sidebar's right edge, and the listen pill kept
// centred over the detail column by two balancing spacers, whatever the toolbar's own arrangement does.
class MainToolbar final : public platform::ui::ToolbarDelegate {
public:
    static inline const std::string sidebarSpace = "ondrel.sidebarSpace";
    static inline const std::string leadingSpace = "ondrel.leadingSpace";
    static inline const std::string pill = "ondrel.pill";
    static inline const std::string trailingSpace = "ondrel.trailingSpace";
    static constexpr double kSidebarWidth = 264;

    explicit MainToolbar(AppModel& model);
    ~MainToolbar() override;
    MainToolbar(const MainToolbar&) = delete;
    MainToolbar& operator=(const MainToolbar&) = delete;

    std::vector<std::string> defaultItemIdentifiers(platform::ui::Toolbar& toolbar) override;
    std::vector<std::string> allowedItemIdentifiers(platform::ui::Toolbar& toolbar) override;
    std::optional<platform::ui::ToolbarItem> itemForIdentifier(platform::ui::Toolbar& toolbar, const std::string& identifier,
                                                               bool willBeInserted) override;

    // Fits the sidebar slot and centres the pill again (on show, on resize, after the sidebar toggled).
    void align();
    // How far the pill's centre lies right of the detail column's centre (negative: left of it).
    double pillOffset() const;
    void toggleSidebar();

    // The correction added up over every pass so far.
    double balance() const { return balance_; }
    const platform::ui::ToolbarItemView& spacer() const { return *spacer_; }
    const platform::ui::ToolbarItemView& leading() const { return *leading_; }
    const platform::ui::ToolbarItemView& trailing() const { return *trailing_; }
    const std::string& sidebarTooltip() const { return tooltip_; }
    // The listen pill's box, once the toolbar asked for it (the one made last).
    const std::shared_ptr<platform::ui::ToolbarItemView>& pillItem() const { return pill_; }

private:
    void centrePill(int pass);
    platform::ui::View sidebarButton();

    AppModel& model_;
    std::shared_ptr<platform::ui::ToolbarItemView> spacer_, leading_, trailing_, pill_;
    platform::runtime::Subscription sidebarWatch_;
    std::string tooltip_;
    double balance_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondrel
