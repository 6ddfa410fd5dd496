#include "platform/ui/host.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/ui/drawn_changes.h"
#include "platform/ui/host_tree.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

using tree::under;

namespace {
std::string pathOf(const std::string& unitKey) { return unitKey.substr(0, unitKey.rfind('%')); }

double areaOf(const Rect& r) { return r.width * r.height; }

// `r` grown to the whole pixels it touches at `scale`.
Rect wholePixels(const Rect& r, double scale) {
    const double x = std::floor(r.x * scale + 1e-6) / scale, y = std::floor(r.y * scale + 1e-6) / scale;
    return {x, y, std::ceil(r.maxX() * scale - 1e-6) / scale - x, std::ceil(r.maxY() * scale - 1e-6) / scale - y};
}

// What changed, widened by the redraw margin, as a few areas drawn one by one (each a walk over the tree):
// overlapping ones are joined, then the pairs whose union adds the least area not changed, until a few are
// left; so two small changes far apart (a pulsing mark at each end of a window) are drawn as two small
// areas and not as everything between them. Areas covering most of their union are drawn as it.
// Each area covers whole pixels: an edge inside a pixel would clear and draw that pixel only in part, and
// leave a seam. `exact` is damage without the margin.
std::vector<Rect> damagedAreas(const std::vector<Rect>& damage, const std::vector<Rect>& exact, const Rect& window, double scale) {
    constexpr size_t kAreas = 8;
    std::vector<Rect> found;
    std::optional<Rect> all;
    auto down = [scale](double v) { return std::floor(v * scale) / scale; };
    auto up = [scale](double v) { return std::ceil(v * scale) / scale; };
    for (size_t i = 0; i < damage.size() + exact.size(); ++i) {
        const bool margin = i < damage.size();
        const Rect& r = margin ? damage[i] : exact[i - damage.size()];
        Rect d = (margin ? r.insetBy(-24, -24) : r).intersection(window);
        if (d.width <= 0 || d.height <= 0) continue;
        const double x = down(d.x), y = down(d.y);
        d = Rect{x, y, up(d.maxX()) - x, up(d.maxY()) - y}.intersection(window);
        all = all ? all->unionWith(d) : d;
        found.push_back(d);
    }
    if (found.size() <= 1) return found;
    auto contains = [](const Rect& a, const Rect& d) { return a.x <= d.x && a.y <= d.y && a.maxX() >= d.maxX() && a.maxY() >= d.maxY(); };
    auto overlap = [](const Rect& a, const Rect& b) { return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY(); };
    auto cost = [](const Rect& a, const Rect& b) { return areaOf(a.unionWith(b)) - areaOf(a) - areaOf(b); };
    // Largest first, so that the rectangles repeated or inside another (a node damaged in several passes,
    // the nodes inside a changed view) are dropped at once.
    std::sort(found.begin(), found.end(), [](const Rect& a, const Rect& b) { return areaOf(a) > areaOf(b); });
    std::vector<Rect> areas;
    for (const Rect& d : found)
        if (std::none_of(areas.begin(), areas.end(), [&](const Rect& a) { return contains(a, d); })) areas.push_back(d);
    // Overlapping areas are joined where their union adds no more than they share: a long strip across
    // several small ones stays apart from them.
    auto joinOverlapping = [&] {
        for (bool joined = true; joined;) {
            joined = false;
            for (size_t i = 0; i < areas.size(); ++i)
                for (size_t j = i + 1; j < areas.size();)
                    if (overlap(areas[i], areas[j]) && cost(areas[i], areas[j]) + areaOf(areas[i].intersection(areas[j])) <=
                                                            areaOf(areas[i].intersection(areas[j])) * 2) {
                        areas[i] = areas[i].unionWith(areas[j]);
                        areas[j] = areas.back();
                        areas.pop_back();
                        joined = true;
                    } else {
                        ++j;
                    }
        }
    };
    joinOverlapping();
    // Many areas: each joins its cheapest neighbour from top to bottom, the cheaper half of them at a time.
    while (areas.size() > 4 * kAreas) {
        std::sort(areas.begin(), areas.end(), [](const Rect& a, const Rect& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); });
        std::vector<std::pair<double, std::pair<size_t, size_t>>> pairs;
        for (size_t i = 0; i < areas.size(); ++i) {
            size_t best = i;
            for (size_t j = i + 1; j < std::min(areas.size(), i + 9); ++j)
                if (best == i || cost(areas[i], areas[j]) < cost(areas[i], areas[best])) best = j;
            if (best != i) pairs.push_back({cost(areas[i], areas[best]), {i, best}});
        }
        std::sort(pairs.begin(), pairs.end());
        std::vector<bool> used(areas.size());
        std::vector<Rect> next;
        size_t joins = 0;
        for (const auto& [c, ij] : pairs) {
            if (joins >= areas.size() / 4 + 1) break;
            if (used[ij.first] || used[ij.second]) continue;
            used[ij.first] = used[ij.second] = true;
            next.push_back(areas[ij.first].unionWith(areas[ij.second]));
            ++joins;
        }
        for (size_t i = 0; i < areas.size(); ++i)
            if (!used[i]) next.push_back(areas[i]);
        areas = std::move(next);
    }
    while (areas.size() > kAreas) {
        size_t bi = 0, bj = 1;
        for (size_t i = 0; i < areas.size(); ++i)
            for (size_t j = i + 1; j < areas.size(); ++j)
                if (cost(areas[i], areas[j]) < cost(areas[bi], areas[bj])) bi = i, bj = j;
        areas[bi] = areas[bi].unionWith(areas[bj]);
        areas[bj] = areas.back();
        areas.pop_back();
    }
    joinOverlapping();
    double drawn = 0;
    for (const Rect& a : areas) drawn += areaOf(a);
    if (areas.size() > 1 && drawn >= 0.75 * areaOf(*all)) return {*all};
    return areas;
}

