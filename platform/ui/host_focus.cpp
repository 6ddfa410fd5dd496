#include "platform/ui/host.h"

#include <algorithm>
#include <vector>

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

namespace {
bool inside(const Node* d, const Node* n) {
    for (; d; d = d->parent)
        if (d == n) return true;
    return false;
}

bool isField(const Node* n) {
    auto* c = nodeAs<ControlNode>(n);
    return c && c->setTextValue;
}

// A control the keyboard focus stops at: a field, a button or switch, a menu or pop-up picker.
bool takesFocus(const ControlNode& c) { return !c.disabled && (c.setTextValue || c.activate || !c.menu.empty()); }

struct Stop {
    ControlNode* control;
    ControlNode* group;  // the choice group it is in, if any
};

// The controls under `n` in reading order, each with its choice group. What cannot be clicked is left out:
// hidden, transparent or not hit-testable views, and controls of no size.
void collect(Node& n, ControlNode* group, std::vector<Stop>& out) {
    const Attributes& a = *n.attrs;
    if (a.hidden || (a.hitTesting && !*a.hitTesting) || a.opacity.value_or(1) <= 0) return;
    if (auto* c = nodeAs<ControlNode>(&n)) {
        if (c->choiceGroup) group = c;
        else if (takesFocus(*c) && c->frame.width > 0 && c->frame.height > 0) out.push_back({c, group});
    }
    for (auto& child : n.children) collect(*child, group, out);
}

// The group's chosen button: it, or a view around it inside the group, has the selected trait.
bool chosen(const Node* member, const Node* group) {
    for (const Node* n = member; n && n != group; n = n->parent)
        if (std::find(n->attrs->traits.begin(), n->attrs->traits.end(), Trait::isSelected) != n->attrs->traits.end()) return true;
    return false;
}

ControlNode* groupOf(Node* n) {
    for (Node* p = n ? n->parent : nullptr; p; p = p->parent)
        if (auto* c = nodeAs<ControlNode>(p); c && c->choiceGroup) return c;
    return nullptr;
}

// The items of a pop-up picker that can be chosen, in order.
std::vector<const MenuItem*> choices(const std::vector<MenuItem>& menu) {
    std::vector<const MenuItem*> out;
    for (const MenuItem& i : menu)
        if (i.kind == MenuItem::Kind::item && i.action && i.isEnabled()) out.push_back(&i);
    return out;
}
}  // namespace

// The control is built again with the view around it that can be built on its own.
void Host::invalidateControl(const std::string& identity) {
    auto it = index_.controls.find(identity);
    if (it == index_.controls.end()) return invalidator_->invalidate(identity);
    for (const Node* n = it->second; n; n = n->parent) {
        const std::string unit = n->identity + "%";
        auto u = units_.lower_bound(unit);
        if (u != units_.end() && u->first.compare(0, unit.size(), unit) == 0 &&
            u->first.find_first_not_of("0123456789", unit.size()) == std::string::npos)
            return invalidator_->invalidate(n->identity);
    }
    invalidator_->invalidate();
}

void Host::setFocused(std::optional<std::string> identity) {
    if (focused_ == identity) return;
    // The control losing focus hides its caret or ring, the one gaining it shows its own.
    if (focused_) invalidateControl(*focused_);
    if (identity) invalidateControl(*identity);
    focused_ = std::move(identity);
    if (editor_ && editor_->identity != focused_) editor_.reset();
    restartCaretBlink();
    if (onTextInputChange) onTextInputChange();
}

void Host::focus(Node* control, bool byKeys) {
    const bool visible = control && byKeys;
    // The same control keeps the focus: only its ring comes or goes.
    if (focusVisible_ != visible && focused_ && control && control->identity == *focused_) invalidateControl(*focused_);
    focusVisible_ = visible;
    setFocused(control ? std::optional<std::string>(control->identity) : std::nullopt);
    // A focus binding follows the fields inside its view.
    for (Node* n : index_.focusBindings) {
        bool mine = isField(control) && inside(control, n);
        if (n->attrs->focusBinding->get() != mine) n->attrs->focusBinding->set(mine);
    }
    if (!control) return;
    // Focused by the keys, the control scrolls into view.
    if (byKeys)
        for (Node* p = control->parent; p; p = p->parent)
            if (auto* sc = nodeAs<ScrollNode>(p)) {
                const Rect f = control->frame, v = sc->frame;
                const double dy = f.y < v.y ? f.y - v.y : f.maxY() > v.maxY() ? std::min(f.maxY() - v.maxY(), f.y - v.y) : 0;
                const double dx = f.x < v.x ? f.x - v.x : f.maxX() > v.maxX() ? std::min(f.maxX() - v.maxX(), f.x - v.x) : 0;
                if ((dx != 0 || dy != 0) && sc->scrollBy({dx, dy})) {
                    sc->markNeedsLayout();
                    invalidator_->invalidateLayout();
                }
                break;
            }
}

