#include "platform/ui/host.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

void Host::requestScroll(const std::string& id, UnitPoint anchor, std::optional<Animation> animation) {
    pendingScrolls_.push_back({id, anchor, animation});
    invalidator_->invalidateLayout();
}

// Programmatic scrolling: bring the target to its anchor in its scroll view, at once or animated.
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
    auto pending = std::exchange(pendingScrolls_, {});
    for (const auto& [id, anchor, animation] : pending) {
        ScrollNode* moved = nullptr;
        double before = 0;
        Node* target = findTarget(id);
        if (!target) {
            // A row of a lazy stack that is not built: scroll to where it is expected, build it, then aim.
            LazyStackNode* lazy = nullptr;
            std::optional<double> at;
            tree::walk(*root_, [&, &id = id](Node& n) {
                if (auto* l = nodeAs<LazyStackNode>(&n); l && !at)
                    if ((at = l->offsetOf(id))) lazy = l;
            });
            if (!lazy) continue;
            for (Node* p = lazy->parent; p; p = p->parent)
                if (auto* sc = nodeAs<ScrollNode>(p)) {
                    moved = sc;
                    before = sc->offset->y;
                    // The rows measured there correct the guess: where it is expected is asked again.
                    for (int tries = 0; tries < 4 && at && !(target = findTarget(id)); ++tries) {
                        sc->offset->y = lazy->frame.y - sc->children.front()->frame.y + *at;
                        sc->place(sc->frame);
                        at = lazy->offsetOf(id);
                    }
                    break;
                }
            target = findTarget(id);
            if (!target) continue;
        }
        for (Node* p = target->parent; p; p = p->parent) {
            if (auto* sc = nodeAs<ScrollNode>(p)) {
                if (!moved) before = sc->offset->y;
                // The target's place in the content, whatever the content is scrolled to now.
                auto aim = [&, &anchor = anchor](const Node& t) {
                    double top = t.frame.y - sc->children.front()->frame.y;
                    return std::clamp(top - (sc->frame.height - t.frame.height) * anchor.y, 0.0, std::max(0.0, sc->maxOffset().y));
                };
                double y = aim(*target);
                if (animation && y != before) {
                    sc->offset->y = before;
                    scrollRuns_[sc->identity] = {sc->offset, before, y, now(), *animation, sc->anchorShift, sc->anchorShift ? *sc->anchorShift : 0, id, anchor};
                    setScrollPhase(*sc, ScrollPhase::animating);
                    keepFrameTicks();
                    sc->place(sc->frame);
                    break;
                }
                // Rows of a lazy stack measured there may move the target: aimed again until it stays.
                for (int again = 0; again < 4; ++again) {
                    sc->offset->y = y;
                    sc->place(sc->frame);
                    const Node* t = findTarget(id);
                    if (!t) break;
                    const double next = aim(*t);
                    if (std::abs(next - y) < 1e-9) break;
                    y = next;
                }
                break;
            }
        }
    }
}

void Host::stepScrolls() {
    Date t = now();
    for (auto it = scrollRuns_.begin(); it != scrollRuns_.end();) {
        auto& [identity, run] = *it;
        bool finished = false;
        double f = run.animation.progress(std::chrono::duration<double>(t - run.start).count(), &finished);
        // Rows measured on the way moved what it scrolls to.
        if (run.anchorShift) {
            const double moved = *run.anchorShift - std::exchange(run.shiftSeen, *run.anchorShift);
            run.from += moved;
            run.to += moved;
        }
        double y = finished ? run.to : run.from + (run.to - run.from) * f;
        // On its way it keeps to whole pixels of the drawing from where it started, so that what was drawn
        // moves along and only what comes into view is drawn; it ends where it aims.
        if (!finished && redrawScale_ > 0) y = run.from + std::round((y - run.from) * redrawScale_) / redrawScale_;
        run.offset->y = y;
        auto sc = index_.scrolls.find(identity);
        if (sc != index_.scrolls.end()) sc->second->markNeedsLayout();
        if (finished) {
            if (sc != index_.scrolls.end()) setScrollPhase(*sc->second, ScrollPhase::idle);
            pendingScrolls_.push_back({run.target, run.targetAnchor, std::nullopt});
            it = scrollRuns_.erase(it);
        } else {
            ++it;
        }
    }
    invalidator_->invalidateLayout();
    if (onAnimationFrame) onAnimationFrame();
}

// Frame and scroll-geometry watchers, then preference readers, each told of a change since the last layout.
void Host::dispatchGeometry() {
    std::vector<std::function<void()>> calls;
    for (Node* np : index_.geometry) {
        Node& n = *np;
        for (auto& w : n.attrs->frameWatches) {
            Rect f = n.frame;
            if (!w.space.empty()) {
                for (Node* p = n.parent; p; p = p->parent) {
                    if (p->attrs->coordinateSpace == w.space) {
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
        if (n.attrs->onScrollGeometry) {
            if (ScrollNode* sc = tree::scrollViewNear(n)) {
                ScrollGeometry g = sc->geometry();
                std::string key = n.identity;
                auto it = scrollGeometry_.find(key);
                ScrollGeometry old = it == scrollGeometry_.end() ? ScrollGeometry{} : it->second;
                if (it == scrollGeometry_.end() || !(old == g)) {
                    scrollGeometry_[key] = g;
                    auto action = n.attrs->onScrollGeometry;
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
        if (tree::scrollViewNear(*n) == &scroll) calls.push_back(n->attrs->onScrollPhase);
    for (auto& c : calls) runHandler([&] { c(old, phase); });
}

}  // namespace ondrel::platform::ui
