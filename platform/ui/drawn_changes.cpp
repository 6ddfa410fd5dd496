#include "platform/ui/drawn_changes.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace ondrel::platform::ui {

namespace {

bool transformed(const Attributes& a) { return a.rotationDegrees != 0 || a.scaleX != 1 || a.scaleY != 1; }

// Effects drawn by EffectNode::draw itself; kinds derived from it draw with code of their own.
bool plainEffect(const Node& n) {
    return typeid(n) == typeid(EffectNode) || typeid(n) == typeid(ControlNode) || typeid(n) == typeid(TimelineNode);
}

bool isEffect(const Node& n) { return n.type == NodeType::effect || n.type == NodeType::control || n.type == NodeType::timeline; }

// Whether the node's drawing is one this file knows all of: every kind but effects drawn by code of their own.
bool known(const Node& n) { return !isEffect(n) || plainEffect(n); }

bool drawsNothing(const Node& n) { return plainEffect(n) && (n.attrs->hidden || n.attrs->opacity.value_or(1) <= 0); }

bool sameShape(const Shape& a, const Shape& b) {
    // A shape drawn by a function of its own is never known to draw the same.
    return !a.pathIn && !b.pathIn && a.kind == b.kind && a.cornerRadius == b.cornerRadius && a.continuous == b.continuous &&
           a.trimFrom == b.trimFrom && a.trimTo == b.trimTo && a.rotationDegrees == b.rotationDegrees && a.offset == b.offset;
}

bool sameFill(const Fill& a, const Fill& b) {
    if (!(a.color == b.color) || a.isGradient() != b.isGradient()) return false;
    if (!a.gradient || a.gradient == b.gradient) return true;
    const LinearGradient &g = *a.gradient, &h = *b.gradient;
    if (!(g.start == h.start) || !(g.end == h.end) || g.stops.size() != h.stops.size()) return false;
    for (size_t i = 0; i < g.stops.size(); ++i)
        if (!(g.stops[i].color == h.stops[i].color) || g.stops[i].location != h.stops[i].location) return false;
    return true;
}

bool sameStroke(const StrokeStyle& a, const StrokeStyle& b) {
    return a.width == b.width && a.cap == b.cap && a.join == b.join && a.dash == b.dash && a.dashPhase == b.dashPhase;
}

// What of a node's attributes reaches drawing (accessibility, handlers and the like do not; an offset
// shows in the frames).
bool sameAttributes(const Node& x, const Node& y) {
    if (!x.attrs.any() && !y.attrs.any()) return true;
    const Attributes &a = x.attrs, &b = y.attrs;
    if (a.hidden != b.hidden || a.opacity.value_or(1) != b.opacity.value_or(1) || a.rotationDegrees != b.rotationDegrees ||
        a.scaleX != b.scaleX || a.scaleY != b.scaleY || !(a.anchor == b.anchor))
        return false;
    if (a.clip.has_value() != b.clip.has_value() || (a.clip && !sameShape(*a.clip, *b.clip))) return false;
    if (a.shadow.has_value() != b.shadow.has_value()) return false;
    if (a.shadow && (!(a.shadow->color == b.shadow->color) || a.shadow->radius != b.shadow->radius || a.shadow->x != b.shadow->x ||
                     a.shadow->y != b.shadow->y))
        return false;
    if (bool(a.mask) != bool(b.mask)) return false;
    return !a.mask || drawsSame(*a.mask, *b.mask);
}

// Whether a node's drawing depends on its frame by itself (and not only through its children's).
bool frameMatters(const Node& n) {
    switch (n.type) {
        case NodeType::text:
        case NodeType::image:
        case NodeType::shape:
        case NodeType::divider:
        case NodeType::scroll: return true;
        default: break;
    }
    const Attributes& a = n.attrs;
    return !known(n) || transformed(a) || a.clip || a.mask;
}

// Whether `now` draws itself just as `old` did, its children apart.
bool drawsOwnSame(const Node& old, const Node& now) {
    if (typeid(old) != typeid(now) || !sameAttributes(old, now)) return false;
    if ((frameMatters(old) || frameMatters(now)) && !(old.frame == now.frame)) return false;
    switch (now.type) {
        case NodeType::text: {
            const auto &a = static_cast<const TextNode&>(old), &b = static_cast<const TextNode&>(now);
            // The placed lines follow from the runs, the style and the frame's size.
            if (!(a.runs == b.runs) || !(a.style == b.style) || !(a.color == b.color) || a.scrollX != b.scrollX ||
                a.selection != b.selection || a.caret.has_value() != b.caret.has_value())
                return false;
            return !a.caret || (a.caret->index == b.caret->index && a.caret->color == b.caret->color &&
                                a.caret->singleLine == b.caret->singleLine && a.caret->shown == b.caret->shown);
        }
        case NodeType::image: {
            const auto &a = static_cast<const ImageNode&>(old), &b = static_cast<const ImageNode&>(now);
            return a.image.drawsSameAs(b.image) && a.glyph == b.glyph && a.font == b.font && a.color == b.color &&
                   a.options.resizable == b.options.resizable && a.options.fill == b.options.fill &&
                   a.options.highQuality == b.options.highQuality;
        }
        case NodeType::shape: {
            const auto &a = static_cast<const ShapeNode&>(old), &b = static_cast<const ShapeNode&>(now);
            if (!sameShape(a.shape, b.shape) || a.paints.size() != b.paints.size()) return false;
            for (size_t i = 0; i < a.paints.size(); ++i) {
                const auto &p = a.paints[i], &q = b.paints[i];
                if (p.stroke != q.stroke || p.inside != q.inside || !sameFill(p.fill, q.fill) || !sameStroke(p.style, q.style)) return false;
            }
            return true;
        }
        case NodeType::divider: {
            const auto &a = static_cast<const DividerNode&>(old), &b = static_cast<const DividerNode&>(now);
            return a.color == b.color && a.axis == b.axis;
        }
        case NodeType::decoration:
            return static_cast<const DecorationNode&>(old).isOverlay == static_cast<const DecorationNode&>(now).isOverlay;
        default: return known(now) || now.drawsOwnLike(old);
    }
}

// Around the anchor of its frame, what a turned node draws in `r` may reach anywhere within the circle through
// the farthest corner; a node only scaled draws within `r` scaled about the anchor.
Rect turnedBounds(const Node& n, const Rect& r) {
    const Attributes& a = n.attrs;
    const Rect& f = n.frame;
    const double ax = f.x + a.anchor.x * f.width, ay = f.y + a.anchor.y * f.height;
    if (a.rotationDegrees == 0) {
        const double x0 = ax + (r.x - ax) * a.scaleX, x1 = ax + (r.maxX() - ax) * a.scaleX;
        const double y0 = ay + (r.y - ay) * a.scaleY, y1 = ay + (r.maxY() - ay) * a.scaleY;
        return {std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)};
    }
    const double dx = std::max(std::abs(ax - r.x), std::abs(r.maxX() - ax)), dy = std::max(std::abs(ay - r.y), std::abs(r.maxY() - ay));
    const double radius = std::hypot(dx, dy) * std::max({std::abs(a.scaleX), std::abs(a.scaleY), 1.0});
    return {ax - radius, ay - radius, 2 * radius, 2 * radius};
}

