#include "platform/ui/host.h"

#include <chrono>

#include <set>

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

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

void Host::dropUnusedSlots() {
    // State of views no longer built is dropped (after layout: lazy rows are built while placing).
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->second.generation != generation_ && isRebuilt(it->first) && !isLazyRowState(it->first)) it = slots_.erase(it);
        else ++it;
    }
    for (auto it = units_.begin(); it != units_.end();) {
        if (it->second.generation != generation_ && isRebuilt(it->first)) it = units_.erase(it);
        else ++it;
    }
}

// State of a lazy stack's row that scrolled out of view: kept while the stack still has that row, so
// the row comes back as it was.
bool Host::isLazyRowState(const std::string& key) const {
    for (LazyStackNode* l : index_.lazyStacks) {
        const std::string& base = l->identity;
        if (key.size() <= base.size() + 1 || key.compare(0, base.size(), base) != 0 || key[base.size()] != '/') continue;
        size_t end = key.find_first_of("/|~%@", base.size() + 1);
        std::string segment = key.substr(base.size() + 1, end == std::string::npos ? std::string::npos : end - base.size() - 1);
        for (size_t i = 0; i < l->views.size(); ++i) {
            const auto& id = l->views[i].explicitId();
            if (id ? segment == "#" + *id : segment == std::to_string(i) + ":" + l->views[i].tag()) return true;
        }
    }
    return false;
}

void Host::indexTree() {
    auto started = std::chrono::steady_clock::now();
    index_ = {};
    if (!root_) return;
    tree::walk(*root_, [&](Node& n) {
        const Attributes& a = n.attrs;
        if (a.focusBinding) index_.focusBindings.push_back(&n);
        if (a.presentation) index_.presentations.push_back(&n);
        if (!a.frameWatches.empty() || a.onScrollGeometry) index_.geometry.push_back(&n);
        if (!a.preferenceActions.empty()) index_.preferenceReaders.push_back(&n);
        if (a.onHover) index_.hovers.push_back(&n);
        if (a.onExitCommand) index_.exitCommands.push_back(&n);
        if (a.keyEquivalent) index_.keyEquivalents.push_back(&n);
        if (a.dropTargeted) index_.dropTargets.push_back(&n);
        if (a.onScrollPhase) index_.scrollPhaseReaders.push_back(&n);
        if (a.onDragChanged || a.onDragEnded || a.onPressing) index_.byKey.emplace(tree::stableKey(n), &n);
        if (auto* c = nodeAs<ControlNode>(&n)) index_.controls.emplace(c->identity, c);
        if (auto* sc = nodeAs<ScrollNode>(&n)) index_.scrolls.emplace(sc->identity, sc);
        if (auto* l = nodeAs<LazyStackNode>(&n)) index_.lazyStacks.push_back(l);
    });
    indexSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Appear and disappear, by identity (disappearing only where views were built again); then the change
// handlers of this build.
void Host::runAppearances() {
    std::vector<std::function<void()>> toRun;
    std::set<std::string> present;
    for (auto& [key, fns] : appearing_) {
        present.insert(key);
        if (!appeared_.count(key) && fns.first) toRun.push_back(fns.first);
        appeared_[key] = fns.second;
    }
    for (auto it = appeared_.begin(); it != appeared_.end();) {
        if (present.count(it->first) || !isRebuilt(it->first)) {
            ++it;
            continue;
        }
        if (it->second) toRun.insert(toRun.begin(), it->second);
        it = appeared_.erase(it);
    }
    appearing_.clear();
    for (auto& fn : afterBuild_) toRun.push_back(fn);
    afterBuild_.clear();
    Host* previous = animating_;
    animating_ = this;
    for (auto& fn : toRun) fn();
    animating_ = previous;
}

}  // namespace ondrel::platform::ui