// Nodes that their container treats apart (spliced, dropped, or given an axis): built again only with it.
bool standsAlone(const Node& n) {
    return !(n.isGroup() || n.isEmpty() || n.type == NodeType::spacer || n.type == NodeType::divider);
}
}  // namespace

Host::UnitScope::UnitScope(BuildContext& ctx, const View::Impl& view) : ctx_(ctx), view_(view), level_(ctx.level_) {
    if (!ctx.host) return;
    Host& h = *ctx.host;
    // The key is put together where the lookup needs it: a unit per view body at each build.
    thread_local std::string key;
    char digits[16];
    key.assign(ctx.path).append(1, '%').append(digits, size_t(std::to_chars(digits, digits + sizeof digits, level_).ptr - digits));
    if (h.meetingUnits_) {
        if (h.unitCursor_ < h.unitOrder_.size() && h.unitOrder_[h.unitCursor_]->first == key) unit_ = h.unitOrder_[h.unitCursor_];
        else unit_ = &*h.units_.try_emplace(key).first;
        // A unit met out of turn puts the cursor after it, where the last build went on.
        const size_t was = unit_->second.order;
        h.unitCursor_ = was < h.unitOrder_.size() && h.unitOrder_[was] == unit_ ? was + 1 : h.unitCursor_;
        unit_->second.order = h.unitsMet_.size();
        h.unitsMet_.push_back(unit_);
    } else {
        unit_ = &*h.units_.try_emplace(key).first;
    }
    Unit& u = unit_->second;
    u.view = ctx.building_ && ctx.building_->get() == &view ? *ctx.building_ : nullptr;
    u.env = ctx.env;
    u.level = level_;
    u.nextFrame.reset();
    if (!h.timelineUnits_.empty()) h.timelineUnits_.erase(unit_->first);
    u.generation = h.generation_;
    previousUnit_ = std::exchange(h.currentUnit_, unit_);
    reads_.emplace();
}

Host::UnitScope::~UnitScope() {
    if (ctx_.host) ctx_.host->currentUnit_ = previousUnit_;
}

void Host::UnitScope::built(const NodePtr& node) {
    if (!ctx_.host || !reads_) return;
    Host& h = *ctx_.host;
    Unit& u = unit_->second;
    u.node = node;
    if (reads_->readCount()) {
        std::weak_ptr<Invalidator> inv = h.invalidator_;
        std::string path = pathOf(unit_->first);
        u.reads = reads_->onAnyChange([inv, path] {
            if (auto i = inv.lock()) i->invalidate(path);
        });
    } else {
        u.reads = {};
    }
    reads_.reset();
}

void Host::dropUnusedSlots() {
    // State of views no longer built is dropped (after layout: lazy rows are built while placing).
    tree::forEachUnder(rebuilt_, slots_, [&](auto it) {
        if (it->second.generation != generation_ && !isLazyRowState(it->first)) slots_.erase(it);
    });
    tree::forEachUnder(rebuilt_, units_, [&](auto it) {
        if (it->second.generation == generation_) return;
        timelineUnits_.erase(it->first);
        units_.erase(it);
        unitOrder_.clear();
    });
}

