#include "platform/ui/host.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "platform/runtime/run_loop.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

namespace {
std::function<void(Host&, const std::function<void()>&)>& renderScope() {
    static std::function<void(Host&, const std::function<void()>&)> scope;
    return scope;
}

template <class F>
void walk(Node& n, F&& f) {
    f(n);
    for (auto& c : n.children) walk(*c, f);
}

bool isWrapper(const Node& n) {
    return dynamic_cast<const EffectNode*>(&n) || dynamic_cast<const PaddingNode*>(&n) ||
           dynamic_cast<const FrameNode*>(&n) || dynamic_cast<const FixedSizeNode*>(&n) ||
           dynamic_cast<const DecorationNode*>(&n);
}

// The node and the nodes it wraps directly (first children through pass-through wrappers).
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

// Self, what it wraps, then its ancestors: where handlers for an element are looked up.
std::vector<Node*> handlerOrder(Node* n) {
    auto down = wrapped(n);
    std::vector<Node*> out(down.rbegin(), down.rend());
    for (Node* p = n->parent; p; p = p->parent) out.push_back(p);
    return out;
}

std::string roleOf(const Node& n) {
    if (dynamic_cast<const TextNode*>(&n)) return "text";
    if (dynamic_cast<const ImageNode*>(&n)) return "image";
    if (dynamic_cast<const ShapeNode*>(&n)) return "shape";
    if (dynamic_cast<const ScrollNode*>(&n)) return "scrollView";
    return n.kind;
}

bool hitTestable(const Node* n) {
    for (const Node* p = n; p; p = p->parent) {
        if (p->attrs.hidden) return false;
        if (p->attrs.hitTesting && !*p->attrs.hitTesting) return false;
        if (p->attrs.opacity && *p->attrs.opacity <= 0) return false;
    }
    return true;
}

Node* findDeepest(Node& n, Point p) {
    if (n.attrs.hidden || (n.attrs.hitTesting && !*n.attrs.hitTesting)) return nullptr;
    if (n.attrs.opacity && *n.attrs.opacity <= 0) return nullptr;
    // A content shape is the view's whole hit area: outside it nothing below is hit, inside it the
    // view is hit even where its content draws nothing.
    if (n.attrs.contentShape && !n.attrs.contentShape->pathFor(n.frame).contains(p)) return nullptr;
    // Front-most first: later children draw on top, except a background's decoration.
    std::vector<Node*> order;
    for (auto& c : n.children) order.push_back(c.get());
    if (auto* d = dynamic_cast<DecorationNode*>(&n); d && !d->isOverlay && order.size() == 2) std::swap(order[0], order[1]);
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (Node* hit = findDeepest(**it, p)) return hit;
    if (n.attrs.contentShape) return wrapped(&n).back();  // so handlers inside the shape's modifier answer too
    if (dynamic_cast<EmptyNode*>(&n) || dynamic_cast<SpacerNode*>(&n)) return nullptr;
    // Containers take no hits of their own: only what draws (or a control) does.
    if (!n.children.empty() && !dynamic_cast<ControlNode*>(&n)) return nullptr;
    if (!n.frame.contains(p)) return nullptr;
    if (dynamic_cast<ShapeNode*>(&n) && static_cast<ShapeNode&>(n).fillColor().isClear() &&
        !static_cast<ShapeNode&>(n).strokePaint())
        return nullptr;
    return &n;
}

std::string fmt(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

std::string frameText(const Rect& r) {
    return "(" + fmt(r.x) + ", " + fmt(r.y) + ", " + fmt(r.width) + " x " + fmt(r.height) + ")";
}

bool activateNode(Node* n, Host& host) {
    if (auto* c = dynamic_cast<ControlNode*>(n)) {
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
    if (n->attrs.onTap && !n->disabled) {
        for (int i = 0; i < n->attrs.tapCount; ++i) host.runHandler(n->attrs.onTap);
        return true;
    }
    return false;
}
}  // namespace

Host* Host::animating_ = nullptr;

void Host::setRenderScope(std::function<void(Host&, const std::function<void()>&)> scope) {
    renderScope() = std::move(scope);
}

// ---- Host ----

Host::Host(std::function<View()> content, Size size)
    : content_(std::move(content)), size_(size), invalidator_(std::make_shared<Invalidator>()) {
    invalidator_->dirty = true;
    invalidator_->onInvalidate = [this] {
        if (onInvalidate) onInvalidate();
    };
}

Host::Host(View content, Size size) : Host([content] { return content; }, size) {}

Host::~Host() {
    invalidator_->onInvalidate = nullptr;
    for (auto& [key, disappear] : appeared_)
        if (disappear) disappear();
}

void Host::setContent(std::function<View()> content) {
    content_ = std::move(content);
    invalidate();
}

void Host::setSize(Size s) {
    if (s == size_ && !ideal_) return;
    size_ = s;
    ideal_ = false;
    invalidate();
}

Size Host::idealSize(std::optional<double> width) {
    ideal_ = true;
    idealWidth_ = width;
    invalidate();
    render();
    return root_ ? root_->frame.size() : Size{};
}

void Host::setAppearance(Appearance a) {
    baseEnv_.appearance = a;
    invalidate();
}

void Host::setEnvironment(std::function<void(Environment&)> fn) {
    fn(baseEnv_);
    invalidate();
}

void Host::setClock(std::function<Date()> clock) {
    clock_ = std::move(clock);
    invalidate();
}

Date Host::now() const {
    if (clock_) return clock_();
    return runtime::RunLoop::main().date();
}

void Host::invalidate() { invalidator_->invalidate(); }
bool Host::needsRender() const { return invalidator_->dirty || !root_; }

NodePtr Host::root() {
    render();
    return root_;
}

void Host::render() {
    if (rendering_) return;
    rendering_ = true;
    for (int pass = 0; pass < 8 && needsRender(); ++pass) {
        invalidator_->dirty = false;
        auto transactions = std::exchange(invalidator_->pendingAnimations, {});
        buildAndLayout();
        updateAnimations(transactions);
        afterLayout();
    }
    // Reads between animation frames see the look of this very moment.
    if (!running_.empty() || !departing_.empty()) stepAnimations();
    rendering_ = false;
}

// ---- Animations ----

Host::Props Host::propsOf(const Node& n) {
    return {n.attrs.opacity.value_or(1), n.attrs.offset, n.attrs.rotationDegrees, n.attrs.scaleX, n.attrs.scaleY};
}

static void shiftFrames(Node& n, double dx, double dy) {
    n.frame = n.frame.offsetBy(dx, dy);
    if (n.attrs.mask) shiftFrames(*n.attrs.mask, dx, dy);
    for (auto& c : n.children) shiftFrames(*c, dx, dy);
}

void Host::applyProps(Node& n, const Props& p) {
    Point moved{p.offset.x - n.attrs.offset.x, p.offset.y - n.attrs.offset.y};
    if (moved.x != 0 || moved.y != 0) shiftFrames(n, moved.x, moved.y);
    if (p.opacity != 1 || n.attrs.opacity) n.attrs.opacity = p.opacity;
    n.attrs.offset = p.offset;
    n.attrs.rotationDegrees = p.rotation;
    n.attrs.scaleX = p.scaleX;
    n.attrs.scaleY = p.scaleY;
}

Host::Props Host::presented(const Running& r, Date now, bool* finished) const {
    double seconds = std::chrono::duration<double>(now - r.start).count();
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
    std::unordered_map<std::string, Node*> nodes;
    std::map<std::string, std::pair<NodePtr, std::optional<Animation>>> transitions;
    std::set<std::string> seen;
    // Depth-first with the nearest enclosing animation that fired in this build.
    std::vector<std::optional<Animation>> scope{std::nullopt};
    std::function<void(Node&)> visit = [&](Node& n) {
        bool pushed = false;
        if (n.attrs.animation) {
            scope.push_back(n.attrs.animationTriggered ? n.attrs.animation : std::nullopt);
            pushed = true;
        }
        if (!n.animKey.empty() && !seen.count(n.animKey)) {
            seen.insert(n.animKey);
            nodes[n.animKey] = &n;
            std::optional<Animation> anim = transactionFor(transactions, n.animKey);
            if (!anim) anim = scope.back();
            Props target = propsOf(n);
            auto was = shown_.find(n.animKey);
            if (was != shown_.end()) {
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
            } else if (n.attrs.transition && anim && renders_ > 1) {
                running_[n.animKey] = {transitionEnd(target, *n.attrs.transition, n.frame, false), target, t, *anim};
            }
            shown_[n.animKey] = target;
            if (n.attrs.transition) transitions[n.animKey] = {n.shared_from_this(), anim};
        }
        for (auto& c : n.children) visit(*c);
        if (pushed) scope.pop_back();
    };
    if (root_) visit(*root_);
    for (auto it = shown_.begin(); it != shown_.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        // A removed view with a transition keeps being drawn while it leaves.
        if (auto tr = transitionNodes_.find(it->first); tr != transitionNodes_.end()) {
            std::optional<Animation> anim = transactionFor(transactions, it->first);
            if (!anim) anim = tr->second.second;
            Node& gone = *tr->second.first;
            if (anim && gone.attrs.transition && *gone.attrs.transition != Transition::identity)
                departing_.push_back({tr->second.first, {it->second, transitionEnd(it->second, *gone.attrs.transition, gone.frame, true), t, *anim}});
        }
        running_.erase(it->first);
        it = shown_.erase(it);
    }
    transitionNodes_ = std::move(transitions);
    animNodes_ = std::move(nodes);
    stepAnimations();
}

void Host::stepAnimations() {
    Date t = now();
    for (auto it = running_.begin(); it != running_.end();) {
        bool finished = false;
        Props p = presented(it->second, t, &finished);
        auto node = animNodes_.find(it->first);
        if (node != animNodes_.end()) applyProps(*node->second, finished ? it->second.to : p);
        if (finished || node == animNodes_.end()) it = running_.erase(it);
        else ++it;
    }
    std::erase_if(departing_, [&](Departing& d) {
        bool finished = false;
        Props p = presented(d.run, t, &finished);
        applyProps(*d.node, p);
        return finished;
    });
    if (running_.empty() && departing_.empty()) {
        animationTimer_.cancel();
    } else if (!animationTimer_.isActive()) {
        animationTimer_ = runtime::Timer::every(std::chrono::microseconds(16667), [this] {
            stepAnimations();
            if (onAnimationFrame) onAnimationFrame();
        });
    }
}

std::shared_ptr<void>& Host::slot(const std::string& key, std::type_index type) {
    Slot& s = slots_[key];
    s.generation = generation_;
    if (s.type != type) {
        s.value.reset();
        s.type = type;
    }
    return s.value;
}

void Host::registerAppear(const std::string& key, std::function<void()> appear, std::function<void()> disappear) {
    appearing_.push_back({key, {std::move(appear), std::move(disappear)}});
}

void Host::afterBuild(std::function<void()> fn) { afterBuild_.push_back(std::move(fn)); }

void Host::registerTimeline(const TimelineSchedule& s) {
    if (s.paused) return;
    Date now = this->now();
    auto interval = std::chrono::microseconds(std::max<long long>(1, std::llround(s.interval * 1e6)));
    Date next;
    if (s.kind == TimelineSchedule::Kind::periodic) {
        if (now < s.start) next = s.start;
        else next = s.start + ((now - s.start) / interval + 1) * interval;
    } else if (s.kind == TimelineSchedule::Kind::everyMinute) {
        auto minute = std::chrono::minutes(1);
        next = std::chrono::floor<std::chrono::minutes>(now) + minute;
    } else {
        next = now + interval;
    }
    if (!nextFrame_ || next < *nextFrame_) nextFrame_ = next;
}

void Host::scheduleFrame() {
    frameTimer_.cancel();
    if (!nextFrame_) return;
    auto delay = std::max(runtime::Duration(1), std::chrono::duration_cast<runtime::Duration>(*nextFrame_ - now()));
    frameTimer_ = runtime::Timer::after(delay, [this] { timeChanged(); });
}

void Host::timeChanged() {
    if (nextFrame_ && now() >= *nextFrame_) {
        invalidate();
        render();
    }
}

void Host::requestScroll(const std::string& id) {
    pendingScrolls_.push_back(id);
    invalidate();
}

Date Host::currentDate() {
    if (BuildContext* c = BuildContext::current(); c && c->host) return c->host->now();
    if (animating_) return animating_->now();
    return runtime::RunLoop::main().date();
}

void Host::runHandler(const std::function<void()>& fn) {
    Host* previous = animating_;
    animating_ = this;
    fn();
    animating_ = previous;
}

void Host::noteAnimation(const Animation& a) {
    if (BuildContext* c = BuildContext::current(); c && c->host) c->host->lastAnimation_ = a;
    if (animating_) animating_->lastAnimation_ = a;
}

void Host::buildAndLayout() {
    ++generation_;
    appearing_.clear();
    afterBuild_.clear();
    auto previousNext = nextFrame_;
    nextFrame_.reset();
    BuildContext ctx;
    ctx.host = this;
    ctx.env = baseEnv_;
    {
        // Published values read while building re-render this host, and only this one, when they change.
        runtime::ObservationScope reads;
        BuildContext::Scope scope(&ctx);
        auto build = [&] { root_ = ctx.child(content_ ? content_() : View(), 0); };
        if (renderScope()) renderScope()(*this, build);
        else build();
        std::weak_ptr<Invalidator> inv = invalidator_;
        observed_ = reads.onAnyChange([inv] {
            if (auto i = inv.lock()) i->invalidate();
        });
    }
    // The window proposes its size; the content chooses and is centred in it.
    if (ideal_) {
        Size s = root_->measure({idealWidth_, std::nullopt});
        root_->place({0, 0, s.width, s.height});
    } else {
        Size s = root_->measure(Proposal::of(size_));
        root_->place({(size_.width - s.width) / 2, (size_.height - s.height) / 2, s.width, s.height});
    }
    // Programmatic scrolling: bring the target's top to the top of its scroll view.
    auto findTarget = [&](const std::string& id) {
        Node* target = nullptr;
        walk(*root_, [&](Node& n) {
            if (!target && n.identity.size() >= id.size() + 2 &&
                n.identity.compare(n.identity.size() - id.size() - 2, std::string::npos, "/#" + id) == 0)
                target = &n;
        });
        return target;
    };
    for (const auto& id : pendingScrolls_) {
        Node* target = findTarget(id);
        if (!target) {
            // A row of a lazy stack that is not built: scroll to where it is expected, build it, then aim.
            LazyStackNode* lazy = nullptr;
            std::optional<double> at;
            walk(*root_, [&](Node& n) {
                if (auto* l = dynamic_cast<LazyStackNode*>(&n); l && !at)
                    if ((at = l->offsetOf(id))) lazy = l;
            });
            if (!lazy) continue;
            for (Node* p = lazy->parent; p; p = p->parent)
                if (auto* sc = dynamic_cast<ScrollNode*>(p)) {
                    sc->offset->y = lazy->frame.y - sc->children.front()->frame.y + *at;
                    sc->place(sc->frame);
                    break;
                }
            target = findTarget(id);
            if (!target) continue;
        }
        for (Node* p = target->parent; p; p = p->parent) {
            if (auto* sc = dynamic_cast<ScrollNode*>(p)) {
                // The target's place in the content, whatever the content is scrolled to now.
                sc->offset->y = target->frame.y - sc->children.front()->frame.y;
                sc->place(sc->frame);
                break;
            }
        }
    }
    pendingScrolls_.clear();
    // State of views no longer built is dropped (after layout: lazy rows are built while placing).
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->second.generation != generation_) it = slots_.erase(it);
        else ++it;
    }
    ++renders_;
    if (previousNext != nextFrame_) {
        scheduleFrame();
        if (onTimelineChange) onTimelineChange();
    }
}

