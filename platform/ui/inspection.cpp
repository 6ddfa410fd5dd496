/*
 * Searches a built view tree and reads what its nodes show, for tests and other callers that
 * inspect the interface. The Host queries call render() before they search and hand back elements
 * made of the host, the root and a raw node pointer. Searches made through an Element start at its
 * node and do not render, so they stay in the tree the element came from. The readers differ
 * mainly in the path they follow: down through the descendants, up the ancestors, or along the
 * nodes that wrap one another. Many take the first hit on that path, while opacity, scale and
 * rotation combine the values along it.
 */
#include "platform/ui/host.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

namespace {
// Uses the stream's default six significant digits: 10.0 prints as "10" and 1.0 / 3 as "0.333333".
// Values that differ only beyond those digits look the same in a dump.
std::string fmt(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

std::string frameText(const Rect& r) {
    return "(" + fmt(r.x) + ", " + fmt(r.y) + ", " + fmt(r.width) + " x " + fmt(r.height) + ")";
}
}  // namespace

static bool matches(const Node& n, const Query& q) {
    switch (q.by) {
        case Query::Kind::text:
            if (auto* t = nodeAs<TextNode>(&n)) return t->text() == q.value;
            return false;
        case Query::Kind::textContaining:
            if (auto* t = nodeAs<TextNode>(&n)) return t->text().find(q.value) != std::string::npos;
            return false;
        case Query::Kind::label:
            // A label that differs does not rule the node out: an image can still match by its own
            // description below.
            if (n.attrs->accessibilityLabel == q.value) return true;
            if (auto* i = nodeAs<ImageNode>(&n)) return i->image.accessibilityDescription() == q.value;
            return false;
        case Query::Kind::role: return tree::roleOf(n) == q.value;
        case Query::Kind::id: {
            if (n.attrs->accessibilityIdentifier == q.value) return true;
            // An id is the last part of the identity, so the marker is compared with it: "kept"
            // matches an identity ending in "/#kept" but not one ending in "/#unkept".
            const std::string suffix = "/#" + q.value;
            // The size check has to come first, because the subtraction on the next line would
            // wrap around for an identity shorter than the suffix.
            return n.identity.size() >= suffix.size() &&
                   n.identity.compare(n.identity.size() - suffix.size(), std::string::npos, suffix) == 0;
        }
        case Query::Kind::kind: return n.kind == q.value;
    }
    return false;
}

// Visits a node before its children and goes on below a match, so results nested in one another
// are all collected, outer ones first.
static void collect(Node& n, const Query& q, std::vector<Node*>& out, bool firstOnly) {
    // The loop below still calls in for the remaining siblings after a hit; this makes those calls
    // return at once and keeps `out` at one entry.
    if (firstOnly && !out.empty()) return;
    if (matches(n, q)) {
        out.push_back(&n);
        if (firstOnly) return;
    }
    for (auto& c : n.children) collect(*c, q, out, firstOnly);
}

std::optional<Element> Host::find(const Query& q) {
    render();
    std::vector<Node*> out;
    collect(*root_, q, out, true);
    if (out.empty()) return std::nullopt;
    // The node pointer owns nothing, so the root goes along with it.
    return Element(this, root_, out.front());
}

std::vector<Element> Host::findAll(const Query& q) {
    render();
    std::vector<Node*> out;
    collect(*root_, q, out, false);
    std::vector<Element> els;
    for (Node* n : out) els.emplace_back(this, root_, n);
    return els;
}

Element Host::get(const Query& q) {
    auto e = find(q);
    // The message carries the whole tree, which shows what could have matched; dump() renders
    // again before it writes.
    if (!e) throw std::runtime_error("no element matches \"" + q.value + "\"\n" + dump());
    return *e;
}

Element Host::rootElement() {
    render();
    return Element(this, root_, root_.get());
}

// Writes one line per node, indented two spaces per level, with its children after it. Attributes
// at their defaults are mostly left out. The layout tests compare these strings whole, so a change
// that shows up here for only one of two equal trees breaks them.
static void dumpNode(const Node& n, int depth, std::string& out) {
    out.append(size_t(depth) * 2, ' ');
    out += n.kind;
    std::string d = n.describe();
    if (!d.empty()) out += " " + d;
    out += " " + frameText(n.frame);
    const Attributes& a = n.attrs;
    if (a.accessibilityLabel) out += " label=\"" + *a.accessibilityLabel + "\"";
    // Unset and an explicit false both print nothing.
    if (a.accessibilityHidden && *a.accessibilityHidden) out += " a11yHidden";
    if (a.accessibilityChildren) out += *a.accessibilityChildren == AccessibilityChildren::combine ? " a11yCombined" : " a11yIgnored";
    if (a.accessibilityValue) out += " value=\"" + *a.accessibilityValue + "\"";
    if (a.tooltip) out += " help=\"" + *a.tooltip + "\"";
    // Printed whenever it is set, even when the value is 1.
    if (a.opacity) out += " opacity=" + fmt(*a.opacity);
    if (a.hidden) out += " hidden";
    if (a.hitTesting && !*a.hitTesting) out += " noHitTest";
    if (a.offset.x != 0 || a.offset.y != 0) out += " offset=" + fmt(a.offset.x) + "," + fmt(a.offset.y);
    if (a.scaleX != 1 || a.scaleY != 1) out += " scale=" + fmt(a.scaleX) + "," + fmt(a.scaleY);
    if (a.clip) out += " clip=" + a.clip->name();
    if (a.shadow) out += " shadow";
    if (a.onTap) out += " onTap";
    if (a.onHover) out += " onHover";
    if (a.pointer) out += " pointer";
    if (a.animation) out += " animation=" + a.animation->describe();
    for (auto t : a.traits)
        if (t == Trait::isSelected) out += " selected";
    out += "\n";
    for (auto& c : n.children) dumpNode(*c, depth + 1, out);
}

std::string Host::dump() {
    render();
    std::string out;
    if (root_) dumpNode(*root_, 0, out);
    return out;
}

// ---- Element ----

std::string Element::role() const { return tree::roleOf(*node_); }
Rect Element::frame() const { return node_->frame; }

std::vector<std::string> Element::texts() const {
    std::vector<std::string> out;
    tree::walk(*node_, [&](Node& n) {
        if (auto* t = nodeAs<TextNode>(&n)) out.push_back(t->text());
    });
    return out;
}

// Joins with a space once something has been written: "", "a", "b" gives "a b", while "a", "", "b"
// gives two spaces between the letters.
std::string Element::text() const {
    std::string s;
    for (auto& t : texts()) s += (s.empty() ? "" : " ") + t;
    return s;
}

std::string Element::shownText() const {
    std::string s;
    tree::walk(*node_, [&](Node& n) {
        if (auto* t = nodeAs<TextNode>(&n)) s += (s.empty() ? "" : " ") + t->shownText();
    });
    return s;
}

// The smallest scale of the texts inside, so 1 and 0.8 give 0.8. Starting from 1 caps the result
// there, which is also the answer when there is no text.
double Element::textScale() const {
    double scale = 1;
    tree::walk(*node_, [&](Node& n) {
        if (auto* t = nodeAs<TextNode>(&n)) scale = std::min(scale, t->metrics.scale);
    });
    return scale;
}

// The largest count, not the sum: texts of two and three lines give 3, and no text gives 0.
int Element::lineCount() const {
    int lines = 0;
    tree::walk(*node_, [&](Node& n) {
        if (auto* t = nodeAs<TextNode>(&n)) lines = std::max(lines, t->metrics.lines);
    });
    return lines;
}

bool Element::isUnderlined() const {
    bool u = false;
    tree::walk(*node_, [&](Node& n) {
        if (auto* t = nodeAs<TextNode>(&n)) u = u || t->style.underline;
    });
    return u;
}

double Element::letterSpacing() const {
    double s = 0;
    tree::walk(*node_, [&](Node& n) {
        // Zero doubles as "not found yet", so spacings of 0, 1.5 and 2 give 1.5.
        if (auto* t = nodeAs<TextNode>(&n); t && s == 0) s = t->style.letterSpacing;
    });
    return s;
}

std::vector<std::string> Element::highlightedRuns() const {
    std::vector<std::string> out;
    tree::walk(*node_, [&](Node& n) {
        if (auto* t = nodeAs<TextNode>(&n))
            for (auto& r : t->runs)
                if (r.background && !r.background->isClear()) out.push_back(r.text);
    });
    return out;
}

std::optional<Font> Element::font() const {
    std::optional<Font> f;
    tree::walk(*node_, [&](Node& n) {
        // The walk goes on after a hit, so this guard keeps later nodes from replacing the first
        // font.
        if (f) return;
        if (auto* t = nodeAs<TextNode>(&n)) f = t->style.font;
        else if (auto* i = nodeAs<ImageNode>(&n)) f = i->font;
    });
    return f;
}

std::optional<Color> Element::foreground() const {
    std::optional<Color> c;
    tree::walk(*node_, [&](Node& n) {
        if (c) return;
        // A text made of a single run with its own color reports that color; with several runs
        // none of them speaks for the whole, so the node's color is used.
        if (auto* t = nodeAs<TextNode>(&n)) c = t->runs.size() == 1 && t->runs[0].color ? *t->runs[0].color : t->color;
        else if (auto* i = nodeAs<ImageNode>(&n)) c = i->color;
    });
    return c;
}

// A shape's fill is returned even when it is clear; the background is consulted only if neither
// the node nor anything it wraps is a shape.
std::optional<Color> Element::fill() const {
    if (auto* s = nodeAs<ShapeNode>(node_)) return s->fillColor();
    for (Node* n : tree::wrapped(node_))
        if (auto* s = nodeAs<ShapeNode>(n)) return s->fillColor();
    return background();
}

std::optional<Color> Element::background() const {
    // The nearest background drawn behind this element (through the nodes that wrap it).
    std::vector<Node*> candidates = tree::wrapped(node_);
    Node* up = node_;
    // Climbs only while the node is its parent's first child, the content. A node placed second in
    // a decoration is the layer behind or in front, and that decoration is not its background.
    while (up->parent && tree::isWrapper(*up->parent) && up->parent->children.front().get() == up) {
        up = up->parent;
        candidates.push_back(up);
    }
    for (Node* n : candidates) {
        auto* d = nodeAs<DecorationNode>(n);
        // The second child is read below as the background layer, so overlays and decorations
        // without one are passed over.
        if (!d || d->isOverlay || d->children.size() < 2) continue;
        std::optional<Color> c;
        tree::walk(*d->children[1], [&](Node& x) {
            if (!c)
                if (auto* s = nodeAs<ShapeNode>(&x); s && !s->fillColor().isClear()) c = s->fillColor();
        });
        if (c) return c;
        // A background without a visible shape still ends the search, so an outer one is not
        // reported in its place. Clear therefore means a background with no visible fill, and
        // nullopt means none was found.
        return Color::clear();
    }
    return std::nullopt;
}

namespace {
// The first stroke drawn at or inside `node`.
std::optional<ShapeNode::Paint> firstStroke(Node& node) {
    std::optional<ShapeNode::Paint> found;
    tree::walk(node, [&](Node& n) {
        // A shape that yields no paint leaves `found` empty, so a later shape can still supply the
        // stroke.
        if (!found)
            if (auto* s = nodeAs<ShapeNode>(&n)) found = s->strokePaint();
    });
    return found;
}
}  // namespace

std::optional<Color> Element::strokeColor() const {
    auto p = firstStroke(*node_);
    return p ? std::optional<Color>(p->fill.color) : std::nullopt;
}

std::optional<double> Element::strokeWidth() const {
    auto p = firstStroke(*node_);
    return p ? std::optional<double>(p->style.width) : std::nullopt;
}

std::optional<StrokeStyle> Element::strokeStyle() const {
    auto p = firstStroke(*node_);
    return p ? std::optional<StrokeStyle>(p->style) : std::nullopt;
}

std::optional<Shape> Element::shape() const {
    std::optional<Shape> s;
    tree::walk(*node_, [&](Node& n) {
        if (!s)
            if (auto* sh = nodeAs<ShapeNode>(&n)) s = sh->shape;
    });
    return s;
}

std::optional<Shape> Element::clipShape() const {
    for (Node* n : tree::chainOf(node_))
        if (n->attrs->clip) return n->attrs->clip;
    return std::nullopt;
}

// The element's ancestors and the modifiers it wraps directly: what changes how it is drawn.
static std::vector<Node*> effectChain(Node* node) {
    auto out = tree::chainOf(node);
    auto down = tree::wrapped(node);
    // Both lists contain the node itself, so the first entry of `down` is dropped; otherwise its
    // own opacity of 0.5 would count twice and give 0.25. This relies on `down` holding at least
    // one entry.
    out.insert(out.end(), down.begin() + 1, down.end());
    return out;
}

// Multiplies along the chain, so 0.5 on an ancestor and 0.5 on the node give 0.25. An unset
// opacity counts as 1.
double Element::opacity() const {
    double o = 1;
    for (Node* n : effectChain(node_))
        if (n->attrs->opacity) o *= *n->attrs->opacity;
    return o;
}

std::optional<std::string> Element::tooltip() const {
    for (Node* n : tree::handlerOrder(node_))
        if (n->attrs->tooltip) return n->attrs->tooltip;
    return std::nullopt;
}

bool Element::isHitTestable() const { return tree::hitTestable(node_); }

// Reads the flag on the node and on what it wraps; unlike isHidden() it does not follow the
// ancestors.
bool Element::isEnabled() const {
    for (Node* n : tree::wrapped(node_))
        if (n->disabled) return false;
    return !node_->disabled;
}

bool Element::isHidden() const {
    for (Node* n : tree::chainOf(node_))
        if (n->attrs->hidden) return true;
    return false;
}

// One node in the chain set to true is enough: an explicit false nearer to the element does not
// undo it.
bool Element::isAccessibilityHidden() const {
    for (Node* n : tree::chainOf(node_))
        if (n->attrs->accessibilityHidden && *n->attrs->accessibilityHidden) return true;
    return false;
}

namespace {

// The element's own nodes: what it wraps, then the wrappers around it.
std::vector<Node*> elementNodes(Node* node) {
    // The order matters, because callers take the first value they find: what is set inside wins
    // over what is set on a wrapper.
    auto out = tree::wrapped(node);
    for (Node* n = node->parent; n && tree::isWrapper(*n); n = n->parent) out.push_back(n);
    return out;
}

// The labels of the elements inside `n`, in reading order: a node's own label stands for what it wraps.
void childLabels(const Node& n, std::vector<std::string>& out) {
    for (const auto& c : n.children) {
        const Attributes& a = c->attrs;
        // Skips the whole subtree, so labels below a hidden node are not read either.
        if (a.hidden || (a.accessibilityHidden && *a.accessibilityHidden)) continue;
        std::string label;
        // An explicit label ends the descent even when it is empty, which silences the node and
        // everything below it.
        if (a.accessibilityLabel) label = *a.accessibilityLabel;
        else if (auto* t = nodeAs<TextNode>(c.get())) label = t->text();
        else if (auto* i = nodeAs<ImageNode>(c.get())) label = i->image.valid() ? i->image.accessibilityDescription() : "";
        else if (a.accessibilityChildren != AccessibilityChildren::ignore) {
            // A container without a label adds its children's labels to the same flat list: a
            // stack holding an image labelled "Star" and an inner stack of "a" and "b" gives
            // "Star", "a", "b".
            childLabels(*c, out);
            continue;
        }
        // Dropping empty labels here keeps stray separators out of the joined text in
        // accessibilityLabel().
        if (!label.empty()) out.push_back(std::move(label));
    }
}

}  // namespace

std::string Element::accessibilityValue() const {
    for (Node* n : elementNodes(node_))
        if (n->attrs->accessibilityValue) return *n->attrs->accessibilityValue;
    return {};
}

// An explicit label comes first, then the way children are to be treated, then the image's
// description or symbol, and last the plain text.
std::string Element::accessibilityLabel() const {
    const auto own = elementNodes(node_);
    for (Node* n : own)
        if (n->attrs->accessibilityLabel) return *n->attrs->accessibilityLabel;
    for (Node* n : own) {
        if (!n->attrs->accessibilityChildren) continue;
        // The first node that sets a treatment decides; with `ignore` the label is empty and the
        // text inside is not used as a fallback.
        if (*n->attrs->accessibilityChildren == AccessibilityChildren::ignore) return {};
        std::vector<std::string> labels;
        childLabels(*n, labels);
        std::string joined;
        for (const auto& l : labels) joined += (joined.empty() ? "" : ", ") + l;
        return joined;
    }
    if (auto* i = nodeAs<ImageNode>(node_))
        return i->image.valid() ? i->image.accessibilityDescription() : i->symbol;
    return text();
}

bool Element::hasTrait(Trait t) const {
    auto has = [t](Node* n) { return std::find(n->attrs->traits.begin(), n->attrs->traits.end(), t) != n->attrs->traits.end(); };
    for (Node* n : tree::handlerOrder(node_)) {
        if (has(n)) return true;
        // The first control other than the element itself ends the search, so a trait beyond it is
        // not credited to this element. A control asked about itself does not stop here.
        if (n != node_ && nodeAs<ControlNode>(n)) {
            // Traits added to the control itself sit on the modifiers right around it.
            for (Node* p = n->parent; p && nodeAs<EffectNode>(p); p = p->parent)
                if (has(p)) return true;
            break;
        }
    }
    return false;
}

std::optional<PointerStyle> Element::pointerStyle() const {
    for (Node* n : tree::handlerOrder(node_))
        if (n->attrs->pointer) return n->attrs->pointer;
    return std::nullopt;
}

std::optional<Animation> Element::animation() const {
    for (Node* n : tree::handlerOrder(node_))
        if (n->attrs->animation) return n->attrs->animation;
    return std::nullopt;
}

std::string Element::buttonRole() const {
    // Controls of other kinds are passed over. An empty result can mean no button or a button
    // whose role is empty.
    for (Node* n : tree::handlerOrder(node_))
        if (auto* c = nodeAs<ControlNode>(n); c && c->kind == "button") return c->buttonRole;
    return {};
}

std::optional<ControlSize> Element::controlSize() const {
    // Here the first control of any kind decides, unlike in buttonRole().
    for (Node* n : tree::handlerOrder(node_))
        if (auto* c = nodeAs<ControlNode>(n)) return c->controlSize;
    return std::nullopt;
}

std::optional<bool> Element::isOn() const {
    for (Node* n : tree::handlerOrder(node_))
        if (auto* c = nodeAs<ControlNode>(n); c && c->isOn) return c->isOn;
    return std::nullopt;
}

std::string Element::value() const {
    // The text comes from a callback held by the control, so it is asked for on every call;
    // controls without one are skipped.
    for (Node* n : tree::handlerOrder(node_))
        if (auto* c = nodeAs<ControlNode>(n); c && c->textValue) return c->textValue();
    return {};
}

// Empty when there is no numeric control and also when the control has no number.
std::optional<double> Element::number() const {
    auto* c = tree::numericControl(node_);
    return c ? c->number : std::nullopt;
}

// Uses the same lookup as number(), so the bounds belong to the control that number() reads.
std::optional<std::pair<double, double>> Element::range() const {
    auto* c = tree::numericControl(node_);
    if (!c) return std::nullopt;
    return std::pair{c->minimum, c->maximum};
}

std::string Element::symbolName() const {
    std::string s;
    tree::walk(*node_, [&](Node& n) {
        // Tests the string, not a flag, so an image with an empty symbol does not end the search.
        if (s.empty())
            if (auto* i = nodeAs<ImageNode>(&n)) s = i->symbol;
    });
    return s;
}

// Factors multiply: a scale of 2 around one of 0.5 gives 1.
double Element::scaleX() const {
    double s = 1;
    for (Node* n : effectChain(node_)) s *= n->attrs->scaleX;
    return s;
}
double Element::scaleY() const {
    double s = 1;
    for (Node* n : effectChain(node_)) s *= n->attrs->scaleY;
    return s;
}
// Angles add up without being brought back into one turn: 270 and 180 give 450, not 90.
double Element::rotation() const {
    double r = 0;
    for (Node* n : effectChain(node_)) r += n->attrs->rotationDegrees;
    return r;
}

// The element's own node is searched too, so a query it matches itself returns the element again.
std::optional<Element> Element::find(const Query& q) const {
    std::vector<Node*> out;
    collect(*node_, q, out, true);
    if (out.empty()) return std::nullopt;
    return Element(host_, root_, out.front());
}

std::vector<Element> Element::findAll(const Query& q) const {
    std::vector<Node*> out;
    collect(*node_, q, out, false);
    std::vector<Element> els;
    for (Node* n : out) els.emplace_back(host_, root_, n);
    return els;
}

Element Element::get(const Query& q) const {
    auto e = find(q);
    if (!e) {
        std::string d;
        // Writes only the searched subtree, straight from this node; Host::dump() would render
        // first and could show a different tree.
        dumpNode(*node_, 0, d);
        throw std::runtime_error("no element matches \"" + q.value + "\" in\n" + d);
    }
    return *e;
}

// Steps to the direct parent node, which may be a modifier wrapped around this one and not a
// container. The root has none and gives nullopt.
std::optional<Element> Element::parent() const {
    if (!node_->parent) return std::nullopt;
    return Element(host_, root_, node_->parent);
}

// Direct children only, in tree order, with modifier nodes counted as children like any other.
std::vector<Element> Element::children() const {
    std::vector<Element> out;
    for (auto& c : node_->children) out.emplace_back(host_, root_, c.get());
    return out;
}

}  // namespace ondrel::platform::ui
