#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/view.h"

namespace ondrel::platform::ui {

class Toolbar;
class Window;

// A box in a toolbar row: its content, and a width and height it is held to (none: the content's own size).
class ToolbarItemView {
public:
    explicit ToolbarItemView(std::function<View()> content = {});
    ToolbarItemView(const ToolbarItemView&) = delete;
    ToolbarItemView& operator=(const ToolbarItemView&) = delete;

    void setContent(std::function<View()> content);
    void setWidth(std::optional<double> w);
    void setHeight(std::optional<double> h);
    std::optional<double> width() const { return width_; }
    std::optional<double> height() const { return height_; }

    Toolbar* toolbar() const { return toolbar_; }
    // The window of the toolbar it sits in; none before it was inserted or while the toolbar has no window.
    Window* window() const;
    // Its bounds in window coordinates (origin top left), as the toolbar lays them out now.
    std::optional<Rect> frameInWindow() const;
    View view() const;

private:
    friend class Toolbar;
    std::function<View()> content_;
    std::optional<double> width_, height_;
    Toolbar* toolbar_ = nullptr;
    std::string key_;
};

struct ToolbarItem {
    std::string identifier;
    std::string label;
    // None for the flexible space.
    std::shared_ptr<ToolbarItemView> view;
    bool bordered = true;
};

class ToolbarDelegate {
public:
    virtual ~ToolbarDelegate() = default;
    virtual std::vector<std::string> defaultItemIdentifiers(Toolbar& toolbar) = 0;
    virtual std::vector<std::string> allowedItemIdentifiers(Toolbar& toolbar) = 0;
    virtual std::optional<ToolbarItem> itemForIdentifier(Toolbar& toolbar, const std::string& identifier,
                                                         bool willBeInserted) = 0;
};

// A row of items along the top of a window: fixed items at their widths, flexible spaces sharing what is
// left, after the inset the window's own controls take on the leading side.
class Toolbar {
public:
    static inline const std::string flexibleSpace = "toolbar.flexibleSpace";
    static constexpr double kHeight = 38, kEdgePadding = 8, kSpacing = 8;

    explicit Toolbar(std::string identifier);
    ~Toolbar();
    Toolbar(const Toolbar&) = delete;
    Toolbar& operator=(const Toolbar&) = delete;

    const std::string& identifier() const { return identifier_; }
    // Asks the delegate for its default items, in order. The delegate must outlive the toolbar's use.
    void setDelegate(ToolbarDelegate* delegate);
    ToolbarDelegate* delegate() const { return delegate_; }
    const std::vector<ToolbarItem>& items() const { return items_; }

    bool iconsOnly = true;
    bool allowsUserCustomization = false;
    bool showsBaselineSeparator = false;

    // The width the window's title-bar buttons take before the first item (0 where the desktop draws them
    // outside the content).
    void setWindowControlsInset(double inset);
    double windowControlsInset() const { return inset_; }

    // Replaces how the row is arranged (the standard arrangement when null).
    void setLayout(std::shared_ptr<const Layout> layout);

    // The window whose content shows the row (`above`); null detaches. A window that went away counts as none.
    void attach(Window* window);
    Window* window() const;
    // Lays the window out now if anything changed.
    void layoutIfNeeded();
    // The row as the window draws it.
    View view() const;
    // The row above `content`, which keeps the whole area under it.
    View above(View content) const;
    // Something the row shows changed.
    void setNeedsLayout();

private:
    std::string identifier_;
    ToolbarDelegate* delegate_ = nullptr;
    std::vector<ToolbarItem> items_;
    double inset_ = 0;
    std::shared_ptr<const Layout> layout_;
    Window* window_ = nullptr;
};

}  // namespace ondrel::platform::ui