void Host::afterLayout() {
    // Appear and disappear, by identity.
    std::map<std::string, std::function<void()>> now;
    std::vector<std::function<void()>> toRun;
    for (auto& [key, fns] : appearing_) {
        now[key] = fns.second;
        if (!appeared_.count(key) && fns.first) toRun.push_back(fns.first);
    }
    for (auto& [key, disappear] : appeared_)
        if (!now.count(key) && disappear) toRun.insert(toRun.begin(), disappear);
    appeared_ = std::move(now);
    for (auto& fn : afterBuild_) toRun.push_back(fn);
    afterBuild_.clear();
    Host* previous = animating_;
    animating_ = this;
    for (auto& fn : toRun) fn();
    animating_ = previous;

    dispatchGeometry(*root_);

    // Focus follows bindings that the content set.
    walk(*root_, [&](Node& n) {
        if (!n.attrs.focusBinding) return;
        Node* field = nullptr;
        walk(n, [&](Node& d) {
            if (!field && dynamic_cast<ControlNode*>(&d) && static_cast<ControlNode&>(d).setTextValue) field = &d;
        });
        if (!field) return;
        bool want = n.attrs.focusBinding->get();
        if (want && focused_ != field->identity) focused_ = field->identity;
        else if (!want && focused_ == field->identity) focused_.reset();
    });

    // Presentations.
    std::vector<Presented> next;
    bool changed = false;
    walk(*root_, [&](Node& n) {
        if (!n.attrs.presentation || !n.attrs.presentation->isPresented.get) return;
        auto& pres = *n.attrs.presentation;
        if (!pres.isPresented.get()) return;
        std::string key = n.identity.empty() ? "presentation" : n.identity;
        auto it = std::find_if(presented_.begin(), presented_.end(), [&](auto& p) { return p.key == key; });
        Presented p;
        if (it != presented_.end()) {
            p = *it;
            p.host->setContent(pres.content);
        } else {
            p.key = key;
            p.host = std::make_shared<Host>(pres.content);
            p.host->baseEnv_.appearance = baseEnv_.appearance;
            p.host->setClock(clock_);
            changed = true;
        }
        p.sheet = pres.sheet;
        p.anchor = n.frame;
        p.isPresented = pres.isPresented;
        next.push_back(p);
    });
    if (next.size() != presented_.size()) changed = true;
    presented_ = std::move(next);
    if (changed && onPresentationsChange) onPresentationsChange();
}