// The parts of `a` outside `b`.
void outside(const Rect& a, const Rect& b, std::vector<Rect>& out) {
    auto add = [&](Rect r) {
        if (r.width > 0 && r.height > 0) out.push_back(r);
    };
    const Rect both = a.intersection(b);
    if (both.width <= 0 || both.height <= 0) return add(a);
    add({a.x, a.y, a.width, both.y - a.y});
    add({a.x, both.maxY(), a.width, a.maxY() - both.maxY()});
    add({a.x, both.y, both.x - a.x, both.height});
    add({both.maxX(), both.y, a.maxX() - both.maxX(), both.height});
}

// A scroll view whose only change is its frame: it clips what it holds elsewhere.
bool onlyClipMoved(const Node& old, const Node& now) {
    return plainScroll(now) && typeid(old) == typeid(now) && sameAttributes(old, now);
}

struct Finder {
    std::vector<Rect>& before;
    std::vector<Rect>& after;
    std::vector<Rect>* beforeExact = nullptr;
    std::vector<Rect>* afterExact = nullptr;

    void add(const Node& n, std::vector<Rect>& out, std::vector<Rect>* exact) {
        if (exact)
            if (auto e = drawnExtent(n)) {
                if (e->width > 0 && e->height > 0) exact->push_back(*e);
                return;
            }
        if (auto b = drawnBounds(n)) out.push_back(*b);
    }
    void gone(const Node& n) { add(n, before, beforeExact); }
    void came(const Node& n) { add(n, after, afterExact); }
    // Children that each have an identity of their own and keep their order among those both lists hold
    // (the rows a lazy stack built, some come in at one end and some gone at the other) are matched by it:
    // by place, each row would meet its neighbour. False where the lists start alike or do not qualify.
    bool visitedByIdentity(const Node& old, const Node& now) {
        const auto &o = old.children, &n = now.children;
        if (o.empty() || n.empty() || o.front()->identity.empty() || n.front()->identity.empty() ||
            (o.size() == n.size() && o.front()->identity == n.front()->identity))
            return false;
        std::unordered_map<std::string_view, size_t> at;
        at.reserve(o.size());
        for (size_t i = 0; i < o.size(); ++i)
            if (o[i]->identity.empty() || !at.emplace(o[i]->identity, i).second) return false;
        std::vector<std::pair<size_t, size_t>> pairs;  // old, new
        for (size_t j = 0; j < n.size(); ++j) {
            if (n[j]->identity.empty()) return false;
            auto it = at.find(n[j]->identity);
            if (it == at.end()) continue;
            // Drawn in another order, they would cover one another otherwise.
            if (!pairs.empty() && it->second <= pairs.back().first) return false;
            pairs.push_back({it->second, j});
        }
        if (pairs.empty()) return false;
        std::vector<bool> oldMet(o.size()), nowMet(n.size());
        for (const auto& [i, j] : pairs) {
            oldMet[i] = nowMet[j] = true;
            visit(*o[i], *n[j]);
        }
        for (size_t i = 0; i < o.size(); ++i)
            if (!oldMet[i]) gone(*o[i]);
        for (size_t j = 0; j < n.size(); ++j)
            if (!nowMet[j]) came(*n[j]);
        return true;
    }
    void visit(const Node& old, const Node& now) {
        if (&old == &now) return;
        const size_t b0 = before.size(), a0 = after.size();
        const size_t be0 = beforeExact ? beforeExact->size() : 0, ae0 = afterExact ? afterExact->size() : 0;
        if (!drawsOwnSame(old, now)) {
            if (!onlyClipMoved(old, now)) {
                gone(old);
                came(now);
                return;
            }
            clipChanges(old.frame, now.frame, before, after);
        }
        if (drawsNothing(now)) return;
        if (!visitedByIdentity(old, now)) {
            // Children are matched by place: those past the end of the other list came or went.
            const size_t common = std::min(old.children.size(), now.children.size());
            for (size_t i = 0; i < common; ++i) visit(*old.children[i], *now.children[i]);
            for (size_t i = common; i < old.children.size(); ++i) gone(*old.children[i]);
            for (size_t i = common; i < now.children.size(); ++i) came(*now.children[i]);
        }
        // A change below a turned or scaled node is not drawn at its frame, and one below a shadow casts it
        // elsewhere too: the whole node counts.
        const Attributes& a = now.attrs;
        const size_t be = beforeExact ? beforeExact->size() : 0, ae = afterExact ? afterExact->size() : 0;
        if ((transformed(a) || a.shadow) && (before.size() > b0 || after.size() > a0 || be > be0 || ae > ae0)) {
            before.resize(b0);
            after.resize(a0);
            if (beforeExact) beforeExact->resize(be0);
            if (afterExact) afterExact->resize(ae0);
            gone(old);
            came(now);
        }
    }
};

}  // namespace