NodePtr Host::keepUnchanged(BuildContext& ctx, const View::Impl& self, const std::function<bool(const View::Impl&)>& sameAs) {
    const std::string& path = ctx.path;
    auto it = units_.find(path + "%" + std::to_string(ctx.level_));
    if (it == units_.end()) return nullptr;
    Unit& u = it->second;
    // Built already in this pass: its node is in use.
    if (!u.node || !u.view || u.generation == generation_ || !standsAlone(*u.node)) return nullptr;
    if (!sameAs(*u.view) || !(u.env == ctx.env)) return nullptr;
    for (auto s = changed_.lower_bound(path); s != changed_.end() && s->compare(0, path.size(), path) == 0; ++s)
        if (under(*s, path)) return nullptr;
    if (ctx.building_ && ctx.building_->get() == &self) u.view = *ctx.building_;
    // What lies below stays in use: its state, its views and their appearance.
    auto keep = [&](auto& map, auto fn) {
        for (auto e = map.lower_bound(path); e != map.end() && e->first.compare(0, path.size(), path) == 0; ++e)
            if (under(e->first, path)) fn(*e);
    };
    keep(slots_, [&](auto& e) { e.second.generation = generation_; });
    keep(units_, [&](auto& e) { e.second.generation = generation_; });
    keep(appeared_, [&](auto& e) { appearing_.push_back({e.first, {nullptr, e.second}}); });
    ++keptViews_;
    return u.node;
}

bool Host::rebuildChanged() {
    // The outermost view built at each changed place; places inside another one are built with it.
    std::vector<std::string> keys;
    for (const auto& scope : changed_) {
        auto it = units_.lower_bound(scope + "%");
        if (it != units_.end() && under(it->first, scope) && pathOf(it->first) == scope) keys.push_back(enclosingUnit(it->first));
        // No view there any more: nothing to build.
    }
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> outer;
    for (const auto& k : keys)
        if (std::none_of(outer.begin(), outer.end(), [&](const std::string& o) { return under(pathOf(k), pathOf(o)); }))
            outer.push_back(k);

    ++generation_;
    Node::beginPass();
    replaced_.clear();
    appearing_.clear();
    afterBuild_.clear();
    auto previousNext = nextFrame_;
    rebuilt_.clear();
    rebuiltNodes_.clear();
    treeChanges_.clear();
    Node::setDamageSink(&damage_);
    Node::setTreeSink(&treeChanges_);
    Node::setMoveSink(&moves_);
    auto stop = [] {
        Node::setDamageSink(nullptr);
        Node::setTreeSink(nullptr);
        Node::setMoveSink(nullptr);
    };
    for (const auto& key : outer)
        if (!rebuildUnit(key)) {
            // Built whole instead, and drawn whole.
            for (auto& [old, now] : std::exchange(replaced_, {})) now->comparedWithOld = false;
            stop();
            return false;
        }
    layoutRoot();
    applyPendingScrolls();
    damageReplaced();
    stop();
    updateIndex();
    dropUnusedSlots();
    ++renders_;
    if (!outer.empty()) ++partialBuilds_;
    finishTimelines(previousNext);
    return true;
}

// A view whose node its container treats apart (an empty one, dropped) is built again with the nearest
// view around it whose node stands alone, not with the whole window.
std::string Host::enclosingUnit(const std::string& key) const {
    auto alone = [&](const Unit& u) { return u.node && u.view && u.node->parent && standsAlone(*u.node); };
    auto it = units_.find(key);
    if (it == units_.end() || alone(it->second)) return key;
    const std::string path = pathOf(key);
    for (size_t end = path.size(); end-- > 0;) {
        if (std::string_view("/|~%@").find(path[end]) == std::string_view::npos) continue;
        const std::string around = path.substr(0, end) + "%";
        // The innermost view at that place: the last level.
        std::optional<std::string> found;
        for (auto u = units_.lower_bound(around); u != units_.end() && u->first.compare(0, around.size(), around) == 0; ++u)
            if (u->second.node != it->second.node && alone(u->second)) found = u->first;
        if (found) return *found;
    }
    return key;
}

bool Host::rebuildUnit(const std::string& key) {
    auto it = units_.find(key);
    if (it == units_.end()) return true;
    NodePtr old = it->second.node;
    auto view = it->second.view;
    if (!old || !old->parent || !standsAlone(*old) || !view) return false;
    BuildContext ctx;
    ctx.host = this;
    ctx.env = it->second.env;
    ctx.path = pathOf(key);
    ctx.level_ = it->second.level;
    NodePtr n;
    {
        BuildContext::Scope scope(&ctx);
        ctx.building_ = &view;
        n = view->build(ctx);
    }
    if (!n || !standsAlone(*n) || n->priority != old->priority) return false;
    if (n->identity.empty()) n->identity = old->identity;
    Node* parent = old->parent;
    if (!parent->replaceChild(old.get(), n)) return false;
    // Views whose body is this one view's node hold it too: they sit at this place or around it.
    for (size_t end = ctx.path.size() + 1; end-- > 0;) {
        if (end < ctx.path.size() && std::string_view("/|~%@").find(ctx.path[end]) == std::string_view::npos) continue;
        std::string around = ctx.path.substr(0, end) + "%";
        for (auto u = units_.lower_bound(around); u != units_.end() && u->first.compare(0, around.size(), around) == 0; ++u)
            if (u->second.node == old) u->second.node = n;
    }
    n->comparedWithOld = true;
    replaced_.push_back({old, n});
    Node::noteTreeChange(old, false);
    // A lazy stack's row out of view is replaced among the rows kept, not in the tree.
    if (std::any_of(parent->children.begin(), parent->children.end(), [&](const NodePtr& c) { return c == n; }))
        Node::noteTreeChange(n, true);
    parent->markNeedsLayout();
    rebuilt_.push_back(ctx.path);
    rebuiltNodes_.push_back(n);
    return true;
}

