/*
 * Routes pointer, key, scroll and file drop input to handlers in the node tree, either from a
 * point through Host or from a chosen node through Element. Lookups follow a render so they see
 * the current tree, and a local reference to the root keeps nodes alive while handlers run. A
 * press lasts from mouseDown to mouseUp and remembers its targets by key, because renders in
 * between may replace the nodes. Return and Escape deal with a composition and nearby handlers
 * before they fall back to pressKey.
 */
#include "platform/ui/host.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/ui/host_tree.h"
#include "platform/ui/window.h"

namespace ondrel::platform::ui {

namespace {
constexpr double kDragThreshold = 2;
// Shared by the hosts in the process, not kept per host.
double dragThreshold = kDragThreshold;
}  // namespace

// Passing no value restores the default of 2.
void Host::setDragThreshold(std::optional<double> points) { dragThreshold = points.value_or(kDragThreshold); }

// Presses and releases at one point; the result is that of the press, since controls act on the
// way down.
bool Host::tapAt(Point p) {
    bool taken = mouseDown(p);
    mouseUp(p);
    return taken;
}

// Returns true when something took the press or a drag handler is waiting for movement. A
// control-click goes to the context menu instead and starts no press.
bool Host::mouseDown(Point p, int clickCount, KeyModifiers mods) {
    if (mods.control) return rightClickAt(p);
    render();
    // Handlers and focus changes below can render and replace root_, while raw node pointers from
    // this tree are still in use.
    NodePtr keep = root_;
    Press fresh;
    fresh.start = p;
    fresh.clickCount = std::max(1, clickCount);
    press_ = fresh;
    // The pointer takes over from the keys: a control they focused lets the focus go (a field keeps it).
    if (focusedControl()) focus(nullptr);
    Node* hit = tree::findDeepest(*root_, p);
    if (!hit) {
        selectTextAt(nullptr, p, 1, false);
        return false;
    }
    if (auto* t = nodeAs<TextNode>(hit)) {
        size_t at = text::indexAt(t->metrics, t->style, t->wrapWidth(), {p.x - t->frame.x, p.y - t->frame.y});
        // A link wins over the controls and drag handlers around it: the return comes before their
        // keys are recorded, so the release calls no handler.
        if (auto link = text::linkAt(t->metrics, at)) {
            Backend::current().openURL(*link);
            return true;
        }
    }
    bool taken = false;
    // Walks outward from the hit node and keeps the first match, so the innermost handler wins.
    // The drag and pressing handlers may belong to different nodes.
    for (Node* n = hit; n; n = n->parent) {
        if (press_->dragKey.empty() && (n->attrs->onDragChanged || n->attrs->onDragEnded)) press_->dragKey = tree::stableKey(*n);
        if (press_->pressingKey.empty() && n->attrs->onPressing) press_->pressingKey = tree::stableKey(*n);
    }
    // A drag that starts at the press (a slider's) takes the press as its first move: a click sets the point.
    if (auto it = press_->dragKey.empty() ? index_.byKey.end() : index_.byKey.find(press_->dragKey);
        it != index_.byKey.end() && it->second->attrs->dragStartsAtPress) {
        // Marking the drag as begun skips the distance test and makes the release send onDragEnded
        // even if the pointer never moved.
        press_->dragging = true;
        if (auto changed = it->second->attrs->onDragChanged) runHandler([&] { changed(DragValue{p, p, {}}); });
    }
    if (!press_->pressingKey.empty())
        if (auto it = index_.byKey.find(press_->pressingKey); it != index_.byKey.end()) {
            // The handler is copied before it is called; mouseUp later sends the matching false.
            auto action = it->second->attrs->onPressing;
            runHandler([&] { action(true); });
            taken = true;
        }
    for (Node* n = hit; n; n = n->parent)
        if (tree::activate(n, *this, press_->clickCount)) {
            if (auto* c = nodeAs<ControlNode>(n); c && c->setTextValue) {
                // The identity is copied because focusing and rendering may replace the node c
                // points to; the field is then looked up again by it.
                std::string field = c->identity;
                focus(c);
                render();
                if (auto* f = focusedField(); f && f->identity == field) {
                    press_->field = field;
                    placeCaret(*f, p, mods.shift);
                    // Placing the caret renders, which may have rebuilt the field's node.
                    if (press_->clickCount == 2)
                        if (auto* g = focusedField(); g && g->identity == field) selectWordAtCaret(*g);
                    // A third click goes through the select-all shortcut, after the caret has been
                    // placed.
                    if (press_->clickCount >= 3) editKey("a", KeyModifiers::cmd());
                }
            }
            taken = true;
            break;
        }
    // A press that no control takes is a click elsewhere: the focused field loses the focus.
    if (!taken && focusedField()) focus(nullptr);
    // Text selection starts only when no control took the press and no drag handler waits, so
    // dragging a view does not also select its text.
    if (!taken && press_->dragKey.empty() && selectTextAt(hit, p, press_->clickCount, mods.shift)) {
        press_->selecting = true;
        taken = true;
    } else if (taken && textSelection_) {
        // A press taken by something else drops the text selection made earlier.
        setTextSelection(std::nullopt);
    }
    render();
    return taken || !press_->dragKey.empty();
}

// Serves one of three gestures, in this order: extending the selection in a field, extending
// selected text, or feeding the drag handler found at the press.
void Host::mouseDragged(Point p) {
    if (!press_) return;
    render();
    NodePtr keep = root_;
    if (press_->field) {
        if (auto* f = focusedField(); f && f->identity == *press_->field) placeCaret(*f, p, true);
        return;
    }
    if (press_->selecting) {
        if (textSelection_) selectTextAt(selectableText(textSelection_->key), p, 1, true);
        return;
    }
    if (press_->dragKey.empty()) return;
    // Measured from where the press began, not from the last move. With the default threshold, a
    // press at (10, 10) moved to (11, 11) has gone about 1.41 and is ignored; at (12, 10) it has
    // gone 2 and becomes a drag.
    Size t{p.x - press_->start.x, p.y - press_->start.y};
    // A press becomes a drag once it moved a little: a click that trembles is no drag.
    if (!press_->dragging && std::hypot(t.width, t.height) < dragThreshold) return;
    // Stays set until the release, so a pointer that comes back near its start still reports
    // moves.
    press_->dragging = true;
    // Looked up afresh, as the node may have been rebuilt since the press; if its key is gone the
    // move is ignored.
    auto it = index_.byKey.find(press_->dragKey);
    if (it == index_.byKey.end() || !it->second->attrs->onDragChanged) return;
    auto changed = it->second->attrs->onDragChanged;
    DragValue v{press_->start, p, t};
    runHandler([&] { changed(v); });
    render();
}

void Host::mouseUp(Point p) {
    if (!press_) return;
    render();
    NodePtr keep = root_;
    Press done = std::move(*press_);
    // Cleared before the handlers run, so an event sent from inside one finds no press in
    // progress.
    press_.reset();
    auto find = [&](const std::string& key) -> Node* {
        auto it = key.empty() ? index_.byKey.end() : index_.byKey.find(key);
        return it == index_.byKey.end() ? nullptr : it->second;
    };
    // A press that never became a drag gets no end call. When both handlers exist, the drag ends
    // before pressing turns false.
    if (Node* n = done.dragging ? find(done.dragKey) : nullptr; n && n->attrs->onDragEnded) {
        auto ended = n->attrs->onDragEnded;
        DragValue v{done.start, p, {p.x - done.start.x, p.y - done.start.y}};
        runHandler([&] { ended(v); });
    }
    if (Node* n = find(done.pressingKey)) {
        auto action = n->attrs->onPressing;
        runHandler([&] { action(false); });
    }
    render();
}

void Host::typeText(const std::string& text) { commitText(text); }

void Host::pressReturn() {
    render();
    NodePtr keep = root_;
    // Return ends a composition first: the input method's text is committed as it stands.
    if (editor_ && !editor_->editing.preedit().empty()) {
        if (focusedField()) {
            // Copied first, because clearing the preedit would lose it. commitText then filters
            // and inserts it like typed text, and this Return does not submit.
            std::string composed = editor_->editing.preedit();
            editor_->editing.setPreedit({}, 0);
            commitText(composed);
            return;
        }
    }
    if (Node* f = focusedField()) {
        // The nearest onSubmit wins, starting at the field itself and going outward.
        for (Node* n = f; n; n = n->parent)
            if (n->attrs->onSubmit) {
                n->attrs->onSubmit();
                render();
                return;
            }
    }
    // Return presses the default button, enabled or not; without one, the focused control.
    const bool withDefault = std::any_of(index_.keyEquivalents.begin(), index_.keyEquivalents.end(), [](Node* n) {
        // Return combined with modifiers does not count as a default button, so it does not keep
        // the focused control from being pressed.
        return *n->attrs->keyEquivalent == "\r" && n->attrs->keyModifiers == KeyModifiers{};
    });
    // When a default button exists but is disabled, the focused control is not pressed in its
    // place; pressKey finds the button and returns false.
    if (!withDefault && pressFocused()) {
        render();
        return;
    }
    pressKey("\r");
}

// Tries in turn an open menu, a composition, the exit handlers around the focused node, the first
// exit handler in the index and last a key equivalent. The first that applies ends the call.
void Host::pressEscape() {
    render();
    NodePtr keep = root_;
    if (menu_) {
        dismissMenu();
        return;
    }
    // Escape drops a composition and leaves the field as it was.
    if (editor_ && !editor_->editing.preedit().empty()) {
        if (focusedField()) return setPreedit({}, 0);
    }
    if (Node* f = focusedNode()) {
        for (Node* n = f; n; n = n->parent)
            if (n->attrs->onExitCommand) {
                n->attrs->onExitCommand();
                render();
                return;
            }
    }
    if (!index_.exitCommands.empty()) {
        Node* handler = index_.exitCommands.front();
        handler->attrs->onExitCommand();
        render();
        return;
    }
    pressKey("\x1b");
}

// Returns true when the key moved the focus or pressed something. Focus keys are tried before key
// equivalents, so a plain arrow or space reaches an equivalent only if focus handling declines it.
bool Host::pressKey(const std::string& key, KeyModifiers mods) {
    render();
    NodePtr keep = root_;
    // The keys that move the focus and press the focused control, as the desktop's controls take them.
    if (!mods.command && !mods.control && !mods.option) {
        // Shift is left out of the test above because it turns Tab around.
        bool taken = false;
        if (key == Key::tab) taken = moveFocus(mods.shift);
        else if (key == " ") taken = pressFocused();
        else if (key == Key::leftArrow || key == Key::upArrow) taken = moveWithin(-1);
        else if (key == Key::rightArrow || key == Key::downArrow) taken = moveWithin(1);
        if (taken) {
            render();
            return true;
        }
    }
    ControlNode* target = nullptr;
    for (Node* n : index_.keyEquivalents) {
        // Modifiers must match exactly: an equivalent for command-S does not answer to
        // command-shift-S.
        if (*n->attrs->keyEquivalent != key || !(n->attrs->keyModifiers == mods)) continue;
        // The equivalent may sit on a wrapper, so the control to activate is searched for among
        // the nodes it wraps.
        for (Node* d : tree::wrapped(n))
            if (auto* c = nodeAs<ControlNode>(d); c && c->activate) {
                target = c;
                break;
            }
        if (target) break;
    }
    // The first match decides even when disabled; a later control with the same key is not tried.
    if (!target || target->disabled) return false;
    target->activate();
    render();
    return true;
}

// Compares the nodes under the pointer with those hovered before and calls the handlers whose
// state changed. Moving from A to B inside P calls B with true, then A with false, and leaves P
// alone. No point means the pointer has left, so the hovered nodes still in the index get false.
void Host::moveMouse(std::optional<Point> p) {
    render();
    NodePtr keep = root_;
    std::set<std::string> inside;
    std::vector<Node*> chain;
    if (p)
        if (Node* hit = tree::findDeepest(*root_, *p)) chain = tree::chainOf(hit);
    std::vector<std::pair<std::function<void(bool)>, bool>> calls;
    pointer_.reset();
    for (Node* n : chain) {
        // The first node in the chain that sets a pointer style decides it.
        if (!pointer_ && n->attrs->pointer) pointer_ = n->attrs->pointer;
        if (!n->attrs->onHover) continue;
        inside.insert(n->identity);
        if (!hoveredIds_.count(n->identity)) calls.push_back({n->attrs->onHover, true});
    }
    for (Node* n : index_.hovers)
        if (hoveredIds_.count(n->identity) && !inside.count(n->identity)) calls.push_back({n->attrs->onHover, false});
    // State is stored before the collected handlers run, so a handler that moves the mouse again
    // compares against the new state.
    hoveredIds_ = inside;
    mouse_ = p;
    for (auto& [fn, in] : calls) fn(in);
    render();
}

bool Host::rightClickAt(Point p) {
    render();
    NodePtr keep = root_;
    Node* hit = tree::findDeepest(*root_, p);
    // Selectable text offers to copy: what is selected in it, else the word under the pointer, which the
    // click selects. The menu of the view around it follows.
    std::vector<MenuItem> items;
    if (auto* t = nodeAs<TextNode>(hit); t && !t->selectionKey.empty()) {
        auto range = textSelectionOf(t->selectionKey);
        size_t at = text::indexAt(t->metrics, t->style, t->wrapWidth(), {p.x - t->frame.x, p.y - t->frame.y});
        // With a selection from 4 to 9, a click at 6 keeps it, while one at 12 selects the word
        // there. The ends count as inside; an empty selection does not.
        if (!range || range->first == range->second || at < range->first || at > range->second) selectTextAt(hit, p, 2, false);
        items.push_back(MenuItem::button("拷贝", [this] { copySelection(); }));
    }
    for (Node* n = hit; n; n = n->parent)
        if (n->attrs->contextMenu) {
            // The separator is added only when there are items on both sides of it.
            if (!items.empty() && !n->attrs->contextMenu->empty()) items.push_back(MenuItem::separator());
            items.insert(items.end(), n->attrs->contextMenu->begin(), n->attrs->contextMenu->end());
            // The nearest view with a context menu supplies it; menus further out are not merged
            // in.
            showMenu(std::move(items), n->frame, n->attrs->onContextMenuClose);
            return true;
        }
    if (items.empty()) return false;
    showMenu(std::move(items), hit->frame);
    return true;
}

// Returns whether the content moved. The scroll phase is updated before that is known, so a
// gesture that moves nothing still reports its phase.
bool Host::scrollAt(Point p, double dy, double dx, GesturePhase phase, GesturePhase momentum) {
    render();
    NodePtr keep = root_;
    // The cast holds because the test accepts scroll nodes only; a miss stays null.
    auto* sc = static_cast<ScrollNode*>(tree::deepestAt(*root_, p, [](Node& n) { return nodeAs<ScrollNode>(&n) != nullptr; }));
    if (!sc) return false;
    // Momentum is checked first, so coasting counts as decelerating whatever the other phase says.
    // Phases that are neither beginning nor changing go to idle, and a wheel event with no phases
    // leaves the state as it was.
    if (momentum == GesturePhase::began || momentum == GesturePhase::changed) setScrollPhase(*sc, ScrollPhase::decelerating);
    else if (phase == GesturePhase::began || phase == GesturePhase::changed) setScrollPhase(*sc, ScrollPhase::interacting);
    else if (phase != GesturePhase::none || momentum != GesturePhase::none) setScrollPhase(*sc, ScrollPhase::idle);
    if (!sc->scrollBy({dx, dy})) return false;
    sc->markNeedsLayout();
    invalidator_->invalidateLayout();
    render();
    return true;
}

// Paths play no part here: the position alone decides which target is marked. No position clears
// the marks.
void Host::dragFiles(const std::vector<std::string>&, std::optional<Point> at) {
    render();
    NodePtr keep = root_;
    Node* target = at ? tree::deepestAt(*root_, *at, [](Node& n) { return bool(n.attrs->onDrop); }) : nullptr;
    std::vector<Binding<bool>> on, off;
    for (Node* n : index_.dropTargets) {
        if (!n->attrs->dropTargeted->get) continue;
        bool want = n == target;
        // Bindings that already hold the wanted value are skipped. The others are copied into
        // lists first, so the index is not being walked while setters run.
        if (n->attrs->dropTargeted->get() != want) (want ? on : off).push_back(*n->attrs->dropTargeted);
    }
    // The old target is cleared before the new one is set, so moving between two does not pass
    // through both being marked.
    for (auto& b : off) b.set(false);
    for (auto& b : on) b.set(true);
    render();
}

bool Host::dropFiles(const std::vector<std::string>& paths, Point at) {
    render();
    NodePtr keep = root_;
    Node* target = tree::deepestAt(*root_, at, [](Node& n) { return bool(n.attrs->onDrop); });
    bool taken = false;
    if (target && !target->disabled) {
        auto action = target->attrs->onDrop;
        runHandler([&] { taken = action(paths, at); });
    }
    // Clears the target marks whether or not the drop was taken.
    dragFiles(paths, std::nullopt);
    return taken;
}

// ---- Events on an element ----

bool Element::setNumber(double v) const {
    auto* c = tree::numericControl(node_);
    if (!c || !c->setNumber || c->disabled) return false;
    // Keeps the control alive for the handler, which holds it by raw pointer.
    NodePtr keep = root_;
    host_->runHandler([c, v] { c->setNumber(v); });
    host_->render();
    return true;
}

// Activates handlers directly, without going through mouseDown, so no press is recorded and
// onPressing is not called.
bool Element::tap(int count) const {
    if (!tree::hitTestable(node_)) return false;
    // As a press: a control the keys focused lets the focus go.
    if (host_->focusedControl()) host_->focus(nullptr);
    for (Node* n : tree::handlerOrder(node_)) {
        if (tree::activate(n, *host_, count)) {
            if (auto* c = nodeAs<ControlNode>(n); c && c->setTextValue) host_->focus(c);
            host_->render();
            return true;
        }
        // A disabled control stops the search, so the tap does not pass through it to a handler
        // further along.
        if (nodeAs<ControlNode>(n) && n->disabled) return false;
    }
    // As a press there: nothing takes it, so the focused field loses the focus.
    if (host_->focusedField()) {
        host_->focus(nullptr);
        host_->render();
    }
    return false;
}

// Calls the handlers found even if they were already in that state, unlike moveMouse. It updates
// the same set of hovered identities, so a later moveMouse compares against the result.
bool Element::hover(bool inside) const {
    bool handled = false;
    std::vector<std::function<void(bool)>> calls;
    for (Node* n : tree::handlerOrder(node_)) {
        if (n->attrs->onHover) {
            calls.push_back(n->attrs->onHover);
            if (inside) host_->hoveredIds_.insert(n->identity);
            else host_->hoveredIds_.erase(n->identity);
        }
    }
    host_->pointer_ = inside ? pointerStyle() : std::nullopt;
    for (auto& c : calls) {
        c(inside);
        handled = true;
    }
    host_->render();
    return handled;
}

bool Element::type(const std::string& text) const {
    ControlNode* field = nullptr;
    for (Node* n : tree::handlerOrder(node_))
        if (auto* c = nodeAs<ControlNode>(n); c && c->setTextValue) {
            field = c;
            break;
        }
    // With no field in the handler order, one contained in the element is used, which lets a
    // wrapper around a field receive text.
    if (!field) field = tree::textFieldIn(*node_);
    if (!field || field->disabled) return false;
    // Focus has to come first, since commitText writes to whichever field is focused.
    host_->focus(field);
    host_->commitText(text);
    return true;
}

// Shows just the view's own menu; the copy item that rightClickAt adds for selectable text does
// not appear.
bool Element::rightClick() const {
    for (Node* n : tree::handlerOrder(node_))
        if (n->attrs->contextMenu) {
            host_->showMenu(*n->attrs->contextMenu, node_->frame, n->attrs->onContextMenuClose);
            return true;
        }
    return false;
}

bool Element::scroll(double dy, double dx) const {
    ScrollNode* sc = tree::scrollViewNear(*node_);
    if (!sc) return false;
    // A wheel turned over the element: the application's local monitors see it first, as they see a real
    // one, and may change or swallow it.
    Event e;
    e.type = Event::Type::scrollWheel;
    e.location = {node_->frame.midX(), node_->frame.midY()};
    e.deltaX = dx;
    e.deltaY = dy;
    for (Window* w : Window::all())
        if (&w->host() == host_) e.window = w;
    auto passed = EventMonitor::filterLocal(e);
    // A swallowed event counts as handled, though nothing scrolls.
    if (!passed) return true;
    // Uses the deltas the monitors returned, which may differ from those passed in.
    if (!sc->scrollBy({passed->deltaX, passed->deltaY})) return false;
    sc->markNeedsLayout();
    host_->invalidator_->invalidateLayout();
    host_->render();
    return true;
}

// Plays a whole drag from the element's centre without the distance test. For a move of (40, 10)
// from (100, 50), the handler gets (120, 55), then (140, 60), and the end call repeats the last
// value.
bool Element::drag(Size t) const {
    for (Node* n : tree::handlerOrder(node_)) {
        if (!n->attrs->onDragChanged && !n->attrs->onDragEnded) continue;
        Point start{node_->frame.midX(), node_->frame.midY()};
        DragValue v{start, {start.x + t.width, start.y + t.height}, t};
        if (n->attrs->onDragChanged) {
            DragValue half{start, {start.x + t.width / 2, start.y + t.height / 2}, {t.width / 2, t.height / 2}};
            n->attrs->onDragChanged(half);
            n->attrs->onDragChanged(v);
        }
        if (n->attrs->onDragEnded) n->attrs->onDragEnded(v);
        host_->render();
        return true;
    }
    return false;
}

// Changes just the pressed state of the first button found and does not activate it. Passing false
// clears the state.
bool Element::press(bool down) const {
    for (Node* n : tree::handlerOrder(node_))
        if (auto* c = nodeAs<ControlNode>(n); c && c->kind == "button") {
            host_->setPressed(down ? std::optional<std::string>(c->identity) : std::nullopt);
            return true;
        }
    return false;
}

// One path is held per host, so pressing another control replaces the former one.
void Host::setPressed(std::optional<std::string> path) {
    pressed_ = std::move(path);
    invalidate();
    render();
}

}  // namespace ondrel::platform::ui
