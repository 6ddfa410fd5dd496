#include "platform/ui/host_tree.h"

#include <algorithm>

#include "platform/ui/host.h"

namespace ondrel::platform::ui::tree {

bool isWrapper(const Node& n) {
    switch (n.type) {
        case NodeType::effect:
        case NodeType::control:
        case NodeType::timeline:
        case NodeType::padding:
        case NodeType::frame:
        case NodeType::fixedSize:
        case NodeType::decoration: return true;
        default: return false;
    }
}

std::vector<Node*> wrapped(Node* n) {
    std::vector<Node*> out{n};
    while (isWrapper(*n) && !n->children.empty()) {
        n = n->children.front().get();
        out.push_back(n);
    }
    return out;
}

std::vector<Node*> chainOf(Node* n) {
    std::vector<Node*> out;
    for (Node* p = n; p; p = p->parent) out.push_back(p);
    return out;
}

std::vector<Node*> handlerOrder(Node* n) {
    auto down = wrapped(n);
    std::vector<Node*> out(down.rbegin(), down.rend());
    for (Node* p = n->parent; p; p = p->parent) out.push_back(p);
    return out;
}

std::string roleOf(const Node& n) {
    switch (n.type) {
        case NodeType::text: return "text";
        case NodeType::image: return "image";
        case NodeType::shape: return "shape";
        case NodeType::scroll: return "scrollView";
        default: return n.kind;
    }
}

bool hitTestable(const Node* n) {
    for (const Node* p = n; p; p = p->parent) {
        if (p->attrs->hidden) return false;
        if (p->attrs->hitTesting && !*p->attrs->hitTesting) return false;
        if (p->attrs->opacity && *p->attrs->opacity <= 0) return false;
    }
    return true;
}

Node* findDeepest(Node& n, Point p) {
    if (n.attrs->hidden || (n.attrs->hitTesting && !*n.attrs->hitTesting)) return nullptr;
    if (n.attrs->opacity && *n.attrs->opacity <= 0) return nullptr;
    // A content shape is the view's whole hit area: outside it nothing below is hit, inside it the
    // view is hit even where its content draws nothing.
    if (n.attrs->contentShape && !n.attrs->contentShape->pathFor(n.frame).contains(p)) return nullptr;
    // What a scroll view or a clip hides is not there for the pointer: a point outside it reaches what lies
    // beside it, not a row scrolled out of view under that.
    if (n.type == NodeType::scroll && !n.frame.contains(p)) return nullptr;
    if (n.attrs->clip && !n.attrs->clip->pathFor(n.frame).contains(p)) return nullptr;
    // Front-most first: later children draw on top, except a background's decoration.
    std::vector<Node*> order;
    for (auto& c : n.children) order.push_back(c.get());
    if (auto* d = nodeAs<DecorationNode>(&n); d && !d->isOverlay && order.size() == 2) std::swap(order[0], order[1]);
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (Node* hit = findDeepest(**it, p)) return hit;
    if (n.attrs->contentShape) return wrapped(&n).back();  // so handlers inside the shape's modifier answer too
    if (n.type == NodeType::empty || n.type == NodeType::spacer) return nullptr;
    // Containers take no hits of their own: only what draws (or a control) does.
    if (!n.children.empty() && n.type != NodeType::control) return nullptr;
    if (!n.frame.contains(p)) return nullptr;
    if (auto* s = nodeAs<ShapeNode>(&n); s && !s->paintsAt(p)) return nullptr;
    return &n;
}

ControlNode* textFieldIn(Node& n) {
    ControlNode* field = nullptr;
    walk(n, [&](Node& d) {
        if (!field)
            if (auto* c = nodeAs<ControlNode>(&d); c && c->setTextValue) field = c;
    });
    return field;
}

ScrollNode* scrollViewNear(Node& n) {
    ScrollNode* sc = nullptr;
    walk(n, [&](Node& d) {
        if (!sc) sc = nodeAs<ScrollNode>(&d);
    });
    for (Node* p = n.parent; p && !sc; p = p->parent) sc = nodeAs<ScrollNode>(p);
    return sc;
}

ControlNode* numericControl(Node* node) {
    for (Node* n : handlerOrder(node))
        if (auto* c = nodeAs<ControlNode>(n); c && c->number) return c;
    ControlNode* found = nullptr;
    walk(*node, [&](Node& n) {
        if (!found)
            if (auto* c = nodeAs<ControlNode>(&n); c && c->number) found = c;
    });
    return found;
}

bool activate(Node* n, Host& host, int clickCount) {
    if (auto* c = nodeAs<ControlNode>(n)) {
        if (c->disabled) return false;
        if (c->kind == "menu") {
            host.showMenu(c->menu, c->frame);
            return true;
        }
        if (c->setTextValue) return true;  // a click into a field focuses it
        if (c->activate) {
            host.runHandler(c->activate);
            return true;
        }
    }
    // A double-click handler answers the second press of a double click; a single-click one every press.
    if (n->attrs->onTap && !n->disabled && (n->attrs->tapCount == 1 || n->attrs->tapCount == clickCount)) {
        host.runHandler(n->attrs->onTap);
        return true;
    }
    return false;
}

}  // namespace ondrel::platform::ui::tree