namespace {
bool meets(const Rect& a, const Rect& b) { return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY(); }

// What stops the pixels under a scroll view from moving with its content, found by a walk over what is drawn
// in its frame in the order it is drawn: what does not move with the content must be drawn again where it
// was and where its pixels go, unless it is a fill of one colour all over the frame behind the view.
struct MoveCheck {
    const Node* scroll;
    Rect frame;
    Point by;
    double scale;  // pixels per point
    bool found = false;
    bool faded = false;  // inside a layer drawn with an opacity: its fills are neither even nor opaque
    bool refused = false;  // the view is drawn through something that does not move pixels one for one
    std::vector<Rect> again{};
    // How far the frame is covered across its whole width from its top and from its bottom by opaque fills
    // in front of the view (a pinned bar): the pixels there neither move nor change.
    double coveredTo = -INFINITY, coveredFrom = INFINITY;
    std::optional<Rect> clipped{};  // the clip of the scroll views around the node visited

    void stays(const Rect& drawn, double margin = 24) {
        const Rect r = drawn.insetBy(-margin, -margin);
        for (const Rect& at : {r, r.offsetBy(by.x, by.y)})
            if (Rect d = at.intersection(frame); d.width > 0 && d.height > 0) again.push_back(d);
    }
    static bool holds(const Node& n, const Node* target) {
        if (&n == target) return true;
        return std::any_of(n.children.begin(), n.children.end(), [&](const NodePtr& c) { return holds(*c, target); });
    }
    // One colour over the whole frame: the same wherever it moves.
    bool even(const Node& n) const {
        const auto* s = nodeAs<ShapeNode>(&n);
        if (!s || s->shape.kind != ShapeKind::rectangle || s->shape.rotationDegrees != 0 || s->shape.offset.x != 0 || s->shape.offset.y != 0 ||
            s->shape.trimFrom > 0 || s->shape.trimTo < 1)
            return false;
        for (const auto& p : s->paints)
            if (p.stroke || p.fill.isGradient()) return false;
        const Rect& f = s->frame;
        return f.x <= frame.x && f.y <= frame.y && f.maxX() >= frame.maxX() && f.maxY() >= frame.maxY();
    }
    // A rectangle of one opaque colour (in either appearance) across the frame at its top or bottom edge.
    void covers(const Node& n) {
        const auto* s = nodeAs<ShapeNode>(&n);
        if (!s || s->shape.kind != ShapeKind::rectangle || s->shape.rotationDegrees != 0 || s->shape.offset.x != 0 ||
            s->shape.offset.y != 0 || s->shape.trimFrom > 0 || s->shape.trimTo < 1)
            return;
        const Attributes& a = n.attrs;
        if (a.hidden || a.opacity.value_or(1) < 1 || a.rotationDegrees != 0 || a.scaleX != 1 || a.scaleY != 1 || a.clip || a.shadow || a.mask)
            return;
        if (std::none_of(s->paints.begin(), s->paints.end(), [](const ShapeNode::Paint& p) {
                return !p.stroke && !p.fill.isGradient() && p.fill.color.resolve(Appearance::light).a >= 1 &&
                       p.fill.color.resolve(Appearance::dark).a >= 1;
            }))
            return;
        const Rect f = clipped ? s->frame.intersection(*clipped) : s->frame;
        if (f.x > frame.x || f.maxX() < frame.maxX() || f.height <= 0) return;
        if (f.y <= frame.y && f.maxY() > frame.y) coveredTo = std::max(coveredTo, f.maxY());
        if (f.maxY() >= frame.maxY() && f.y < frame.maxY()) coveredFrom = std::min(coveredFrom, f.y);
    }
    // The frame less what opaque fills in front of the view cover at its edges.
    Rect shown() const {
        const double top = std::max(frame.y, coveredTo), bottom = std::min(frame.maxY(), coveredFrom);
        return {frame.x, top, frame.width, std::max(0.0, bottom - top)};
    }
    // A pass-through node whose only effect is its opacity: what it holds draws through a layer, each part
    // where it would draw without it.
    static bool fades(const Node& n) {
        if (typeid(n) != typeid(EffectNode) && typeid(n) != typeid(ControlNode) && typeid(n) != typeid(TimelineNode)) return false;
        const Attributes& a = n.attrs;
        return a.opacity.value_or(1) < 1 && a.rotationDegrees == 0 && a.scaleX == 1 && a.scaleY == 1 && !a.clip && !a.shadow && !a.mask;
    }
    // Nodes that draw only their children, each where its frame is.
    static bool plain(const Node& n) {
        switch (n.type) {
            case NodeType::effect:
            case NodeType::control:
            case NodeType::timeline: {
                if (typeid(n) != typeid(EffectNode) && typeid(n) != typeid(ControlNode) && typeid(n) != typeid(TimelineNode)) return false;
                const Attributes& a = n.attrs;
                return a.opacity.value_or(1) >= 1 && a.rotationDegrees == 0 && a.scaleX == 1 && a.scaleY == 1 && !a.clip && !a.shadow && !a.mask;
            }
            case NodeType::text:
            case NodeType::image:
            case NodeType::shape:
            case NodeType::divider: return false;
            default: return !n.attrs->mask;
        }
    }
    void visit(const Node& n) {
        if (refused) return;
        if (&n == scroll) {
            found = true;
            return;
        }
        if ((n.type == NodeType::effect || n.type == NodeType::control || n.type == NodeType::timeline) &&
            (n.attrs->hidden || n.attrs->opacity.value_or(1) <= 0))
            return;  // draws nothing
        if (n.type == NodeType::scroll && !meets(n.frame, frame)) return;  // draws only inside its frame
        const bool faded = fades(n);
        if (!plain(n) && !(faded && !holds(n, scroll))) {
            if (holds(n, scroll)) {
                refused = true;
                return;
            }
            if (!found && !this->faded && even(n)) return;
            if (found && !this->faded) covers(n);
            Rect drawn = n.frame;
            const Attributes& a = n.attrs;
            if (a.rotationDegrees != 0 || a.scaleX != 1 || a.scaleY != 1) {
                const double r = std::hypot(drawn.width, drawn.height) * std::max({std::abs(a.scaleX), std::abs(a.scaleY), 1.0});
                drawn = {drawn.midX() - r, drawn.midY() - r, 2 * r, 2 * r};
            }
            if (a.shadow) drawn = drawn.unionWith(drawn.offsetBy(a.shadow->x, a.shadow->y).insetBy(-2 * a.shadow->radius, -2 * a.shadow->radius));
            // A fill draws inside its frame (a pixel at its edges); text, strokes and shadows may go further.
            const auto* shape = nodeAs<ShapeNode>(&n);
            const bool fill = (shape && shape->shape.rotationDegrees == 0 && shape->shape.offset.x == 0 && shape->shape.offset.y == 0 &&
                               std::none_of(shape->paints.begin(), shape->paints.end(), [](const auto& p) { return p.stroke; })) ||
                              n.type == NodeType::divider;
            // Filled where its frame is, unturned and without a shadow, it touches no pixel its frame does not:
            // pixels beside it move.
            if (fill && drawn == n.frame && (shape ? typeid(n) == typeid(ShapeNode) && !shape->shape.pathIn && shape->shape.kind != ShapeKind::path
                                                   : typeid(n) == typeid(DividerNode))) {
                if (const Rect touched = wholePixels(drawn, scale); meets(touched, frame)) stays(touched, 0);
                return;
            }
            // Where what it draws is known (strokes, shadows and turns included), only that.
            if (const auto extent = drawnExtent(n)) {
                if (extent->width > 0 && extent->height > 0)
                    if (const Rect touched = wholePixels(*extent, scale); meets(touched, frame)) stays(touched, 0);
                return;
            }
            const double margin = fill ? 1 : 24;
            if (meets(drawn.insetBy(-margin, -margin), frame)) stays(drawn, margin);
            return;
        }
        const Rect near = frame.insetBy(-24, -24);
        // What another scroll view holds shows only inside its frame.
        const auto outer = clipped;
        const bool outerFaded = std::exchange(this->faded, this->faded || faded);
        if (n.type == NodeType::scroll) clipped = clipped ? clipped->intersection(n.frame) : n.frame;
        auto child = [&](const Node& c) {
            if (meets(c.frame, near)) visit(c);
        };
        if (const auto* d = nodeAs<DecorationNode>(&n); d && n.children.size() >= 2) {
            child(*n.children[d->isOverlay ? 0 : 1]);
            child(*n.children[d->isOverlay ? 1 : 0]);
        } else {
            for (const auto& c : n.children) child(*c);
        }
        clipped = outer;
        this->faded = outerFaded;
    }
};
}  // namespace

