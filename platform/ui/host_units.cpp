#include "platform/ui/host.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ui/host_tree.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

using tree::under;

namespace {
std::string pathOf(const std::string& unitKey) { return unitKey.substr(0, unitKey.rfind('%')); }

// What changed, widened by the redraw margin, as separate areas: only overlapping ones are joined, so two
// small changes far apart (a pulsing mark at each end of a window) are drawn as two small areas and not as
// everything between them. Many areas are drawn as their union.
// Each area covers whole pixels: an edge inside a pixel would clear and draw that pixel only in part, and
// leave a seam.
std::vector<Rect> damagedAreas(const std::vector<Rect>& damage, const Rect& window, double scale) {
    std::vector<Rect> areas;
    std::optional<Rect> all;
    auto down = [scale](double v) { return std::floor(v * scale) / scale; };
    auto up = [scale](double v) { return std::ceil(v * scale) / scale; };
    for (const Rect& r : damage) {
        Rect d = r.insetBy(-24, -24).intersection(window);
        if (d.width <= 0 || d.height <= 0) continue;
        const double x = down(d.x), y = down(d.y);
        d = Rect{x, y, up(d.maxX()) - x, up(d.maxY()) - y}.intersection(window);
        all = all ? all->unionWith(d) : d;
        if (areas.size() > 64) continue;
        // A node damaged before and after each of several passes repeats its rectangle: counted once, so
        // repeats do not push a few small areas over the limit below into their union.
        if (std::any_of(areas.begin(), areas.end(), [&](const Rect& a) {
                return a.x <= d.x && a.y <= d.y && a.maxX() >= d.maxX() && a.maxY() >= d.maxY();
            }))
            continue;
        areas.push_back(d);
    }
    if (areas.size() > 64) return {*all};
    auto overlap = [](const Rect& a, const Rect& b) { return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY(); };
    for (bool joined = true; joined;) {
        joined = false;
        for (size_t i = 0; i < areas.size() && !joined; ++i)
            for (size_t j = i + 1; j < areas.size(); ++j)
                if (overlap(areas[i], areas[j])) {
                    areas[i] = areas[i].unionWith(areas[j]);
                    areas.erase(areas.begin() + std::ptrdiff_t(j));
                    joined = true;
                    break;
                }
    }
    if (areas.size() > 8) return {*all};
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
    key_ = ctx.path + "%" + std::to_string(level_);
    Unit& u = h.units_[key_];
    u.view = view.shared_from_this();
    u.env = ctx.env;
    u.level = level_;
    u.nextFrame.reset();
    h.timelineUnits_.erase(key_);
    u.generation = h.generation_;
    previousUnit_ = std::exchange(h.currentUnit_, key_);
    reads_.emplace();
}

Host::UnitScope::~UnitScope() {
    if (ctx_.host) ctx_.host->currentUnit_ = previousUnit_;
}

void Host::UnitScope::built(const NodePtr& node) {
    if (!ctx_.host || !reads_) return;
    Host& h = *ctx_.host;
    Unit& u = h.units_[key_];
    u.node = node;
    if (reads_->readCount()) {
        std::weak_ptr<Invalidator> inv = h.invalidator_;
        std::string path = pathOf(key_);
        u.reads = reads_->onAnyChange([inv, path] {
            if (auto i = inv.lock()) i->invalidate(path);
        });
    } else {
        u.reads = {};
    }
    reads_.reset();
}

template <class M, class F>
void Host::forEachRebuilt(M& map, F fn) {
    // Keys below a place share its path as their beginning, so each place is one range of the sorted map.
    for (const std::string& place : rebuilt_)
        for (auto it = map.lower_bound(place); it != map.end() && it->first.compare(0, place.size(), place) == 0;) {
            auto next = std::next(it);
            if (under(it->first, place)) fn(it);
            it = next;
        }
}

void Host::dropUnusedSlots() {
    // State of views no longer built is dropped (after layout: lazy rows are built while placing).
    forEachRebuilt(slots_, [&](auto it) {
        if (it->second.generation != generation_ && !isLazyRowState(it->first)) slots_.erase(it);
    });
    forEachRebuilt(units_, [&](auto it) {
        if (it->second.generation == generation_) return;
        timelineUnits_.erase(it->first);
        units_.erase(it);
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
    u.view = self.shared_from_this();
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

bool Host::isRebuilt(const std::string& key) const {
    return std::any_of(rebuilt_.begin(), rebuilt_.end(), [&](const std::string& p) { return under(key, p); });
}

bool Host::rebuildChanged() {
    // The outermost view built at each changed place; places inside another one are built with it.
    std::vector<std::string> keys;
    for (const auto& scope : changed_) {
        auto it = units_.lower_bound(scope + "%");
        if (it != units_.end() && under(it->first, scope) && pathOf(it->first) == scope) keys.push_back(it->first);
        // No view there any more: nothing to build.
    }
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> outer;
    for (const auto& k : keys)
        if (std::none_of(outer.begin(), outer.end(), [&](const std::string& o) { return under(pathOf(k), pathOf(o)); }))
            outer.push_back(k);

    ++generation_;
    appearing_.clear();
    afterBuild_.clear();
    auto previousNext = nextFrame_;
    rebuilt_.clear();
    rebuiltNodes_.clear();
    treeChanges_.clear();
    Node::setDamageSink(&damage_);
    Node::setTreeSink(&treeChanges_);
    auto stop = [] {
        Node::setDamageSink(nullptr);
        Node::setTreeSink(nullptr);
    };
    for (const auto& key : outer)
        if (!rebuildUnit(key)) {
            stop();
            return false;
        }
    layoutRoot();
    applyPendingScrolls();
    stop();
    updateIndex();
    dropUnusedSlots();
    ++renders_;
    if (!outer.empty()) ++partialBuilds_;
    finishTimelines(previousNext);
    return true;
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
    addDamage(old->frame);
    Node::noteTreeChange(old, false);
    // A lazy stack's row out of view is replaced among the rows kept, not in the tree.
    if (std::any_of(parent->children.begin(), parent->children.end(), [&](const NodePtr& c) { return c == n; }))
        Node::noteTreeChange(n, true);
    parent->markNeedsLayout();
    rebuilt_.push_back(ctx.path);
    rebuiltNodes_.push_back(n);
    return true;
}

void Host::addDamage(const Rect& r) {
    if (r.width > 0 && r.height > 0) damage_.push_back(r);
}

std::optional<Rect> Host::takeDamage() {
    Rect window{0, 0, size_.width, size_.height};
    if (ideal_ && root_) window = {0, 0, root_->frame.width, root_->frame.height};
    auto damage = std::exchange(damage_, {});
    if (std::exchange(wholeDamaged_, false)) return window;
    std::optional<Rect> area;
    for (const Rect& r : damage) {
        Rect d = r.insetBy(-24, -24).intersection(window);
        if (d.width <= 0 || d.height <= 0) continue;
        area = area ? area->unionWith(d) : d;
    }
    return area;
}

std::optional<Rect> Host::redraw(Bitmap& target, double scale) {
    render();
    Size s = ideal_ && root_ ? root_->frame.size() : size_;
    if (target.width() != int(std::ceil(s.width * scale)) || target.height() != int(std::ceil(s.height * scale)) ||
        std::exchange(redrawScale_, scale) != scale)
        wholeDamaged_ = true;
    Rect window{0, 0, s.width, s.height};
    std::vector<Rect> areas = wholeDamaged_ ? std::vector<Rect>{} : damagedAreas(damage_, window, scale);
    auto area = takeDamage();
    if (!area) return std::nullopt;
    if (areas.empty()) areas = {*area};
    auto ctx = target.context(scale, baseEnv_.appearance);
    for (const Rect& a : areas) {
        ctx->save();
        ctx->clip(Path::rect(a));
        ctx->setCompositeOp(CompositeOp::clear);
        ctx->fill(Path::rect(a), Fill(Color::black()));
        ctx->setCompositeOp(CompositeOp::sourceOver);
        ctx->visibleArea = a;
        if (root_) root_->draw(*ctx);
        for (auto& d : departing_) d.node->draw(*ctx);
        ctx->restore();
    }
    return area;
}

}  // namespace ondrel::platform::ui
