#include "platform/ui/host.h"

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

namespace {
bool inside(const Node* d, const Node* n) {
    for (; d; d = d->parent)
        if (d == n) return true;
    return false;
}
}  // namespace

void Host::setFocused(std::optional<std::string> identity) {
    if (focused_ == identity) return;
    // The field losing focus hides its caret, the one gaining it shows its own.
    if (focused_) invalidator_->invalidate(*focused_);
    if (identity) invalidator_->invalidate(*identity);
    focused_ = std::move(identity);
    if (editor_ && editor_->identity != focused_) editor_.reset();
    restartCaretBlink();
    if (onTextInputChange) onTextInputChange();
}

void Host::focus(Node* field) {
    setFocused(field ? std::optional<std::string>(field->identity) : std::nullopt);
    for (Node* n : index_.focusBindings) {
        bool mine = field && inside(field, n);
        if (n->attrs.focusBinding->get() != mine) n->attrs.focusBinding->set(mine);
    }
}

Node* Host::focusedNode() {
    if (!focused_ || !root_) return nullptr;
    auto it = index_.controls.find(*focused_);
    return it == index_.controls.end() ? nullptr : it->second;
}

// Focus follows bindings that the content set.
void Host::syncFocusBindings() {
    for (Node* n : index_.focusBindings) {
        ControlNode* field = tree::textFieldIn(*n);
        if (!field) continue;
        bool want = n->attrs.focusBinding->get();
        if (want && focused_ != field->identity) setFocused(field->identity);
        else if (!want && focused_ == field->identity) setFocused(std::nullopt);
    }
}

}  // namespace ondrel::platform::ui