std::optional<Rect> drawnBounds(const Node& n) {
    if (drawsNothing(n)) return std::nullopt;
    std::optional<Rect> r;
    auto add = [&](const Rect& f) {
        if (f.width <= 0 && f.height <= 0) return;
        r = r ? r->unionWith(f) : f;
    };
    add(n.frame);
    const Attributes& a = n.attrs;
    // Scroll views, clips and masks keep what is below them inside the frame.
    const bool clipped = known(n) && (n.type == NodeType::scroll || a.clip || (a.mask && !transformed(a)));
    if (!clipped)
        for (const auto& c : n.children)
            if (auto b = drawnBounds(*c)) add(*b);
    if (!r) return std::nullopt;
    if (transformed(a)) r = turnedBounds(n, *r);
    if (a.shadow) r = r->unionWith(r->offsetBy(a.shadow->x, a.shadow->y).insetBy(-2 * a.shadow->radius, -2 * a.shadow->radius));
    return r;
}

namespace {
// A node of a kind that draws nothing of its own: what it shows is its children.
bool holdsOnly(const Node& n) {
    switch (n.type) {
        case NodeType::empty:
        case NodeType::group:
        case NodeType::stack:
        case NodeType::spacer:
        case NodeType::padding:
        case NodeType::frame:
        case NodeType::fixedSize:
        case NodeType::decoration:
        case NodeType::layout:
        case NodeType::lazyStack: return true;
        case NodeType::effect:
        case NodeType::control:
        case NodeType::timeline: return plainEffect(n);
        // A geometry reader makes its content anew at each placing: what it held before reports nothing.
        default: return false;
    }
}

// Attributes that draw nothing but what the node holds, where it is.
bool plainAttributes(const Attributes& a) {
    return a.opacity.value_or(1) >= 1 && !transformed(a) && !a.clip && !a.shadow && !a.mask;
}
}  // namespace