void Host::dispatchGeometry(Node& root) {
    std::vector<std::function<void()>> calls;
    std::map<std::string, double> prefsNow;
    walk(root, [&](Node& n) {
        for (auto& w : n.attrs.frameWatches) {
            Rect f = n.frame;
            if (!w.space.empty()) {
                for (Node* p = n.parent; p; p = p->parent) {
                    if (p->attrs.coordinateSpace == w.space) {
                        f = f.offsetBy(-p->frame.x, -p->frame.y);
                        break;
                    }
                }
            }
            std::string key = n.identity + "@" + w.space;
            auto it = watchedFrames_.find(key);
            if (it == watchedFrames_.end() || !(it->second == f)) {
                watchedFrames_[key] = f;
                auto action = w.action;
                calls.push_back([action, f] { action(f); });
            }
        }
        if (n.attrs.onScrollGeometry) {
            ScrollNode* sc = nullptr;
            walk(n, [&](Node& d) {
                if (!sc) sc = dynamic_cast<ScrollNode*>(&d);
            });
            if (!sc) {
                for (Node* p = n.parent; p && !sc; p = p->parent) sc = dynamic_cast<ScrollNode*>(p);
            }
            if (sc) {
                ScrollGeometry g = sc->geometry();
                std::string key = n.identity;
                auto it = scrollGeometry_.find(key);
                ScrollGeometry old = it == scrollGeometry_.end() ? ScrollGeometry{} : it->second;
                if (it == scrollGeometry_.end() || !(old == g)) {
                    scrollGeometry_[key] = g;
                    auto action = n.attrs.onScrollGeometry;
                    calls.push_back([action, old, g] { action(old, g); });
                }
            }
        }
        for (auto& [key, action] : n.attrs.preferenceActions) {
            std::optional<double> best;
            walk(n, [&](Node& d) {
                for (auto& [k, v] : d.attrs.preferences)
                    if (k == key) best = best ? std::max(*best, v) : v;
            });
            std::string pk = n.identity + "@" + key;
            double value = best.value_or(std::nan(""));
            auto it = preferences_.find(pk);
            bool same = it != preferences_.end() &&
                        (it->second == value || (std::isnan(it->second) && std::isnan(value)));
            if (!same) {
                preferences_[pk] = value;
                auto fn = action;
                calls.push_back([fn, value] { fn(value); });
            }
        }
    });
    Host* previous = animating_;
    animating_ = this;
    for (auto& c : calls) c();
    animating_ = previous;
}

