#include "platform/ui/host.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <set>
#include <unordered_set>

#include "platform/ui/drawn_changes.h"
#include "platform/ui/host_tree.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

// ---- Animations ----

Host::Props Host::propsOf(const Node& n) {
    return {n.attrs->opacity.value_or(1), n.attrs->offset, n.attrs->rotationDegrees, n.attrs->scaleX, n.attrs->scaleY};
}

static void shiftFrames(Node& n, double dx, double dy) {
    n.frame = n.frame.offsetBy(dx, dy);
    if (n.attrs->mask) shiftFrames(*n.attrs->mask, dx, dy);
    for (auto& c : n.children) shiftFrames(*c, dx, dy);
}

void Host::applyProps(Node& n, const Props& p) {
    Point moved{p.offset.x - n.attrs->offset.x, p.offset.y - n.attrs->offset.y};
    if (moved.x != 0 || moved.y != 0) shiftFrames(n, moved.x, moved.y);
    Attributes& a = n.attrs.edit();
    if (p.opacity != 1 || a.opacity) a.opacity = p.opacity;
    a.offset = p.offset;
    a.rotationDegrees = p.rotation;
    a.scaleX = p.scaleX;
    a.scaleY = p.scaleY;
}

// An ambient mark (breathing, pulsing, a level meter) steps 20 times a second, on one grid of the clock
// for all of them, so that they change on the same frames and a third as often as a frame. The marks change
// slowly: at their fastest a breathing ring's step moves its edge by about half a point. Each step is a
// redraw of every window that shows one: at 30 a second they were most of a meeting's drawing.
constexpr std::chrono::microseconds kAmbientStep{50000};
static int64_t ambientCell(Date t) { return t.time_since_epoch().count() / kAmbientStep.count(); }
static Date cellStart(int64_t cell) { return Date(cell * kAmbientStep); }
static Date ambientStep(Date t) { return cellStart(ambientCell(t)); }

Date nextAmbientStep(Date t) {
    const int64_t cell = ambientCell(t);
    return cellStart(cell) >= t ? cellStart(cell) : cellStart(cell + 1);
}

// The moment an animation started at `start` shows at `now`.
static Date shownAt(const Animation& a, Date start, Date now) { return a.stepsAmbiently() ? std::max(ambientStep(now), start) : now; }

Host::Props Host::presented(const Running& r, Date now, bool* finished) const {
    double seconds = std::chrono::duration<double>(shownAt(r.animation, r.start, now) - r.start).count();
    double f = r.animation.progress(seconds, finished);
    auto mix = [f](double a, double b) { return a + (b - a) * f; };
    return {mix(r.from.opacity, r.to.opacity), {mix(r.from.offset.x, r.to.offset.x), mix(r.from.offset.y, r.to.offset.y)},
            mix(r.from.rotation, r.to.rotation), mix(r.from.scaleX, r.to.scaleX), mix(r.from.scaleY, r.to.scaleY)};
}

// Where a view starts (inserted) or ends (removed) under its transition.
static Host::Props transitionEnd(Host::Props p, Transition t, const Rect& frame, bool removal) {
    switch (t) {
        case Transition::identity: break;
        case Transition::opacity: p.opacity = 0; break;
        case Transition::scale: p.scaleX = p.scaleY = 0; break;
        case Transition::move: p.offset.y += frame.height; break;
        case Transition::slide: p.offset.x += removal ? frame.width : -frame.width; break;
    }
    return p;
}

// The animation of the change whose scope holds `key`: the innermost changed view around it.
static std::optional<Animation> transactionFor(const std::map<std::string, Animation>& transactions, const std::string& key) {
    std::optional<Animation> best;
    size_t bestLength = 0;
    for (auto& [scope, a] : transactions) {
        bool inside = scope.empty() || (key.compare(0, scope.size(), scope) == 0 &&
                                        (key.size() == scope.size() || key[scope.size()] == '/' || key[scope.size()] == '~'));
        if (inside && (!best || scope.size() >= bestLength)) {
            best = a;
            bestLength = scope.size();
        }
    }
    return best;
}

