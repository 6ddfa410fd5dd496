/*
 * Supplies the main window's toolbar items and keeps the pill centred over the detail column, the
 * part of the window right of the sidebar. A change of sidebarShown leads to align(), which sizes
 * the sidebar item and starts centrePill(). That measures the pill's offset, widens one of two
 * invisible spacers against it, and repeats after a short delay until the offset is small or the
 * passes run out.
 */
#include "app/sidebar/main_toolbar.h"

#include <cmath>

#include "app/coordinator/app_model.h"
#include "app/sidebar/listen_pill.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace rt = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;

MainToolbar::MainToolbar(AppModel& model)
    : model_(model),
      spacer_(std::make_shared<ui::ToolbarItemView>()),
      leading_(std::make_shared<ui::ToolbarItemView>()),
      trailing_(std::make_shared<ui::ToolbarItemView>()) {
    std::weak_ptr<bool> alive = alive_;
    // Every value after the current one counts, an unchanged one too.
    sidebarWatch_ = model_.sidebarShown.sink([this, alive](const bool&) {
        // Posted instead of called from the sink, so the layout work runs in a later turn of the
        // run loop; the task does nothing if the toolbar has gone by then.
        rt::RunLoop::main().post([this, alive] {
            if (alive.lock()) align();
        });
    });
}

MainToolbar::~MainToolbar() { *alive_ = false; }

std::vector<std::string> MainToolbar::defaultItemIdentifiers(ui::Toolbar&) {
    // The flexible spaces hold the pill between the two ends, and the fixed leading and trailing
    // spacers next to them are what centrePill() widens to shift it.
    return {sidebarSpace, leadingSpace, ui::Toolbar::flexibleSpace, pill, ui::Toolbar::flexibleSpace, trailingSpace};
}

std::vector<std::string> MainToolbar::allowedItemIdentifiers(ui::Toolbar& toolbar) { return defaultItemIdentifiers(toolbar); }

std::optional<ui::ToolbarItem> MainToolbar::itemForIdentifier(ui::Toolbar&, const std::string& identifier, bool) {
    std::weak_ptr<bool> alive = alive_;
    if (identifier == sidebarSpace) {
        // The first width is only a start. A width align() has already set is kept when the
        // toolbar asks for the item again.
        if (!spacer_->width()) spacer_->setWidth(160);
        spacer_->setHeight(28);
        spacer_->setContent([this, alive] { return alive.lock() ? sidebarButton() : View(); });
        return ui::ToolbarItem{identifier, localized("侧栏"), spacer_, false};
    }
    if (identifier == leadingSpace || identifier == trailingSpace) {
        auto& view = identifier == leadingSpace ? leading_ : trailing_;
        if (!view->width()) view->setWidth(0);
        view->setHeight(1);
        return ui::ToolbarItem{identifier, "", view, false};
    }
    AppModel* m = &model_;
    // Unlike the spacers, the pill's view is made anew on each request, and pill_ follows the
    // latest one, which is the one measured for centring.
    pill_ = std::make_shared<ui::ToolbarItemView>([m, alive] { return alive.lock() ? View(ListenPill{*m, *m->store(), 30}) : View(); });
    return ui::ToolbarItem{identifier, localized("开始同传"), pill_, false};
}

View MainToolbar::sidebarButton() {
    std::weak_ptr<bool> alive = alive_;
    MainToolbar* self = this;
    View image = ui::SystemImage("sidebar.left")
                     .font(ui::Font::system(15, ui::FontWeight::regular))
                     .foregroundColor(ui::Color::secondaryLabel())
                     .frame(28.0, 28.0);
    View button = ui::buttonStyle(ui::Button(image,
                                             [self, alive] {
                                                 if (alive.lock()) self->toggleSidebar();
                                             }),
                                  ui::ButtonStyles::plain())
                      .help(tooltip_)
                      .accessibilityIdentifier("sidebarButton");
    // The spacer pushes the button to the item's right edge, so it moves with the width align()
    // sets.
    return ui::HStack(ui::VerticalAlignment::center, 0.0, {ui::Spacer(0.0), button}).padding(ui::Edges::trailing, 10);
}

void MainToolbar::toggleSidebar() {
    // Changes only the model; the watch set up in the constructor brings the layout along.
    ui::withAnimation(ui::Animation::easeInOut(0.22), [this] { model_.setSidebarShown(!model_.sidebarShown.peek()); });
}

void MainToolbar::align() {
    const bool shown = model_.sidebarShown.peek();
    std::string tip = localized(shown ? "隐藏侧栏" : "显示侧栏");
    if (tip != tooltip_) {
        tooltip_ = std::move(tip);
        if (auto* toolbar = spacer_->toolbar()) toolbar->setNeedsLayout();
    }
    auto frame = spacer_->frameInWindow();
    // Without a frame there is nothing to measure against, but the tooltip above is already up to
    // date.
    if (!frame) return;
    // With the sidebar shown, the item reaches from its own x to the sidebar's edge. The minimum
    // of 38 is the button's 28 plus its 10 of trailing padding.
    const double w = shown ? std::max(kSidebarWidth - frame->x, 38.0) : 38.0;
    // Half a point is within what the toolbar's own rounding moves it.
    if (std::abs(spacer_->width().value_or(0) - w) > 0.5) spacer_->setWidth(w);
    centrePill(0);
}

// Positive when the pill is too far right. With the sidebar hidden in a window 1000 wide the
// target is 500; a pill 420 wide at x = 300 has its centre at 510, so the offset is 10. A pill not
// yet in a window gives 0.
double MainToolbar::pillOffset() const {
    if (!pill_) return 0;
    ui::Window* window = pill_->window();
    auto frame = pill_->frameInWindow();
    if (!window || !frame) return 0;
    const double s = model_.sidebarShown.peek() ? kSidebarWidth : 0;
    const double target = s + (window->frame().width - s) * 0.5;
    return frame->x + frame->width / 2 - target;
}

void MainToolbar::centrePill(int pass) {
    if (!pill_ || !pill_->window()) return;
    const double d = pillOffset();
    if (std::abs(d) <= 0.25) return;
    // The offset is added to the sum so far, since it was measured with the current spacers in
    // place. A positive balance widens the trailing spacer and pushes the pill left; a negative
    // one widens the leading spacer.
    balance_ += d;
    leading_->setWidth(std::max(-balance_, 0.0));
    trailing_->setWidth(std::max(balance_, 0.0));
    // Passes 0 to 10 may each adjust, and the last doesn't schedule another, so a layout that
    // never settles can't keep this going.
    if (pass > 9) return;
    std::weak_ptr<bool> alive = alive_;
    rt::RunLoop::main().postAfter(std::chrono::milliseconds(50), [this, alive, pass] {
        if (!alive.lock()) return;
        // Lays out with the new widths first, so that the next pass measures their effect.
        if (pill_ && pill_->toolbar()) pill_->toolbar()->layoutIfNeeded();
        centrePill(pass + 1);
    });
}

}  // namespace ondrel