std::unique_ptr<Bitmap> Host::snapshot(double scale) {
    render();
    Size s = ideal_ && root_ ? root_->frame.size() : size_;
    auto bm = std::make_unique<Bitmap>(int(std::ceil(s.width * scale)), int(std::ceil(s.height * scale)));
    auto ctx = bm->context(scale, baseEnv_.appearance);
    if (root_) root_->draw(*ctx);
    for (auto& d : departing_) d.node->draw(*ctx);
    return bm;
}

bool Host::writePng(const std::string& path, double scale) { return snapshot(scale)->writePng(path); }

// ---- Inspection ----

static bool matches(const Node& n, const Query& q) {
    switch (q.by) {
        case Query::Kind::text:
            if (auto* t = dynamic_cast<const TextNode*>(&n)) return t->text() == q.value;
            return false;
        case Query::Kind::textContaining:
            if (auto* t = dynamic_cast<const TextNode*>(&n)) return t->text().find(q.value) != std::string::npos;
            return false;
        case Query::Kind::label:
            if (n.attrs.accessibilityLabel == q.value) return true;
            if (auto* i = dynamic_cast<const ImageNode*>(&n)) return i->image.accessibilityDescription() == q.value;
            return false;
        case Query::Kind::role: return roleOf(n) == q.value;
        case Query::Kind::id: {
            if (n.attrs.accessibilityIdentifier == q.value) return true;
            const std::string suffix = "/#" + q.value;
            return n.identity.size() >= suffix.size() &&
                   n.identity.compare(n.identity.size() - suffix.size(), std::string::npos, suffix) == 0;
        }
        case Query::Kind::kind: return n.kind == q.value;
    }
    return false;
}