void Host::updateAnimations(const std::map<std::string, Animation>& transactions) {
    Date t = now();
    std::unordered_map<std::string, Node*> nodes;  // the first node of each key met in this pass
    // A whole build meets every key again: the last pass's table and its entries (their keys' storage) are
    // used again for them, instead of each freed and another made.
    auto& spare = spareAnimNodes_;
    if (rebuilt_.size() == 1 && rebuilt_.front().empty()) {
        while (!animNodes_.empty()) spare.push_back(animNodes_.extract(animNodes_.begin()));
        nodes.swap(animNodes_);
    }
    auto firstMet = [&](Node& n) {
        if (spare.empty()) return nodes.emplace(n.animKey, &n).second;
        if (nodes.count(n.animKey)) return false;
        auto entry = std::move(spare.back());
        spare.pop_back();
        entry.key() = n.animKey;
        entry.mapped() = &n;
        nodes.insert(std::move(entry));
        return true;
    };
    std::map<std::string, std::pair<NodePtr, std::optional<Animation>>> transitions;
    // Depth-first with the nearest enclosing animation that fired in this build.
    std::vector<std::optional<Animation>> scope{std::nullopt};
    auto enter = [&](const Node& n) { scope.push_back(n.attrs->animationTriggered ? n.attrs->animation : std::nullopt); };
    auto meet = [&](Node& n) {
        if (firstMet(n)) {
            std::optional<Animation> anim = transactionFor(transactions, n.animKey);
            if (!anim) anim = scope.back();
            Props target = propsOf(n);
            // A node kept from the last build shows what its animation presents, not what it was built with.
            if (auto run = running_.find(n.animKey); run != running_.end() && run->second.node == &n) target = run->second.to;
            auto was = shown_.lower_bound(n.animKey);
            const bool had = was != shown_.end() && was->first == n.animKey;
            if (had) {
                if (!(was->second == target)) {
                    if (anim) {
                        auto run = running_.find(n.animKey);
                        Props from = run != running_.end() ? presented(run->second, t, nullptr) : was->second;
                        running_[n.animKey] = {from, target, t, *anim};
                    } else {
                        running_.erase(n.animKey);
                    }
                } else if (auto run = running_.find(n.animKey); run != running_.end() && !(run->second.to == target)) {
                    running_.erase(run);
                }
            } else if (n.attrs->transition && anim && renders_ > 1) {
                running_[n.animKey] = {transitionEnd(target, *n.attrs->transition, n.frame, false), target, t, *anim};
            }
            if (had) was->second = target;
            else shown_.emplace_hint(was, n.animKey, target);
            if (n.attrs->transition) transitions[n.animKey] = {n.shared_from_this(), anim};
        }
    };
    auto visit = [&](auto& self, Node& n) -> void {
        const bool pushed = n.attrs->animation.has_value();
        if (pushed) enter(n);
        if (!n.animKey.empty()) meet(n);
        for (auto& c : n.children) self(self, *c);
        if (pushed) scope.pop_back();
    };
    // Only what was built in this pass is new: the rest keeps its running animations. A whole build's
    // index walk found what the walk would.
    if (animationStepsGeneration_ == generation_ && rebuiltNodes_.size() == 1 && rebuiltNodes_.front() == root_) {
        nodes.reserve(animationSteps_.size());
        for (const AnimationStep& s : animationSteps_) switch (s.kind) {
                case AnimationStep::Kind::enter: enter(*s.node); break;
                case AnimationStep::Kind::key: meet(*s.node); break;
                case AnimationStep::Kind::leave: scope.pop_back(); break;
            }
    } else {
        for (auto& n : rebuiltNodes_) visit(visit, *n);
    }
    animationSteps_.clear();
    rebuiltNodes_.clear();
    spare.clear();
    // Nothing built again (a scroll's frame, an animation's step): no view went. The views below the places
    // built again are met in the shown ones, which hold every key the nodes are kept by.
    tree::forEachUnder(rebuilt_, shown_, [&](auto it) {
        animNodes_.erase(it->first);
        if (nodes.count(it->first)) return;
        // A removed view with a transition keeps being drawn while it leaves.
        if (auto tr = transitionNodes_.find(it->first); tr != transitionNodes_.end()) {
            std::optional<Animation> anim = transactionFor(transactions, it->first);
            if (!anim) anim = tr->second.second;
            Node& gone = *tr->second.first;
            if (anim && gone.attrs->transition && *gone.attrs->transition != Transition::identity)
                departing_.push_back({tr->second.first, {it->second, transitionEnd(it->second, *gone.attrs->transition, gone.frame, true), t, *anim}});
        }
        running_.erase(it->first);
        shown_.erase(it);
    });
    tree::forEachUnder(rebuilt_, transitionNodes_, [&](auto it) { transitionNodes_.erase(it); });
    // Nothing built (a scroll's frame): each run still has the node it had.
    const bool nodesChanged = !rebuilt_.empty() || !nodes.empty();
    transitionNodes_.merge(transitions);
    // After a whole build, the nodes met are all there is: taken as they are, not one by one.
    if (animNodes_.empty()) animNodes_.swap(nodes);
    else animNodes_.merge(nodes);
    if (nodesChanged)
        for (auto& [key, run] : running_) {
            auto n = animNodes_.find(key);
            run.node = n != animNodes_.end() ? n->second : nullptr;
        }
    stepAnimations();
}

