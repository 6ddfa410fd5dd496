#include "platform/ui/host.h"

#include <cmath>

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

void Host::requestScroll(const std::string& id) {
    pendingScrolls_.push_back(id);
    invalidator_->invalidateLayout();
}

// Programmatic scrolling: bring the target's top to the top of its scroll view.
void Host::applyPendingScrolls() {
    auto findTarget = [&](const std::string& id) {
        Node* target = nullptr;
        tree::walk(*root_, [&](Node& n) {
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
            tree::walk(*root_, [&](Node& n) {
                if (auto* l = nodeAs<LazyStackNode>(&n); l && !at)
                    if ((at = l->offsetOf(id))) lazy = l;
            });
            if (!lazy) continue;
            for (Node* p = lazy->parent; p; p = p->parent)
                if (auto* sc = nodeAs<ScrollNode>(p)) {
                    sc->offset->y = lazy->frame.y - sc->children.front()->frame.y + *at;
                    sc->place(sc->frame);
                    break;
                }
            target = findTarget(id);
            if (!target) continue;
        }
        for (Node* p = target->parent; p; p = p->parent) {
            if (auto* sc = nodeAs<ScrollNode>(p)) {
                // The target's place in the content, whatever the content is scrolled to now.
                sc->offset->y = target->frame.y - sc->children.front()->frame.y;
                sc->place(sc->frame);
                break;
            }
        }
    }
    pendingScrolls_.clear();
}

// Frame and scroll-geometry watchers, then preference readers, each told of a change since the last layout.
void Host::dispatchGeometry() {
    std::vector<std::function<void()>> calls;
    for (Node* np : index_.geometry) {
        Node& n = *np;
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
            if (ScrollNode* sc = tree::scrollViewNear(n)) {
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
    }
    collectPreferenceChanges(calls);
    Host* previous = animating_;
    animating_ = this;
    for (auto& c : calls) c();
    animating_ = previous;
}

}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {

void Host::setScrollPhase(ScrollNode& scroll, ScrollPhase phase) {
    ScrollPhase& now = scrollPhases_[scroll.identity];
    if (now == phase) return;
    ScrollPhase old = std::exchange(now, phase);
    std::vector<std::function<void(ScrollPhase, ScrollPhase)>> calls;
    for (Node* n : index_.scrollPhaseReaders)
        if (tree::scrollViewNear(*n) == &scroll) calls.push_back(n->attrs.onScrollPhase);
    for (auto& c : calls) runHandler([&] { c(old, phase); });
}

}  // namespace ondrel::platform::ui