Node* Host::focusedNode() {
    if (!focused_ || !root_) return nullptr;
    auto it = index_.controls.find(*focused_);
    return it == index_.controls.end() ? nullptr : it->second;
}

ControlNode* Host::focusedControl() {
    auto* c = nodeAs<ControlNode>(focusedNode());
    return c && !c->setTextValue && takesFocus(*c) ? c : nullptr;
}

bool Host::moveFocus(bool backward) {
    std::vector<Stop> all;
    if (root_) collect(*root_, nullptr, all);
    Node* current = focusedNode();
    // A choice group is one stop: the focused button in it, else its chosen one, else its first.
    std::vector<ControlNode*> stops;
    for (size_t i = 0; i < all.size(); ++i) {
        ControlNode* group = all[i].group;
        if (!group) {
            stops.push_back(all[i].control);
            continue;
        }
        if (i > 0 && all[i - 1].group == group) continue;
        size_t end = i;
        while (end < all.size() && all[end].group == group) ++end;
        ControlNode* stop = all[i].control;
        for (size_t j = i; j < end; ++j)
            if (all[j].control == current) stop = all[j].control;
            else if (chosen(all[j].control, group) && !(current && inside(current, group))) stop = all[j].control;
        stops.push_back(stop);
    }
    if (stops.empty()) return false;
    auto at = std::find(stops.begin(), stops.end(), current);
    const size_t n = stops.size();
    ControlNode* next = nullptr;
    if (at == stops.end()) next = backward ? stops.back() : stops.front();
    else next = stops[(size_t(at - stops.begin()) + (backward ? n - 1 : 1)) % n];
    focus(next, true);
    return true;
}

bool Host::moveWithin(int step) {
    ControlNode* c = focusedControl();
    if (!c) return false;
    if (ControlNode* group = groupOf(c)) {
        std::vector<Stop> members;
        collect(*group, group, members);
        auto at = std::find_if(members.begin(), members.end(), [&](const Stop& s) { return s.control == c; });
        if (at == members.end()) return false;
        const long to = std::clamp(long(at - members.begin()) + step, 0L, long(members.size()) - 1);
        ControlNode* next = members[size_t(to)].control;
        if (next == c) return true;
        focus(next, true);
        auto action = next->activate;
        if (action) runHandler(action);
        return true;
    }
    // A pop-up picker steps through its choices from the checked one without opening.
    auto items = choices(c->menu);
    auto checked = std::find_if(items.begin(), items.end(), [](const MenuItem* i) { return i->checked; });
    if (c->kind != "menu" || checked == items.end()) return false;
    const long to = std::clamp(long(checked - items.begin()) + step, 0L, long(items.size()) - 1);
    if (items[size_t(to)] != *checked) {
        auto action = items[size_t(to)]->action;
        runHandler(action);
    }
    return true;
}

bool Host::pressFocused() {
    ControlNode* c = focusedControl();
    return c && tree::activate(c, *this);
}

// Focus follows bindings that the content set; a focused field that left the tree has no focus any more.
void Host::syncFocusBindings() {
    if (focused_ && !focusedNode()) setFocused(std::nullopt);
    for (Node* n : index_.focusBindings) {
        ControlNode* field = tree::textFieldIn(*n);
        if (!field) continue;
        bool want = n->attrs->focusBinding->get();
        if (want == (focused_ == field->identity)) continue;
        // Given by the content, not by the keys: no ring.
        focusVisible_ = false;
        setFocused(want ? std::optional<std::string>(field->identity) : std::nullopt);
    }
}

}  // namespace ondrel::platform::ui