// Where a view may draw: its frame, grown by its scale and rotation around the anchor.
static Rect visualBounds(const Node& n) {
    const Attributes& a = n.attrs;
    Rect f = n.frame;
    if (a.rotationDegrees == 0 && std::abs(a.scaleX) <= 1 && std::abs(a.scaleY) <= 1) return f;
    double ax = f.x + a.anchor.x * f.width, ay = f.y + a.anchor.y * f.height;
    double dx = std::max(std::abs(ax - f.x), std::abs(f.maxX() - ax)), dy = std::max(std::abs(ay - f.y), std::abs(f.maxY() - ay));
    double grow = std::max({std::abs(a.scaleX), std::abs(a.scaleY), 1.0});
    double r = std::hypot(dx, dy) * grow;
    return {ax - r, ay - r, 2 * r, 2 * r};
}

// ---- Animated frames ----

namespace {
// Where a node's frame is measured from: its parent's origin; for a scroll view's content, where it would
// be unscrolled, so that scrolling is never taken for the content moving.
Point frameBase(const Node& n) {
    if (!n.parent) return {};
    Point base = n.parent->frame.origin();
    if (const auto* sc = nodeAs<ScrollNode>(n.parent); sc && sc->offset) base = {base.x - sc->offset->x, base.y - sc->offset->y};
    return base;
}

Rect relativeFrame(const Node& n) {
    Point b = frameBase(n);
    return {n.frame.x - b.x, n.frame.y - b.y, n.frame.width, n.frame.height};
}

// A node's key finds it again in a tree built anew: its identity, else (or when it shares the identity of
// the node it sits in, as wrappers do) its place below the nearest node with one. A walk keeps one key,
// grown and cut back as it goes down and up, instead of a string made for each node.
struct FrameKey {
    std::string key;
    const std::string* identity;  // the nearest identity at or above the node

    // Runs `fn` with the key of `c`, the child at `index` of the node keyed now.
    template <class F>
    void withChild(const Node& c, size_t index, F&& fn) {
        if (!c.identity.empty() && c.identity != *identity) {
            std::string outer = std::exchange(key, c.identity);
            const std::string* outerIdentity = std::exchange(identity, &c.identity);
            fn();
            key = std::move(outer);
            identity = outerIdentity;
            return;
        }
        const size_t at = key.size();
        char digits[24];
        key += '.';
        key.append(digits, std::to_chars(digits, digits + sizeof digits, index).ptr);
        fn();
        key.resize(at);
    }
};

FrameKey keyOf(const Node& n) {
    // Up to the nearest node keyed by its own identity, or the root: the places passed on the way, the
    // last first and each written backwards.
    std::string places;
    const Node* m = &n;
    for (; m->parent; m = m->parent) {
        if (!m->identity.empty()) {
            const Node* above = m->parent;
            while (above->parent && above->identity.empty()) above = above->parent;
            if (m->identity != above->identity) break;
        }
        const auto& siblings = m->parent->children;
        size_t i = 0;
        while (i < siblings.size() && siblings[i].get() != m) ++i;
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, i).ptr;
        places.append(std::make_reverse_iterator(end), std::make_reverse_iterator(digits));
        places += '.';
    }
    FrameKey k{m->identity, &m->identity};
    k.key.append(places.rbegin(), places.rend());
    return k;
}

Rect mixRects(const Rect& a, const Rect& b, double f) {
    auto mix = [f](double x, double y) { return x + (y - x) * f; };
    return {mix(a.x, b.x), mix(a.y, b.y), mix(a.width, b.width), mix(a.height, b.height)};
}

Rect presentedFrame(const Rect& from, const Rect& to, const Animation& a, Date start, Date now, bool* finished) {
    double seconds = std::chrono::duration<double>(shownAt(a, start, now) - start).count();
    return mixRects(from, to, a.progress(seconds, finished));
}
}  // namespace

