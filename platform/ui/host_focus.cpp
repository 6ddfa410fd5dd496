#include "platform/ui/host.h"

#include "platform/ui/host_tree.h"

#include <algorithm>
#include <vector>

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
        if (n->attrs->focusBinding->get() != mine) n->attrs->focusBinding->set(mine);
    }
}

Node* Host::focusedNode() {
    if (!focused_ || !root_) return nullptr;
    auto it = index_.controls.find(*focused_);
    return it == index_.controls.end() ? nullptr : it->second;
}

void Host::moveFocus(bool backward) {
    std::vector<Node*> fields;
    if (root_)
        tree::walk(*root_, [&](Node& n) {
            if (auto* c = nodeAs<ControlNode>(&n); c && c->setTextValue && !c->disabled) fields.push_back(c);
        });
    if (backward) std::reverse(fields.begin(), fields.end());
    Node* next = nullptr;
    for (size_t i = 0; i < fields.size(); ++i)
        if (focused_ && fields[i]->identity == *focused_) {
            if (i + 1 < fields.size()) next = fields[i + 1];
            break;
        }
    focus(next);
}

// Focus follows bindings that the content set; a focused field that left the tree has no focus any more.
void Host::syncFocusBindings() {
    if (focused_ && !focusedNode()) setFocused(std::nullopt);
    for (Node* n : index_.focusBindings) {
        ControlNode* field = tree::textFieldIn(*n);
        if (!field) continue;
        bool want = n->attrs->focusBinding->get();
        if (want && focused_ != field->identity) setFocused(field->identity);
        else if (!want && focused_ == field->identity) setFocused(std::nullopt);
    }
}

}  // namespace ondrel::platform::ui