static void collect(Node& n, const Query& q, std::vector<Node*>& out, bool firstOnly) {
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
    if (!e) throw std::runtime_error("no element matches \"" + q.value + "\"\n" + dump());
    return *e;
}

Element Host::rootElement() {
    render();
    return Element(this, root_, root_.get());
}

static void dumpNode(const Node& n, int depth, std::string& out) {
    out.append(size_t(depth) * 2, ' ');
    out += n.kind;
    std::string d = n.describe();
    if (!d.empty()) out += " " + d;
    out += " " + frameText(n.frame);
    const auto& a = n.attrs;
    if (a.accessibilityLabel) out += " label=\"" + *a.accessibilityLabel + "\"";
    if (a.accessibilityHidden && *a.accessibilityHidden) out += " a11yHidden";
    if (a.tooltip) out += " help=\"" + *a.tooltip + "\"";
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

// ---- Events ----

bool Host::tapAt(Point p) {
    render();
    Node* hit = findDeepest(*root_, p);
    if (!hit) return false;
    NodePtr keep = root_;
    for (Node* n = hit; n; n = n->parent)
        if (activateNode(n, *this)) {
            if (auto* c = dynamic_cast<ControlNode*>(n); c && c->setTextValue) focus(c);
            render();
            return true;
        }
    return false;
}

void Host::focus(Node* field) {
    focused_ = field ? std::optional<std::string>(field->identity) : std::nullopt;
    walk(*root_, [&](Node& n) {
        if (!n.attrs.focusBinding) return;
        bool mine = false;
        walk(n, [&](Node& d) { mine = mine || (field && &d == field); });
        if (n.attrs.focusBinding->get() != mine) n.attrs.focusBinding->set(mine);
    });
}

Node* Host::focusedNode() {
    if (!focused_ || !root_) return nullptr;
    Node* found = nullptr;
    walk(*root_, [&](Node& n) {
        if (!found && n.identity == *focused_ && dynamic_cast<ControlNode*>(&n)) found = &n;
    });
    return found;
}

void Host::typeText(const std::string& text) {
    render();
    NodePtr keep = root_;
    auto* f = dynamic_cast<ControlNode*>(focusedNode());
    if (!f || !f->setTextValue || f->disabled) return;
    f->setTextValue(f->textValue() + text);
    render();
}

void Host::pressReturn() {
    render();
    NodePtr keep = root_;
    if (Node* f = focusedNode()) {
        for (Node* n = f; n; n = n->parent)
            if (n->attrs.onSubmit) {
                n->attrs.onSubmit();
                render();
                return;
            }
    }
    pressKey("\r");
}

void Host::pressEscape() {
    render();
    NodePtr keep = root_;
    if (menu_) {
        dismissMenu();
        return;
    }
    if (Node* f = focusedNode()) {
        for (Node* n = f; n; n = n->parent)
            if (n->attrs.onExitCommand) {
                n->attrs.onExitCommand();
                render();
                return;
            }
    }
    Node* handler = nullptr;
    walk(*root_, [&](Node& n) {
        if (!handler && n.attrs.onExitCommand) handler = &n;
    });
    if (handler) {
        handler->attrs.onExitCommand();
        render();
        return;
    }
    pressKey("\x1b");
}

bool Host::pressKey(const std::string& key, KeyModifiers mods) {
    render();
    NodePtr keep = root_;
    Node* target = nullptr;
    walk(*root_, [&](Node& n) {
        if (target || !n.attrs.keyEquivalent || *n.attrs.keyEquivalent != key || !(n.attrs.keyModifiers == mods)) return;
        for (Node* d : wrapped(&n))
            if (auto* c = dynamic_cast<ControlNode*>(d); c && c->activate) {
                target = c;
                return;
            }
    });
    if (!target || target->disabled) return false;
    static_cast<ControlNode*>(target)->activate();
    render();
    return true;
}

void Host::moveMouse(std::optional<Point> p) {
    render();
    NodePtr keep = root_;
    std::set<std::string> inside;
    std::vector<Node*> chain;
    if (p)
        if (Node* hit = findDeepest(*root_, *p)) chain = chainOf(hit);
    std::vector<std::pair<std::function<void(bool)>, bool>> calls;
    pointer_.reset();
    for (Node* n : chain) {
        if (!pointer_ && n->attrs.pointer) pointer_ = n->attrs.pointer;
        if (!n->attrs.onHover) continue;
        inside.insert(n->identity);
        if (!hoveredIds_.count(n->identity)) calls.push_back({n->attrs.onHover, true});
    }
    walk(*root_, [&](Node& n) {
        if (n.attrs.onHover && hoveredIds_.count(n.identity) && !inside.count(n.identity))
            calls.push_back({n.attrs.onHover, false});
    });
    hoveredIds_ = inside;
    mouse_ = p;
    for (auto& [fn, in] : calls) fn(in);
    render();
}

// The deepest node at `p` (drawn or not) that `want` accepts.
template <class F>
static Node* deepestAt(Node& n, Point p, F want) {
    if (n.attrs.hidden || (n.attrs.hitTesting && !*n.attrs.hitTesting)) return nullptr;
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
        if (Node* hit = deepestAt(**it, p, want)) return hit;
    return n.frame.contains(p) && want(n) ? &n : nullptr;
}

bool Host::rightClickAt(Point p) {
    render();
    NodePtr keep = root_;
    Node* hit = findDeepest(*root_, p);
    for (Node* n = hit; n; n = n->parent)
        if (n->attrs.contextMenu) {
            showMenu(*n->attrs.contextMenu, n->frame);
            return true;
        }
    return false;
}

bool Host::scrollAt(Point p, double dy, double dx) {
    render();
    NodePtr keep = root_;
    auto* sc = static_cast<ScrollNode*>(deepestAt(*root_, p, [](Node& n) { return dynamic_cast<ScrollNode*>(&n) != nullptr; }));
    if (!sc || !sc->scrollBy({dx, dy})) return false;
    invalidate();
    render();
    return true;
}

void Host::dragFiles(const std::vector<std::string>&, std::optional<Point> at) {
    render();
    NodePtr keep = root_;
    Node* target = at ? deepestAt(*root_, *at, [](Node& n) { return bool(n.attrs.onDrop); }) : nullptr;
    std::vector<Binding<bool>> on, off;
    walk(*root_, [&](Node& n) {
        if (!n.attrs.dropTargeted || !n.attrs.dropTargeted->get) return;
        bool want = &n == target;
        if (n.attrs.dropTargeted->get() != want) (want ? on : off).push_back(*n.attrs.dropTargeted);
    });
    for (auto& b : off) b.set(false);
    for (auto& b : on) b.set(true);
    render();
}

bool Host::dropFiles(const std::vector<std::string>& paths, Point at) {
    render();
    NodePtr keep = root_;
    Node* target = deepestAt(*root_, at, [](Node& n) { return bool(n.attrs.onDrop); });
    bool taken = false;
    if (target && !target->disabled) {
        auto action = target->attrs.onDrop;
        runHandler([&] { taken = action(paths, at); });
    }
    dragFiles(paths, std::nullopt);
    return taken;
}

void Host::showMenu(std::vector<MenuItem> items, Rect anchor) {
    for (auto& i : items)
        if (i.validate) i.enabled = i.enabled && i.validate();
    menu_ = OpenMenu{std::move(items)};
    menuAnchor_ = anchor;
    if (onMenuChange) onMenuChange();
}

bool Host::chooseMenuItem(const std::string& title) {
    if (!menu_) return false;
    OpenMenu m = *menu_;
    dismissMenu();
    bool ok = m.choose(title);
    render();
    return ok;
}

void Host::dismissMenu() {
    menu_.reset();
    menuAnchor_.reset();
    if (onMenuChange) onMenuChange();
}

const std::vector<Host::Presented>& Host::presentations() {
    render();
    return presented_;
}

void Host::dismissPresentation(const std::string& key) {
    for (auto& p : presented_)
        if (p.key == key && p.isPresented.set) p.isPresented.set(false);
    render();
}

// ---- Element ----

std::string Element::role() const { return roleOf(*node_); }
Rect Element::frame() const { return node_->frame; }

std::vector<std::string> Element::texts() const {
    std::vector<std::string> out;
    walk(*node_, [&](Node& n) {
        if (auto* t = dynamic_cast<TextNode*>(&n)) out.push_back(t->text());
    });
    return out;
}

std::string Element::text() const {
    std::string s;
    for (auto& t : texts()) s += (s.empty() ? "" : " ") + t;
    return s;
}

std::string Element::shownText() const {
    std::string s;
    walk(*node_, [&](Node& n) {
        if (auto* t = dynamic_cast<TextNode*>(&n)) s += (s.empty() ? "" : " ") + t->shownText();
    });
    return s;
}

int Element::lineCount() const {
    int lines = 0;
    walk(*node_, [&](Node& n) {
        if (auto* t = dynamic_cast<TextNode*>(&n)) lines = std::max(lines, t->metrics.lines);
    });
    return lines;
}

bool Element::isUnderlined() const {
    bool u = false;
    walk(*node_, [&](Node& n) {
        if (auto* t = dynamic_cast<TextNode*>(&n)) u = u || t->style.underline;
    });
    return u;
}

std::optional<Font> Element::font() const {
    std::optional<Font> f;
    walk(*node_, [&](Node& n) {
        if (f) return;
        if (auto* t = dynamic_cast<TextNode*>(&n)) f = t->style.font;
        else if (auto* i = dynamic_cast<ImageNode*>(&n)) f = i->font;
    });
    return f;
}

std::optional<Color> Element::foreground() const {
    std::optional<Color> c;
    walk(*node_, [&](Node& n) {
        if (c) return;
        if (auto* t = dynamic_cast<TextNode*>(&n)) c = t->runs.size() == 1 && t->runs[0].color ? *t->runs[0].color : t->color;
        else if (auto* i = dynamic_cast<ImageNode*>(&n)) c = i->color;
    });
    return c;
}

std::optional<Color> Element::fill() const {
    if (auto* s = dynamic_cast<ShapeNode*>(node_)) return s->fillColor();
    for (Node* n : wrapped(node_))
        if (auto* s = dynamic_cast<ShapeNode*>(n)) return s->fillColor();
    return background();
}

std::optional<Color> Element::background() const {
    // The nearest background drawn behind this element (through the nodes that wrap it).
    std::vector<Node*> candidates = wrapped(node_);
    Node* up = node_;
    while (up->parent && isWrapper(*up->parent) && up->parent->children.front().get() == up) {
        up = up->parent;
        candidates.push_back(up);
    }
    for (Node* n : candidates) {
        auto* d = dynamic_cast<DecorationNode*>(n);
        if (!d || d->isOverlay || d->children.size() < 2) continue;
        std::optional<Color> c;
        walk(*d->children[1], [&](Node& x) {
            if (!c)
                if (auto* s = dynamic_cast<ShapeNode*>(&x); s && !s->fillColor().isClear()) c = s->fillColor();
        });
        if (c) return c;
        return Color::clear();
    }
    return std::nullopt;
}

std::optional<Color> Element::strokeColor() const {
    std::optional<Color> c;
    walk(*node_, [&](Node& n) {
        if (!c)
            if (auto* s = dynamic_cast<ShapeNode*>(&n))
                if (auto p = s->strokePaint()) c = p->fill.color;
    });
    return c;
}

std::optional<double> Element::strokeWidth() const {
    std::optional<double> w;
    walk(*node_, [&](Node& n) {
        if (!w)
            if (auto* s = dynamic_cast<ShapeNode*>(&n))
                if (auto p = s->strokePaint()) w = p->style.width;
    });
    return w;
}

std::optional<Shape> Element::shape() const {
    std::optional<Shape> s;
    walk(*node_, [&](Node& n) {
        if (!s)
            if (auto* sh = dynamic_cast<ShapeNode*>(&n)) s = sh->shape;
    });
    return s;
}

std::optional<Shape> Element::clipShape() const {
    for (Node* n : chainOf(node_))
        if (n->attrs.clip) return n->attrs.clip;
    return std::nullopt;
}

// The element's ancestors and the modifiers it wraps directly: what changes how it is drawn.
static std::vector<Node*> effectChain(Node* node) {
    auto out = chainOf(node);
    auto down = wrapped(node);
    out.insert(out.end(), down.begin() + 1, down.end());
    return out;
}

double Element::opacity() const {
    double o = 1;
    for (Node* n : effectChain(node_))
        if (n->attrs.opacity) o *= *n->attrs.opacity;
    return o;
}

std::optional<std::string> Element::tooltip() const {
    for (Node* n : handlerOrder(node_))
        if (n->attrs.tooltip) return n->attrs.tooltip;
    return std::nullopt;
}

bool Element::isHitTestable() const { return hitTestable(node_); }

bool Element::isEnabled() const {
    for (Node* n : wrapped(node_))
        if (n->disabled) return false;
    return !node_->disabled;
}

bool Element::isHidden() const {
    for (Node* n : chainOf(node_))
        if (n->attrs.hidden) return true;
    return false;
}

bool Element::isAccessibilityHidden() const {
    for (Node* n : chainOf(node_))
        if (n->attrs.accessibilityHidden && *n->attrs.accessibilityHidden) return true;
    return false;
}

std::string Element::accessibilityLabel() const {
    for (Node* n : wrapped(node_))
        if (n->attrs.accessibilityLabel) return *n->attrs.accessibilityLabel;
    for (Node* n = node_->parent; n && isWrapper(*n); n = n->parent)
        if (n->attrs.accessibilityLabel) return *n->attrs.accessibilityLabel;
    if (auto* i = dynamic_cast<ImageNode*>(node_))
        return i->image.valid() ? i->image.accessibilityDescription() : i->symbol;
    return text();
}

bool Element::hasTrait(Trait t) const {
    auto has = [t](Node* n) { return std::find(n->attrs.traits.begin(), n->attrs.traits.end(), t) != n->attrs.traits.end(); };
    for (Node* n : handlerOrder(node_)) {
        if (has(n)) return true;
        if (n != node_ && dynamic_cast<ControlNode*>(n)) {
            // Traits added to the control itself sit on the modifiers right around it.
            for (Node* p = n->parent; p && dynamic_cast<EffectNode*>(p); p = p->parent)
                if (has(p)) return true;
            break;
        }
    }
    return false;
}

std::optional<PointerStyle> Element::pointerStyle() const {
    for (Node* n : handlerOrder(node_))
        if (n->attrs.pointer) return n->attrs.pointer;
    return std::nullopt;
}

std::optional<Animation> Element::animation() const {
    for (Node* n : handlerOrder(node_))
        if (n->attrs.animation) return n->attrs.animation;
    return std::nullopt;
}

std::optional<bool> Element::isOn() const {
    for (Node* n : handlerOrder(node_))
        if (auto* c = dynamic_cast<ControlNode*>(n); c && c->isOn) return c->isOn;
    return std::nullopt;
}

std::string Element::value() const {
    for (Node* n : handlerOrder(node_))
        if (auto* c = dynamic_cast<ControlNode*>(n); c && c->textValue) return c->textValue();
    return {};
}

static ControlNode* numericControl(Node* node) {
    for (Node* n : handlerOrder(node))
        if (auto* c = dynamic_cast<ControlNode*>(n); c && c->number) return c;
    ControlNode* found = nullptr;
    walk(*node, [&](Node& n) {
        if (!found)
            if (auto* c = dynamic_cast<ControlNode*>(&n); c && c->number) found = c;
    });
    return found;
}

std::optional<double> Element::number() const {
    auto* c = numericControl(node_);
    return c ? c->number : std::nullopt;
}

std::optional<std::pair<double, double>> Element::range() const {
    auto* c = numericControl(node_);
    if (!c) return std::nullopt;
    return std::pair{c->minimum, c->maximum};
}

bool Element::setNumber(double v) const {
    auto* c = numericControl(node_);
    if (!c || !c->setNumber || c->disabled) return false;
    NodePtr keep = root_;
    host_->runHandler([c, v] { c->setNumber(v); });
    host_->render();
    return true;
}

std::string Element::symbolName() const {
    std::string s;
    walk(*node_, [&](Node& n) {
        if (s.empty())
            if (auto* i = dynamic_cast<ImageNode*>(&n)) s = i->symbol;
    });
    return s;
}

double Element::scaleX() const {
    double s = 1;
    for (Node* n : effectChain(node_)) s *= n->attrs.scaleX;
    return s;
}
double Element::scaleY() const {
    double s = 1;
    for (Node* n : effectChain(node_)) s *= n->attrs.scaleY;
    return s;
}
double Element::rotation() const {
    double r = 0;
    for (Node* n : effectChain(node_)) r += n->attrs.rotationDegrees;
    return r;
}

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
        dumpNode(*node_, 0, d);
        throw std::runtime_error("no element matches \"" + q.value + "\" in\n" + d);
    }
    return *e;
}