void Host::keepFrames(Node& n) {
    FrameKey key = keyOf(n);
    std::function<void(Node&)> keep = [&](Node& m) {
        framesBefore_[key.key] = relativeFrame(m);
        for (size_t i = 0; i < m.children.size(); ++i) key.withChild(*m.children[i], i, [&] { keep(*m.children[i]); });
    };
    keep(n);
}

std::vector<Node*> Host::firedAnimations() const {
    std::vector<Node*> fired;
    for (Node* n : index_.animations) {
        if (!n->attrs->animationTriggered) continue;
        // Inside one before it in walk order: kept with it. The index holds only nodes of the tree, so the
        // parents walked up are in it too.
        bool inside = false;
        for (Node* p = n->parent; p && !inside; p = p->parent) inside = p->attrs->animation && p->attrs->animationTriggered;
        if (!inside) fired.push_back(n);
    }
    return fired;
}

void Host::keepAnimatedFrames() {
    for (Node* n : firedAnimations()) keepFrames(*n);
}

void Host::noteImplicitAnimation() {
    implicitFired_ = true;
    // The view that is built again still holds the nodes of its last layout.
    Node* old = currentUnit_ && currentUnit_->second.node ? currentUnit_->second.node.get() : root_.get();
    if (old && !framesBefore_.count(keyOf(*old).key)) keepFrames(*old);
}

void Host::restoreFrames() {
    for (auto it = laidOut_.rbegin(); it != laidOut_.rend(); ++it) it->first->frame = it->second;
    laidOut_.clear();
}

namespace {
void shiftNoting(Node& m, double dx, double dy, std::vector<std::pair<NodePtr, Rect>>& laidOut) {
    laidOut.emplace_back(m.shared_from_this(), m.frame);
    m.frame = m.frame.offsetBy(dx, dy);
    if (m.attrs->mask) shiftNoting(*m.attrs->mask, dx, dy, laidOut);
    for (auto& c : m.children) shiftNoting(*c, dx, dy, laidOut);
}
}  // namespace

void Host::showFrame(Node& n, const Rect& r) {
    shiftNoting(n, r.x - n.frame.x, r.y - n.frame.y, laidOut_);
    n.frame.width = r.width;
    n.frame.height = r.height;
}

