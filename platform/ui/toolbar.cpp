/*
 * Keeps an ordered list of toolbar items and turns it into a view tree that a window's host can
 * draw. The delegate supplies the items, and each item view gets a back pointer to its toolbar,
 * through which it reports changes and finds its window. Setters on either side only store state
 * and invalidate the host; the tree is built from the current state when view() is called. Unless
 * a custom layout is set, a built-in arrangement positions the children.
 */
#include "platform/ui/toolbar.h"

#include <algorithm>

#include "platform/ui/host.h"
#include "platform/ui/window.h"

namespace ondrel::platform::ui {

namespace {

// Incremented before use, so the first key is "toolbar.item.1" and no two item views share one.
int nextItemKey = 0;

// Fixed items at their own widths, flexible spaces sharing the rest equally, all centred vertically.
class StandardArrangement final : public Layout {
public:
    StandardArrangement(double inset, std::vector<bool> flexible) : inset_(inset), flexible_(std::move(flexible)) {}

    Size sizeThatFits(Proposal proposal, std::vector<LayoutSubview>&) const override {
        return {proposal.width.value_or(0), proposal.height.value_or(Toolbar::kHeight)};
    }

    // The first pass measures fixed items, because the flexible share is known only once their
    // total width is. With 120 left over and two flexible spaces, each gets 60. If the fixed items
    // don't fit, the share is 0 and they run past the right edge at full width.
    void placeSubviews(Rect bounds, Proposal, std::vector<LayoutSubview>& subviews) const override {
        std::vector<Size> sizes(subviews.size());
        double fixed = 0;
        int flexibles = 0;
        for (size_t i = 0; i < subviews.size(); ++i) {
            if (isFlexible(i)) {
                ++flexibles;
                continue;
            }
            sizes[i] = subviews[i].sizeThatFits(Proposal::unspecified());
            fixed += sizes[i].width;
        }
        const double gaps = subviews.empty() ? 0 : Toolbar::kSpacing * double(subviews.size() - 1);
        const double room = bounds.width - inset_ - 2 * Toolbar::kEdgePadding - gaps - fixed;
        const double flex = flexibles ? std::max(room, 0.0) / flexibles : 0;
        double x = bounds.x + inset_ + Toolbar::kEdgePadding;
        for (size_t i = 0; i < subviews.size(); ++i) {
            Size s = isFlexible(i) ? Size{flex, 0} : sizes[i];
            subviews[i].place({x, bounds.y + (bounds.height - s.height) / 2}, Proposal::of(s));
            x += s.width + Toolbar::kSpacing;
        }
    }

private:
    // An index beyond the flags counts as fixed.
    bool isFlexible(size_t i) const { return i < flexible_.size() && flexible_[i]; }
    double inset_;
    std::vector<bool> flexible_;
};

}  // namespace

ToolbarItemView::ToolbarItemView(std::function<View()> content)
    : content_(std::move(content)), key_("toolbar.item." + std::to_string(++nextItemKey)) {}

void ToolbarItemView::setContent(std::function<View()> content) {
    content_ = std::move(content);
    if (toolbar_) toolbar_->setNeedsLayout();
}

void ToolbarItemView::setWidth(std::optional<double> w) {
    if (w == width_) return;
    width_ = w;
    if (toolbar_) toolbar_->setNeedsLayout();
}

void ToolbarItemView::setHeight(std::optional<double> h) {
    if (h == height_) return;
    height_ = h;
    if (toolbar_) toolbar_->setNeedsLayout();
}

Window* ToolbarItemView::window() const { return toolbar_ ? toolbar_->window() : nullptr; }

// Looks up the key that view() attached as an id, so it yields nothing until the host holds a view
// with that id.
std::optional<Rect> ToolbarItemView::frameInWindow() const {
    Window* w = window();
    if (!w) return std::nullopt;
    auto found = w->host().find(Query::id(key_));
    if (!found) return std::nullopt;
    return found->frame();
}

View ToolbarItemView::view() const {
    View v = content_ ? content_() : View(Rectangle().fill(Color::clear()));
    // Unset sides take the content's own size.
    v = width_ || height_ ? v.frame(width_, height_) : v;
    // Width 80 with no height gives fixedSize(false, true); with both set, this step is skipped.
    if (!width_ || !height_) v = v.fixedSize(!width_, !height_);
    return v.id(key_);
}

Toolbar::Toolbar(std::string identifier) : identifier_(std::move(identifier)) {}

Toolbar::~Toolbar() {
    // A view since adopted by another toolbar keeps its newer back pointer.
    for (auto& item : items_)
        if (item.view && item.view->toolbar_ == this) item.view->toolbar_ = nullptr;
}

// Items are requested only here, so a changed default list takes effect on the next call. Null
// leaves the toolbar empty.
void Toolbar::setDelegate(ToolbarDelegate* delegate) {
    for (auto& item : items_)
        if (item.view) item.view->toolbar_ = nullptr;
    items_.clear();
    delegate_ = delegate;
    if (delegate_) {
        for (const auto& id : delegate_->defaultItemIdentifiers(*this)) {
            if (id == flexibleSpace) {
                // The null view is what marks an item as flexible in view().
                items_.push_back({id, "", nullptr, false});
                continue;
            }
            auto item = delegate_->itemForIdentifier(*this, id, true);
            if (!item) continue;
            if (item->view) item->view->toolbar_ = this;
            items_.push_back(std::move(*item));
        }
    }
    setNeedsLayout();
}

void Toolbar::setWindowControlsInset(double inset) {
    inset_ = inset;
    setNeedsLayout();
}

// Null restores the standard arrangement.
void Toolbar::setLayout(std::shared_ptr<const Layout> layout) {
    layout_ = std::move(layout);
    setNeedsLayout();
}

void Toolbar::attach(Window* window) {
    window_ = window;
    setNeedsLayout();
}

// Compares the stored pointer with the listed windows before handing it out, so a window no longer
// listed is never dereferenced.
Window* Toolbar::window() const {
    const auto all = Window::all();
    return std::find(all.begin(), all.end(), window_) != all.end() ? window_ : nullptr;
}

void Toolbar::setNeedsLayout() {
    if (Window* w = window()) w->host().invalidate();
}

// Renders at once, whereas setNeedsLayout() only invalidates.
void Toolbar::layoutIfNeeded() {
    if (Window* w = window()) w->host().render();
}

// The bar has a fixed height, so the content's unbounded maximums let it fill the rest.
View Toolbar::above(View content) const {
    return VStack(HorizontalAlignment::leading, 0.0, {view(), content.frame(View::FlexFrame{.maxWidth = kInfinity, .maxHeight = kInfinity})});
}

View Toolbar::view() const {
    std::vector<View> children;
    std::vector<bool> flexible;
    for (const auto& item : items_) {
        flexible.push_back(!item.view);
        children.push_back(item.view ? item.view->view() : View(Rectangle().fill(Color::clear())));
    }
    // A custom layout receives neither the inset nor the flexible flags.
    auto layout = layout_ ? layout_ : std::make_shared<StandardArrangement>(inset_, std::move(flexible));
    return CustomLayout(layout, std::move(children), "Toolbar")
        .frame(View::FlexFrame{.maxWidth = kInfinity, .minHeight = kHeight, .maxHeight = kHeight})
        .id("toolbar." + identifier_);
}

}  // namespace ondrel::platform::ui