std::optional<Element> Element::parent() const {
    if (!node_->parent) return std::nullopt;
    return Element(host_, root_, node_->parent);
}

std::vector<Element> Element::children() const {
    std::vector<Element> out;
    for (auto& c : node_->children) out.emplace_back(host_, root_, c.get());
    return out;
}

bool Element::tap() const {
    if (!hitTestable(node_)) return false;
    for (Node* n : handlerOrder(node_)) {
        if (activateNode(n, *host_)) {
            if (auto* c = dynamic_cast<ControlNode*>(n); c && c->setTextValue) host_->focus(c);
            host_->render();
            return true;
        }
        if (dynamic_cast<ControlNode*>(n) && n->disabled) return false;
    }
    return false;
}

bool Element::hover(bool inside) const {
    bool handled = false;
    std::vector<std::function<void(bool)>> calls;
    for (Node* n : handlerOrder(node_)) {
        if (n->attrs.onHover) {
            calls.push_back(n->attrs.onHover);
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
    for (Node* n : handlerOrder(node_))
        if (auto* c = dynamic_cast<ControlNode*>(n); c && c->setTextValue) {
            field = c;
            break;
        }
    if (!field)
        walk(*node_, [&](Node& n) {
            if (!field)
                if (auto* c = dynamic_cast<ControlNode*>(&n); c && c->setTextValue) field = c;
        });
    if (!field || field->disabled) return false;
    host_->focus(field);
    field->setTextValue(field->textValue() + text);
    host_->render();
    return true;
}

bool Element::rightClick() const {
    for (Node* n : handlerOrder(node_))
        if (n->attrs.contextMenu) {
            host_->showMenu(*n->attrs.contextMenu, node_->frame);
            return true;
        }
    return false;
}

bool Element::scroll(double dy, double dx) const {
    ScrollNode* sc = nullptr;
    walk(*node_, [&](Node& n) {
        if (!sc) sc = dynamic_cast<ScrollNode*>(&n);
    });
    if (!sc)
        for (Node* p = node_->parent; p && !sc; p = p->parent) sc = dynamic_cast<ScrollNode*>(p);
    if (!sc || !sc->scrollBy({dx, dy})) return false;
    host_->invalidate();
    host_->render();
    return true;
}

bool Element::drag(Size t) const {
    for (Node* n : handlerOrder(node_)) {
        if (!n->attrs.onDragChanged && !n->attrs.onDragEnded) continue;
        Point start{node_->frame.midX(), node_->frame.midY()};
        DragValue v{start, {start.x + t.width, start.y + t.height}, t};
        if (n->attrs.onDragChanged) {
            DragValue half{start, {start.x + t.width / 2, start.y + t.height / 2}, {t.width / 2, t.height / 2}};
            n->attrs.onDragChanged(half);
            n->attrs.onDragChanged(v);
        }
        if (n->attrs.onDragEnded) n->attrs.onDragEnded(v);
        host_->render();
        return true;
    }
    return false;
}

bool Element::press(bool down) const {
    for (Node* n : handlerOrder(node_))
        if (auto* c = dynamic_cast<ControlNode*>(n); c && c->kind == "button") {
            host_->setPressed(down ? std::optional<std::string>(c->identity) : std::nullopt);
            return true;
        }
    return false;
}

void Host::setPressed(std::optional<std::string> path) {
    pressed_ = std::move(path);
    invalidate();
    render();
}

// ---- Menus ----

static const MenuItem* findItem(const std::vector<MenuItem>& items, const std::string& title) {
    for (auto& i : items) {
        if (i.kind == MenuItem::Kind::item && i.title == title && i.submenu.empty()) return &i;
        if (auto* s = findItem(i.submenu, title)) return s;
    }
    return nullptr;
}

const MenuItem* OpenMenu::find(const std::string& title) const { return findItem(items, title); }

bool OpenMenu::choose(const std::string& title) const {
    const MenuItem* i = find(title);
    if (!i || !i->isEnabled() || !i->action) return false;
    i->action();
    return true;
}

std::vector<std::string> OpenMenu::titles() const {
    std::vector<std::string> out;
    for (auto& i : items) {
        if (i.kind == MenuItem::Kind::separator) out.push_back("---");
        else if (i.kind == MenuItem::Kind::sectionHeader) out.push_back("# " + i.title);
        else out.push_back(i.title);
    }
    return out;
}

}  // namespace ondrel::platform::ui