void Host::updateFrameAnimations(const std::map<std::string, Animation>& transactions) {
    bool fired = std::exchange(implicitFired_, false);
    if (!root_ || (transactions.empty() && frameRuns_.empty() && !fired)) return;
    Date t = now();
    // A change moves the views it moved with its animation, and those it only pushed aside with the first
    // change's, unless changes without an animation came with it: what they moved jumps.
    std::optional<Animation> anyChange;
    if (!transactions.empty() &&
        std::all_of(changed_.begin(), changed_.end(), [&](const std::string& s) { return transactions.count(s) > 0; }))
        anyChange = transactions.begin()->second;
    auto innermostChange = [&](const std::string& key) -> const std::string* {
        const std::string* best = transactions.count("") ? &transactions.find("")->first : nullptr;
        for (const std::string& s : changed_)
            if (tree::under(key, s) && (!best || s.size() > best->size())) best = &s;
        return best;
    };
    auto runningBefore = std::exchange(framed_, {});
    if (transactions.empty() && !fired && changed_.empty() && rebuiltNodes_.empty() && !treeChanged_ && framesBefore_.empty()) {
        // Nothing built, taken in or out, or kept to move from (a scroll's frame): no run starts, and those
        // under way go on at the nodes that had them, as a walk from each would meet them.
        std::vector<FrameRuns::iterator> going;
        for (auto& [n, run] : runningBefore) {
            if (!n->indexed) continue;
            bool goes = std::find(going.begin(), going.end(), run) != going.end();
            if (!goes && run->second.to == relativeFrame(*n)) {
                going.push_back(run);
                goes = true;
            }
            if (goes) framed_.emplace_back(std::move(n), run);
        }
        if (going.size() < frameRuns_.size())
            std::erase_if(frameRuns_, [&](const auto& r) {
                return std::none_of(going.begin(), going.end(), [&](FrameRuns::iterator g) { return &*g == &r; });
            });
        return;
    }
    std::map<std::string, FrameRun> runs;
    std::vector<std::optional<Animation>> scope{std::nullopt};
    FrameKey fk{{}, nullptr};
    std::function<void(Node&)> visit = [&](Node& n) {
        const std::string& key = fk.key;
        bool pushed = false;
        if (n.attrs->animation) {
            scope.push_back(n.attrs->animationTriggered ? n.attrs->animation : std::nullopt);
            pushed = true;
        }
        // The innermost view changed around the node decides; an `animation(_:value:)` that fired serves
        // where that change had none.
        std::optional<Animation> anim = scope.back();
        if (const std::string* around = innermostChange(*fk.identity)) {
            if (auto a = transactions.find(*around); a != transactions.end()) anim = a->second;
        } else if (!anim) {
            anim = anyChange;
        }
        Rect to = relativeFrame(n);
        auto run = frameRuns_.find(key);
        std::optional<Rect> from;
        if (run != frameRuns_.end()) from = presentedFrame(run->second.from, run->second.to, run->second.animation, run->second.start, t, nullptr);
        else if (auto was = framesBefore_.find(key); was != framesBefore_.end()) from = was->second;
        bool moved = from && !(*from == to);
        if (run != frameRuns_.end() && run->second.to == to) {
            runs.insert(*run);  // still on its way to the same place
        } else if (moved && anim && framesBefore_.count(key)) {
            runs[key] = {*from, to, t, *anim};
        }
        if (auto r = runs.find(key); r != runs.end()) framed_.emplace_back(n.shared_from_this(), r);
        for (size_t i = 0; i < n.children.size(); ++i) fk.withChild(*n.children[i], i, [&] { visit(*n.children[i]); });
        if (pushed) scope.pop_back();
    };
    if (!transactions.empty()) {
        fk = keyOf(*root_);
        visit(*root_);
    } else {
        // Without an animated change only views under an animation that fired start to move, and the runs
        // under way go on where their views are now: built again in this pass, or kept. Those places are
        // visited, not the whole tree. A node taken out of the tree may have lost its parent: whether one
        // is still in the tree is its mark in the event index (brought up to date by this pass), and only
        // then are its parents walked.
        std::vector<Node*> places = changed_.empty() && rebuiltNodes_.empty() ? std::vector<Node*>{} : firedAnimations();
        for (const auto& n : rebuiltNodes_)
            if (n && n->indexed) places.push_back(n.get());
        for (const auto& [n, key] : runningBefore)
            if (n->indexed) places.push_back(n.get());
        const std::unordered_set<const Node*> chosen(places.begin(), places.end());
        std::unordered_set<const Node*> visited;
        for (Node* place : places) {
            bool inside = false;
            for (Node* a = place->parent; a && !inside; a = a->parent) inside = chosen.count(a) > 0;
            if (inside || !visited.insert(place).second) continue;
            // The animation around the place, as the walk from the root has it there.
            std::optional<Animation> around;
            for (Node* a = place->parent; a; a = a->parent)
                if (a->attrs->animation) {
                    if (a->attrs->animationTriggered) around = a->attrs->animation;
                    break;
                }
            scope = {around};
            fk = keyOf(*place);
            visit(*place);
        }
    }
    frameRuns_ = std::move(runs);
    framesBefore_.clear();
}

// Shows each run's frame at `t` (on the laid-out frames), parents before their children: a node moves
// with what holds it, then by its own run relative to it.
void Host::stepFrames(Date t, const std::vector<Shown>& before) {
    bool ended = false;
    for (size_t i = 0; i < framed_.size(); ++i) {
        const auto& [node, run] = framed_[i];
        // A node that shares its key with one before it is not shown once that one's run ended.
        if (run->second.finished) continue;
        Node& n = *node;
        bool finished = false;
        Rect shown = presentedFrame(run->second.from, run->second.to, run->second.animation, run->second.start, t, &finished);
        if (finished) run->second.finished = ended = true;
        Point base = frameBase(n);
        Rect at{base.x + shown.x, base.y + shown.y, shown.width, shown.height};
        if (!(at == n.frame)) showFrame(n, at);
        // Shown where it was drawn (an ambient step between two of its cells): nothing to draw.
        const Shown& was = before[i];
        if (at == was.frame) continue;
        // A box that only stretches at its place changes nothing drawn: what it holds reports its own moves.
        if (stretchesUnseen(n, was.frame, at)) continue;
        addDamage(was);
        addDrawnDamage(n, n.drawnBox());
    }
    if (!ended) return;
    std::erase_if(framed_, [](const auto& f) { return f.second->second.finished; });
    std::erase_if(frameRuns_, [](const auto& r) { return r.second.finished; });
}

std::vector<Host::Shown> Host::shownMoving() const {
    std::vector<Shown> shown;
    shown.reserve(framed_.size());
    for (const auto& [node, run] : framed_) shown.push_back(run->second.finished ? Shown{} : shownOf(*node, node->drawnBox()));
    return shown;
}