namespace {
// Moves of one scroll view's content in one frame that follow each other, as one move by their sum: a fast
// wheel queues many between two frames, and each move costs a copy of the frame's pixels and one of every
// area not drawn yet. Damage reported between two of them goes along with the moves after it.
struct JoinedMove {
    Node::ContentMove move;  // `by`: the sum; `damageBefore`: the first move's
    size_t damageEnd;        // the last move's `damageBefore`
    struct Between {
        Rect area;
        Point movedBefore;  // the sum of the moves before it was reported
    };
    std::vector<Between> between;
};

std::vector<JoinedMove> joined(const std::vector<Node::ContentMove>& moves, const std::vector<Rect>& damage) {
    std::vector<JoinedMove> out;
    for (const auto& m : moves) {
        if (!out.empty()) {
            JoinedMove& last = out.back();
            const bool same = !last.move.scroll.owner_before(m.scroll) && !m.scroll.owner_before(last.move.scroll);
            if (same && last.move.frame == m.frame) {
                for (size_t i = last.damageEnd; i < std::min(m.damageBefore, damage.size()); ++i)
                    last.between.push_back({damage[i], last.move.by});
                last.move.by = {last.move.by.x + m.by.x, last.move.by.y + m.by.y};
                last.damageEnd = std::max(last.damageEnd, m.damageBefore);
                continue;
            }
        }
        out.push_back({m, m.damageBefore, {}});
    }
    return out;
}

bool inside(const Rect& r, const Rect& frame) {
    return r.x >= frame.x && r.y >= frame.y && r.maxX() <= frame.maxX() && r.maxY() <= frame.maxY();
}
}  // namespace

