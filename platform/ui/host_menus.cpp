/*
 * Holds the host's one open menu together with its anchor and close handler. A pick and a
 * dismissal both end in dismissMenu, and onMenuChange fires on opening and on closing.
 */
#include "platform/ui/host.h"

#include "platform/ui/node.h"

namespace ondrel::platform::ui {

void Host::showMenu(std::vector<MenuItem> items, Rect anchor, std::function<void()> onClose) {
    // An open menu is closed first, so its own close handler runs before the new one takes its
    // place.
    if (menu_) dismissMenu();
    menuClosed_ = std::move(onClose);
    for (auto& i : items)
        if (i.validate) i.enabled = i.enabled && i.validate();
    menu_ = OpenMenu{std::move(items)};
    menuAnchor_ = anchor;
    if (onMenuChange) onMenuChange();
}

bool Host::chooseMenuItem(const std::string& title) {
    if (!menu_) return false;
    OpenMenu m = *menu_;
    // The menu closes, and its close handler runs, before the item's action; the copy made above
    // still holds the items then.
    dismissMenu();
    bool ok = m.choose(title);
    render();
    return ok;
}

void Host::dismissMenu() {
    if (!menu_) return;
    menu_.reset();
    menuAnchor_.reset();
    if (onMenuChange) onMenuChange();
    // The handler is taken out before it runs, so a menu it opens keeps its own handler.
    if (auto closed = std::exchange(menuClosed_, {})) runHandler(closed);
}

static const MenuItem* findItem(const std::vector<MenuItem>& items, const std::string& title) {
    for (auto& i : items) {
        // An item with a submenu never matches by its own title; the search goes on inside it,
        // depth first.
        if (i.kind == MenuItem::Kind::item && i.title == title && i.submenu.empty()) return &i;
        if (auto* s = findItem(i.submenu, title)) return s;
    }
    return nullptr;
}

const MenuItem* OpenMenu::find(const std::string& title) const { return findItem(items, title); }

bool OpenMenu::choose(const std::string& title) const {
    const MenuItem* i = find(title);
    if (!i || !i->isEnabled() || !i->action) return false;
    i->action();
    return true;
}

std::vector<std::string> OpenMenu::titles() const {
    std::vector<std::string> out;
    for (auto& i : items) {
        if (i.kind == MenuItem::Kind::separator) out.push_back("---");
        else if (i.kind == MenuItem::Kind::sectionHeader) out.push_back("# " + i.title);
        else out.push_back(i.title);
    }
    return out;
}

}  // namespace ondrel::platform::ui