bool drawsOnlyChildren(const Node& n) { return holdsOnly(n) && plainAttributes(n.attrs); }

bool drawsAlikeAtAnySize(const Node& n) {
    if (const auto* t = nodeAs<TextNode>(&n)) return !t->caret && plainAttributes(n.attrs);
    return drawsOnlyChildren(n);
}

bool stretchesUnseen(const Node& n, const Rect& from, const Rect& to) {
    return from.origin() == to.origin() && drawsAlikeAtAnySize(n);
}

bool plainScroll(const Node& n) {
    if (n.type != NodeType::scroll || !known(n)) return false;
    const Attributes& a = n.attrs;
    return !a.hidden && plainAttributes(a);
}

void clipChanges(const Rect& old, const Rect& now, std::vector<Rect>& gone, std::vector<Rect>& came) {
    outside(old, now, gone);
    outside(now, old, came);
}

bool drawsSame(const Node& a, const Node& b) {
    if (&a == &b) return true;
    if (!drawsOwnSame(a, b)) return false;
    if (drawsNothing(b)) return true;
    if (a.children.size() != b.children.size()) return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!drawsSame(*a.children[i], *b.children[i])) return false;
    return true;
}

void findDrawnChanges(const Node& old, const Node& now, std::vector<Rect>& before, std::vector<Rect>& after) {
    Finder{before, after}.visit(old, now);
}