std::optional<Rect> Host::moveDrawn(Bitmap* target, double scale, const Rect& window) {
    auto moves = joined(std::exchange(moves_, {}), damage_);
    if (moves.empty()) return std::nullopt;
    std::optional<Rect> movedArea;
    // What is not drawn yet where the pixels stand, each with the margin a node's damage is drawn with (what
    // the moves carry along is exact): damage reported before a move covers what was there before it and
    // goes along, and so does what moved on its own when last drawn.
    std::vector<Rect> before;
    auto add = [&before](const Rect& r) { before.push_back(r.insetBy(-24, -24)); };
    for (const Rect& r : std::exchange(drawnMoving_, {})) add(r);
    // Exact damage is not ordered with the moves: it may have been drawn before any of them.
    for (const Rect& r : exactDamage_) add(r);
    size_t seen = 0;
    for (const auto& [m, damageEnd, between] : moves) {
        for (; seen < std::min(m.damageBefore, damage_.size()); ++seen) add(damage_[seen]);
        Rect frame = m.frame.intersection(window);
        if (frame.width <= 0 || frame.height <= 0) continue;
        // Whole pixels inside the frame move; the pixels cut by its edges are drawn again.
        const double px = m.by.x * scale, py = m.by.y * scale;
        const int dx = int(std::lround(px)), dy = int(std::lround(py));
        bool whole = std::abs(px - dx) < 1e-6 && std::abs(py - dy) < 1e-6;
        MoveCheck check{.scroll = nullptr, .frame = frame, .by = m.by, .scale = scale};
        if (whole) {
            auto scroll = m.scroll.lock();
            check.scroll = scroll.get();
            if (scroll && root_) check.visit(*root_);
            for (const auto& d : departing_) check.stays(d.node->frame);
            whole = scroll && check.found && !check.refused;
            if (whole) {
                // What opaque fills in front cover at the edges stays as it is: only the rest moves. A pixel
                // the frame's edge cuts there shows the content through the cover's antialiased edge, and
                // is drawn again.
                const Rect shown = check.shown();
                const double l = std::ceil(frame.x * scale - 1e-6) / scale, t = std::ceil(frame.y * scale - 1e-6) / scale;
                const double r = std::floor(frame.maxX() * scale + 1e-6) / scale, b = std::floor(frame.maxY() * scale + 1e-6) / scale;
                const Rect cut[] = {{frame.x, frame.y, frame.width, t - frame.y},
                                    {frame.x, b, frame.width, frame.maxY() - b},
                                    {frame.x, frame.y, l - frame.x, frame.height},
                                    {r, frame.y, frame.maxX() - r, frame.height}};
                const Rect covered[] = {{frame.x, frame.y, frame.width, shown.y - frame.y},
                                        {frame.x, shown.maxY(), frame.width, frame.maxY() - shown.maxY()}};
                for (const Rect& band : covered)
                    for (const Rect& c : cut)
                        if (Rect d = band.intersection(c); d.width > 0 && d.height > 0) {
                            movedDamage_.push_back(d);
                            before.push_back(d);
                        }
                frame = shown;
                if (frame.height <= 0) continue;
            }
        }
        const int x0 = int(std::ceil(frame.x * scale - 1e-6)), y0 = int(std::ceil(frame.y * scale - 1e-6));
        const int x1 = int(std::floor(frame.maxX() * scale + 1e-6)), y1 = int(std::floor(frame.maxY() * scale + 1e-6));
        whole = whole && std::abs(dx) < x1 - x0 && std::abs(dy) < y1 - y0;
        if (!whole) {
            damage_.push_back(frame);
            before.push_back(frame);
            continue;
        }
        // What was not drawn inside the frame moved with the pixels: it stands where they went, and only
        // there (kept in place as well, it would be moved again by every later move, each time twice over).
        std::vector<Rect> moved;
        auto move = [&](const Rect& r, Point by) {
            if (Rect d = r.intersection(frame); d.width > 0 && d.height > 0)
                if (Rect at = d.offsetBy(by.x, by.y).intersection(frame); at.width > 0 && at.height > 0) moved.push_back(at);
        };
        for (const Rect& r : before) move(r, m.by);
        std::erase_if(before, [&](const Rect& r) { return inside(r, frame); });
        for (const auto& b : between) {
            const Rect area = b.area.insetBy(-24, -24);
            move(area, {m.by.x - b.movedBefore.x, m.by.y - b.movedBefore.y});
            if (!inside(area, frame)) before.push_back(area);
        }
        seen = std::max(seen, std::min(damageEnd, damage_.size()));
        if (target) target->movePixels(x0, y0, x1 - x0, y1 - y0, dx, dy);
        redrawnMoves_.push_back({x0, y0, x1 - x0, y1 - y0, dx, dy});
        movedArea = movedArea ? movedArea->unionWith(frame) : frame;
        const Rect inner{x0 / scale, y0 / scale, (x1 - x0) / scale, (y1 - y0) / scale};
        // What came in at the edge it moved from, and the edges cut through pixels.
        const Rect kept = inner.offsetBy(m.by.x, m.by.y).intersection(inner);
        const Rect uncovered[] = {
            {frame.x, frame.y, frame.width, kept.y - frame.y},
            {frame.x, kept.maxY(), frame.width, frame.maxY() - kept.maxY()},
            {frame.x, kept.y, kept.x - frame.x, kept.height},
            {kept.maxX(), kept.y, frame.maxX() - kept.maxX(), kept.height},
        };
        for (const Rect& u : uncovered)
            if (u.width > 0 && u.height > 0) moved.push_back(u);
        for (const Rect& r : check.again)
            if (Rect d = r.intersection(frame); d.width > 0 && d.height > 0) moved.push_back(d);
        // Kept apart from the damage that layout reported: it is drawn as it is, without the margin.
        for (const Rect& r : moved) {
            movedDamage_.push_back(r);
            before.push_back(r);
        }
    }
    return movedArea;
}