void Host::stepAnimations() {
    Date t = now();
    // Where each moving frame was drawn, before the laid-out frames come back: a step draws again there.
    const std::vector<Shown> before = shownMoving();
    // Offsets move frames by what they changed, so they move the laid-out ones, before frames are shown.
    restoreFrames();
    // Each node that moves damages where it was and where it is: room for them all at once.
    damage_.reserve(damage_.size() + 2 * (running_.size() + departing_.size() + framed_.size()));
    for (auto it = running_.begin(); it != running_.end();) {
        bool finished = false;
        Props p = presented(it->second, t, &finished);
        if (Node* node = it->second.node) {
            Props next = finished ? it->second.to : p;
            if (!(propsOf(*node) == next)) {
                addDrawnDamage(*node, visualBounds(*node));
                applyProps(*node, next);
                addDrawnDamage(*node, visualBounds(*node));
            }
        }
        if (finished || !it->second.node) it = running_.erase(it);
        else ++it;
    }
    std::erase_if(departing_, [&](Departing& d) {
        bool finished = false;
        Props p = presented(d.run, t, &finished);
        addDrawnDamage(*d.node, visualBounds(*d.node));
        applyProps(*d.node, p);
        addDrawnDamage(*d.node, visualBounds(*d.node));
        return finished;
    });
    stepFrames(t, before);
    frameAsked_ = false;
    keepFrameTicks();
}

void Host::keepFrameTicks() {
    if (!animating() && scrollRuns_.empty()) frameTicks_.cancel();
    else if (!frameTicks_.isActive() || frameTickPeriod_ != tickPeriod()) startFrameTicks();
}

// A frame apart, or an ambient step apart while besides ambient marks only views move whose steps draw
// nothing (a spacer, a box that stretches at its place and draws alike at any size): those are taken with
// the marks' steps, or with a read between them.
std::chrono::microseconds Host::tickPeriod() const {
    const auto unseen = [&](FrameRuns::const_iterator run) {
        return std::any_of(framed_.begin(), framed_.end(), [&](const auto& f) {
            if (f.second != run) return false;
            if (stretchesUnseen(*f.first, run->second.from, run->second.to)) return true;
            const auto drawn = f.first->children.empty() ? drawnExtent(*f.first) : std::nullopt;
            return drawn && (drawn->width <= 0 || drawn->height <= 0);
        });
    };
    bool ambient = departing_.empty() && scrollRuns_.empty() &&
                   std::all_of(running_.begin(), running_.end(), [](const auto& r) { return r.second.animation.stepsAmbiently(); });
    for (auto run = frameRuns_.begin(); ambient && run != frameRuns_.end(); ++run)
        ambient = run->second.finished || run->second.animation.stepsAmbiently() || unseen(run);
    return ambient ? kAmbientStep : std::chrono::microseconds(16667);
}

void Host::startFrameTicks() {
    frameTickPeriod_ = tickPeriod();
    frameTicks_ = runtime::Timer::every(frameTickPeriod_, [this] { frameTick(); });
}

// Scrolls step here, and ask for the frame. Where a frame is asked for, the drawing renders and steps the
// animations at the moment it draws: a step here would be done again a moment later. Where nothing drew
// (or read) since the last ask, this steps.
void Host::frameTick() {
    if (!scrollRuns_.empty()) stepScrolls();
    if (!animating()) return keepFrameTicks();
    if (onAnimationFrame && !std::exchange(frameAsked_, true)) {
        onAnimationFrame();
        return;
    }
    stepAnimations();
    if (onAnimationFrame) onAnimationFrame();
}

// Ticks at a frame after each drawing, so that the frame asked for is due at once and drawn in the same
// turn of the loop, not a part of a frame later on a wake-up of its own.
void Host::alignFrameTicks() {
    if (frameTicks_.isActive()) startFrameTicks();
}

void Host::rememberMoving() {
    drawnMoving_.clear();
    for (const auto& [node, run] : framed_)
        if (!run->second.finished) drawnMoving_.push_back(visualBounds(*node));
    for (const auto& [key, run] : running_)
        if (run.node) drawnMoving_.push_back(visualBounds(*run.node));
    for (const auto& d : departing_) drawnMoving_.push_back(visualBounds(*d.node));
}

void Host::noteAnimation(const Animation& a) {
    if (BuildContext* c = BuildContext::current(); c && c->host) c->host->lastAnimation_ = a;
    if (animating_) animating_->lastAnimation_ = a;
}

}  // namespace ondrel::platform::ui