void findDrawnChanges(const Node& old, const Node& now, std::vector<Rect>& before, std::vector<Rect>& after,
                      std::vector<Rect>& beforeExact, std::vector<Rect>& afterExact) {
    Finder{before, after, &beforeExact, &afterExact}.visit(old, now);
}

namespace {
// Adds what `n` draws to `r`; false where that is not known.
bool addExtent(const Node& n, std::optional<Rect>& r) {
    if (drawsNothing(n)) return true;
    auto add = [&](const Rect& f) {
        if (f.width > 0 && f.height > 0) r = r ? r->unionWith(f) : f;
    };
    // An edge is antialiased over the pixel it cuts: a point covers a pixel at every scale drawn.
    constexpr double kEdge = 1;
    const Attributes& a = n.attrs;
    std::optional<Rect> own;
    switch (n.type) {
        case NodeType::shape: {
            const auto& s = static_cast<const ShapeNode&>(n);
            if (typeid(n) != typeid(ShapeNode) || s.shape.pathIn || s.shape.kind == ShapeKind::path) return false;
            if (s.frame.width <= 0 && s.frame.height <= 0) break;
            double grow = 0;
            // A stroke reaches half its width past its line, a miter or a square cap at a right angle that
            // times the square root of two.
            for (const auto& p : s.paints)
                if (p.stroke && !p.inside) grow = std::max(grow, p.style.width / 2 * M_SQRT2);
            Rect f = s.frame.insetBy(-grow - kEdge, -grow - kEdge);
            if (s.shape.rotationDegrees != 0 || s.shape.offset.x != 0 || s.shape.offset.y != 0) {
                const double radius = std::hypot(f.width, f.height) / 2;
                const double cx = s.frame.midX() + s.shape.offset.x, cy = s.frame.midY() + s.shape.offset.y;
                f = {cx - radius, cy - radius, 2 * radius, 2 * radius};
            }
            own = f;
            break;
        }
        case NodeType::divider:
            if (typeid(n) != typeid(DividerNode)) return false;
            own = n.frame.insetBy(-kEdge, -kEdge);
            break;
        case NodeType::scroll:
            if (!plainScroll(n)) return false;
            // It clips what it holds to its frame.
            if (!n.children.empty()) {
                std::optional<Rect> inside;
                for (const auto& c : n.children)
                    if (!addExtent(*c, inside)) return false;
                if (inside) add(inside->intersection(n.frame.insetBy(-kEdge, -kEdge)));
            }
            return true;
        default:
            if (!holdsOnly(n)) return false;
    }
    if (a.mask && transformed(a)) return false;
    std::optional<Rect> all = own;
    for (const auto& c : n.children)
        if (!addExtent(*c, all)) return false;
    if (!all) return true;
    Rect e = *all;
    if (a.clip || a.mask) {
        e = e.intersection(n.frame.insetBy(-kEdge, -kEdge));
        if (e.width <= 0 || e.height <= 0) return true;
    }
    // Every part above counts the pixel its edge cuts: the transform moves what is drawn, and the edge is
    // counted once more where it lands (counted before too, it grew with the scale: the breathing rings'
    // area reached into the text beside them).
    if (transformed(a)) {
        const bool edged = e.width > 2 * kEdge && e.height > 2 * kEdge;
        e = turnedBounds(n, edged ? e.insetBy(kEdge, kEdge) : e).insetBy(-kEdge, -kEdge);
    }
    // The blur spreads twice its radius and two pixels around the offset shape.
    if (a.shadow) e = e.unionWith(e.offsetBy(a.shadow->x, a.shadow->y).insetBy(-2 * a.shadow->radius - 2, -2 * a.shadow->radius - 2));
    add(e);
    return true;
}
}  // namespace

std::optional<Rect> drawnExtent(const Node& n) {
    std::optional<Rect> r;
    if (!addExtent(n, r)) return std::nullopt;
    return r ? *r : Rect{n.frame.x, n.frame.y, 0, 0};
}

}  // namespace ondrel::platform::ui