void Host::damageReplaced() {
    if (replaced_.empty()) return;
    std::vector<Rect> before, after;
    for (auto& [old, now] : std::exchange(replaced_, {})) {
        now->comparedWithOld = false;
        findDrawnChanges(*old, *now, before, after, exactDamage_, exactDamage_);
    }
    std::erase_if(before, [](const Rect& r) { return r.width <= 0 || r.height <= 0; });
    // The old tree's areas are where it was drawn, before the contents moved in this pass: as damage
    // reported before the moves, they go along with them.
    damage_.insert(damage_.begin(), before.begin(), before.end());
    for (auto& m : moves_) m.damageBefore += before.size();
    for (const Rect& r : after) addDamage(r);
}

void Host::addDamage(const Rect& r) {
    if (r.width > 0 && r.height > 0) damage_.push_back(r);
}

Host::Shown Host::shownOf(const Node& n, const Rect& bounds) {
    auto extent = drawnExtent(n);
    return {n.frame, extent, extent ? Rect{} : bounds};
}

void Host::addDamage(const Shown& s) {
    if (!s.extent) addDamage(s.box);
    else if (s.extent->width > 0 && s.extent->height > 0) exactDamage_.push_back(*s.extent);
}

void Host::addDrawnDamage(const Node& n, const Rect& bounds) { addDamage(shownOf(n, bounds)); }

std::optional<Rect> Host::takeDamage() {
    Rect window{0, 0, size_.width, size_.height};
    if (ideal_ && root_) window = {0, 0, root_->frame.width, root_->frame.height};
    // What moved with a scroll view's content reported no damage: its frame stands for it.
    for (const auto& m : std::exchange(moves_, {})) damage_.push_back(m.frame);
    auto damage = std::exchange(damage_, {});
    auto exact = std::exchange(movedDamage_, {});
    exact.insert(exact.end(), exactDamage_.begin(), exactDamage_.end());
    exactDamage_.clear();
    if (std::exchange(wholeDamaged_, false)) return window;
    std::optional<Rect> area;
    for (size_t i = 0; i < damage.size() + exact.size(); ++i) {
        Rect d = (i < damage.size() ? damage[i].insetBy(-24, -24) : exact[i - damage.size()]).intersection(window);
        if (d.width <= 0 || d.height <= 0) continue;
        area = area ? area->unionWith(d) : d;
    }
    return area;
}

void Host::drawArea(GraphicsContext& ctx, const Rect& a) {
    ctx.save();
    ctx.clip(Path::rect(a));
    if (!ctx.clearPixels(a)) {
        ctx.setCompositeOp(CompositeOp::clear);
        ctx.fill(Path::rect(a), Fill(Color::black()));
        ctx.setCompositeOp(CompositeOp::sourceOver);
    }
    ctx.visibleArea = a;
    if (root_) root_->draw(ctx);
    for (auto& d : departing_) d.node->draw(ctx);
    ctx.restore();
}

std::optional<Rect> Host::redraw(Bitmap& target, double scale, Moves moves) {
    render();
    alignFrameTicks();
    const Size s = drawnSize();
    if (target.width() != int(std::ceil(s.width * scale)) || target.height() != int(std::ceil(s.height * scale)) ||
        std::exchange(redrawScale_, scale) != scale)
        wholeDamaged_ = true;
    if (wholeDamaged_) behind_.clear();
    Rect window{0, 0, s.width, s.height};
    redrawnMoves_.clear();
    // What earlier moves left behind is drawn before this one moves in the target; as damage from before the
    // moves, it goes along with them.
    if (moves == Moves::inTarget) {
        exactDamage_.insert(exactDamage_.end(), behind_.begin(), behind_.end());
        behind_.clear();
    }
    const std::optional<Rect> moved = wholeDamaged_ ? std::nullopt : moveDrawn(moves == Moves::inTarget ? &target : nullptr, scale, window);
    if (moved && moves == Moves::byCaller) {
        const Rect left = wholePixels(*moved, scale).intersection(window);
        auto inside = [&](const Rect& b) { return b.x <= left.x && b.y <= left.y && b.maxX() >= left.maxX() && b.maxY() >= left.maxY(); };
        if (std::none_of(behind_.begin(), behind_.end(), inside)) behind_.push_back(left);
    }
    movedDamage_.insert(movedDamage_.end(), exactDamage_.begin(), exactDamage_.end());
    exactDamage_.clear();
    std::vector<Rect> areas = wholeDamaged_ ? std::vector<Rect>{} : damagedAreas(damage_, movedDamage_, window, scale);
    auto area = takeDamage();
    rememberMoving();
    redrawn_.clear();
    if (moved) redrawn_.push_back(*moved);
    if (!area) return moved;
    if (areas.empty()) areas = {*area};
    redrawn_.insert(redrawn_.end(), areas.begin(), areas.end());
    auto ctx = target.context(scale, baseEnv_.appearance);
    for (const Rect& a : areas) drawArea(*ctx, a);
    return moved ? area->unionWith(*moved) : *area;
}

void Host::catchUp(Bitmap& target, const Rect& area) {
    if (behind_.empty()) return;
    const double scale = redrawScale_;
    std::vector<Rect> left, drawn;
    for (const Rect& b : behind_) {
        const Rect d = wholePixels(b.intersection(area), scale).intersection(b);
        if (d.width <= 0 || d.height <= 0) {
            left.push_back(b);
            continue;
        }
        drawn.push_back(d);
        // What of `b` lies outside `d`: the bands above and below it, and beside it.
        const Rect rest[] = {{b.x, b.y, b.width, d.y - b.y},
                             {b.x, d.maxY(), b.width, b.maxY() - d.maxY()},
                             {b.x, d.y, d.x - b.x, d.height},
                             {d.maxX(), d.y, b.maxX() - d.maxX(), d.height}};
        for (const Rect& r : rest)
            if (r.width > 0 && r.height > 0) left.push_back(r);
    }
    behind_ = std::move(left);
    if (drawn.empty()) return;
    auto ctx = target.context(scale, baseEnv_.appearance);
    for (const Rect& d : drawn) drawArea(*ctx, d);
    // Drawn from a tree that changed since the last redraw: the next one draws it again, and where its moves
    // take it.
    if (hasDamage()) exactDamage_.insert(exactDamage_.end(), drawn.begin(), drawn.end());
}

}  // namespace ondrel::platform::ui
