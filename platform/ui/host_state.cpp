/*
 * Carries what must outlast a single build: state slots by key, the index of nodes that other
 * parts of the host look up, and the appear and disappear handlers. The index is either filled by
 * a full walk in indexTree or patched in updateIndex from the subtrees that came and went. Both
 * ways have to give the same walk order, which indexMatchesTree can check. Handlers gathered
 * during a build wait for runAppearances.
 */
#include "platform/ui/host.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

// Returns the stored pointer by reference, so the caller can fill an empty slot in place. Asking
// for a slot also stamps it with the current generation.
std::shared_ptr<void>& Host::slot(const std::string& key, std::type_index type) {
    Slot& s = slots_[key];
    s.generation = generation_;
    // A key now used for another type starts empty, as the old untyped pointer would otherwise be
    // read as the wrong type.
    if (s.type != type) {
        s.value.reset();
        s.type = type;
    }
    return s.value;
}

void Host::registerAppear(const std::string& key, std::function<void()> appear, std::function<void()> disappear) {
    appearing_.push_back({key, {std::move(appear), std::move(disappear)}});
}

// Runs once, in the next runAppearances, after the appear handlers.
void Host::afterBuild(std::function<void()> fn) { afterBuild_.push_back(std::move(fn)); }

// State of a lazy stack's row that scrolled out of view: kept while the stack still has that row, so
// the row comes back as it was.
bool Host::isLazyRowState(const std::string& key) const {
    for (LazyStackNode* l : index_.lazyStacks) {
        const std::string& base = l->identity;
        // The slash must follow the stack's identity directly: a stack "a/list" covers
        // "a/list/#7/x" but not "a/list2/#7". For the first key the segment taken below is "#7".
        if (key.size() <= base.size() + 1 || key.compare(0, base.size(), base) != 0 || key[base.size()] != '/') continue;
        size_t end = key.find_first_of("/|~%@", base.size() + 1);
        std::string_view segment(key);
        segment = segment.substr(base.size() + 1, end == std::string::npos ? std::string::npos : end - base.size() - 1);
        if (l->hasRow(segment)) return true;
    }
    return false;
}

namespace {
// Whether `a` comes before `b` in a walk over their tree (a parent before what it holds, children in order).
bool walksBefore(const Node* a, const Node* b) {
    // Both paths are compared from the root down; the first nodes that differ are siblings, and
    // their place among the parent's children decides.
    std::vector<const Node*> ca, cb;
    for (const Node* n = a; n; n = n->parent) ca.push_back(n);
    for (const Node* n = b; n; n = n->parent) cb.push_back(n);
    auto ia = ca.rbegin(), ib = cb.rbegin();
    while (ia != ca.rend() && ib != cb.rend() && *ia == *ib) ++ia, ++ib;
    // For a node compared with itself both paths end and the answer is false, as the strict order
    // upper_bound needs.
    if (ia == ca.rend() || ib == cb.rend()) return ia == ca.rend() && ib != cb.rend();  // a holds b
    if (!(*ia)->parent) return false;
    for (const auto& c : (*ia)->parent->children) {
        if (c.get() == *ia) return true;
        if (c.get() == *ib) return false;
    }
    return false;
}

template <class T>
void addTo(std::vector<T*>& list, T* n, bool inOrder) {
    // A full walk meets nodes in walk order already, so appending is enough. Only a node added
    // later has to search for its place.
    if (!inOrder) list.push_back(n);
    else list.insert(std::upper_bound(list.begin(), list.end(), n, walksBefore), n);
}

template <class T>
void addTo(std::unordered_map<std::string, T*>& map, std::vector<typename std::unordered_map<std::string, T*>::node_type>& spare,
           const std::string& key, T* n, bool inOrder) {
    typename std::unordered_map<std::string, T*>::iterator it;
    bool fresh;
    // An insert leaves an existing entry alone, so during a full walk the first node with a key
    // keeps it without a comparison.
    if (spare.empty()) {
        std::tie(it, fresh) = map.emplace(key, n);
    } else {
        // An entry of the last build takes the key in the room its string has.
        auto entry = std::move(spare.back());
        spare.pop_back();
        entry.key() = key;
        entry.mapped() = n;
        auto done = map.insert(std::move(entry));
        it = done.position;
        fresh = done.inserted;
        // The key was taken, so the unused entry goes back to the spares.
        if (!fresh) spare.push_back(std::move(done.node));
    }
    // The first in walk order keeps a key that several nodes share.
    if (!fresh && inOrder && walksBefore(n, it->second)) it->second = n;
}

template <class T>
void keepEntries(std::unordered_map<std::string, T*>& map, std::vector<typename std::unordered_map<std::string, T*>::node_type>& spare) {
    // Entries are moved out without being freed. Their node pointers are stale from here on, and
    // addTo overwrites key and pointer before an entry is used again.
    spare.reserve(spare.size() + map.size());
    while (!map.empty()) spare.push_back(map.extract(map.begin()));
}

template <class T>
void removeFrom(std::vector<T*>& list, Node* n) {
    // Erasing keeps the order of the others, on which the search in addTo relies.
    if (auto it = std::find(list.begin(), list.end(), n); it != list.end()) list.erase(it);
}

template <class T>
void removeFrom(std::unordered_map<std::string, T*>& map, const std::string& key, Node* n) {
    // With a shared key the entry may belong to another node, which must keep it.
    if (auto it = map.find(key); it != map.end() && it->second == n) map.erase(it);
}

// Shared by add and remove, so both agree on which nodes are in byKey.
bool handlesPress(const Attributes& a) { return a.onDragChanged || a.onDragEnded || a.onPressing; }
}  // namespace

// Each test here has its counterpart in remove. A node must be removed with the attributes and
// identity it was added with, or a pointer to it stays behind.
void Host::Index::add(Node& n, bool inOrder) {
    const Attributes& a = n.attrs;
    if (a.focusBinding) addTo(focusBindings, &n, inOrder);
    if (a.presentation) addTo(presentations, &n, inOrder);
    if (!a.frameWatches.empty() || a.onScrollGeometry) addTo(geometry, &n, inOrder);
    if (!a.preferenceActions.empty()) addTo(preferenceReaders, &n, inOrder);
    if (a.onHover) addTo(hovers, &n, inOrder);
    if (a.onExitCommand) addTo(exitCommands, &n, inOrder);
    if (a.keyEquivalent) addTo(keyEquivalents, &n, inOrder);
    if (a.dropTargeted) addTo(dropTargets, &n, inOrder);
    if (a.onScrollPhase) addTo(scrollPhaseReaders, &n, inOrder);
    if (a.animation) addTo(animations, &n, inOrder);
    if (handlesPress(a)) addTo(byKey, spare.byKey, tree::stableKey(n), &n, inOrder);
    if (auto* c = nodeAs<ControlNode>(&n)) addTo(controls, spare.controls, c->identity, c, inOrder);
    if (auto* sc = nodeAs<ScrollNode>(&n)) addTo(scrolls, spare.scrolls, sc->identity, sc, inOrder);
    if (auto* l = nodeAs<LazyStackNode>(&n)) addTo(lazyStacks, l, inOrder);
}

void Host::Index::remove(Node& n) {
    const Attributes& a = n.attrs;
    if (a.focusBinding) removeFrom(focusBindings, &n);
    if (a.presentation) removeFrom(presentations, &n);
    if (!a.frameWatches.empty() || a.onScrollGeometry) removeFrom(geometry, &n);
    if (!a.preferenceActions.empty()) removeFrom(preferenceReaders, &n);
    if (a.onHover) removeFrom(hovers, &n);
    if (a.onExitCommand) removeFrom(exitCommands, &n);
    if (a.keyEquivalent) removeFrom(keyEquivalents, &n);
    if (a.dropTargeted) removeFrom(dropTargets, &n);
    if (a.onScrollPhase) removeFrom(scrollPhaseReaders, &n);
    if (a.animation) removeFrom(animations, &n);
    if (handlesPress(a)) removeFrom(byKey, tree::stableKey(n), &n);
    if (n.type == NodeType::control) removeFrom(controls, n.identity, &n);
    if (n.type == NodeType::scroll) removeFrom(scrolls, n.identity, &n);
    if (n.type == NodeType::lazyStack) removeFrom(lazyStacks, &n);
}

void Host::IndexWalk::enter(Node& n) {
    n.indexed = true;
    host.index_.add(n, false);
    auto& steps = host.animationSteps_;
    // The steps form brackets in walk order: a keyed node inside an animated one gives enter, key,
    // leave.
    if (n.attrs->animation) steps.push_back({&n, AnimationStep::Kind::enter});
    if (!n.animKey.empty()) steps.push_back({&n, AnimationStep::Kind::key});
}

void Host::IndexWalk::leave(Node& n) {
    if (!n.attrs->animation) return;
    // An animation around no animation key changes nothing.
    auto& steps = host.animationSteps_;
    // Its own enter still being last means nothing keyed came between, so the pair is dropped. The
    // list cannot be empty here, because enter put a step in for this node.
    if (steps.back().node == &n && steps.back().kind == AnimationStep::Kind::enter) steps.pop_back();
    else steps.push_back({&n, AnimationStep::Kind::leave});
}

void Host::Index::clear() {
    // A cleared vector keeps its storage, while a cleared map would free its entries; that is why
    // the maps go through keepEntries.
    for (auto* list : {&focusBindings, &presentations, &geometry, &preferenceReaders, &hovers, &exitCommands, &keyEquivalents,
                       &dropTargets, &scrollPhaseReaders, &animations})
        list->clear();
    keepEntries(scrolls, spare.scrolls);
    lazyStacks.clear();
    keepEntries(byKey, spare.byKey);
    keepEntries(controls, spare.controls);
}

void Host::beginIndex() {
    index_.clear();
    // Pending changes are dropped because the full walk that follows sees the tree with them
    // already in it.
    treeChanges_.clear();
    animationSteps_.clear();
}

void Host::indexTree() {
    auto started = std::chrono::steady_clock::now();
    beginIndex();
    IndexWalk walk(*this);
    if (root_) walk.walk(*root_);
    indexFinished();
    indexSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The subtrees of this pass in the order they went in or out; each walk sees the tree as it stands now,
// and a node's flag tells whether the index holds it, so a subtree in and out again is undone.
void Host::updateIndex() {
    auto started = std::chrono::steady_clock::now();
    treeChanged_ = !treeChanges_.empty();
    // The nodes go into lists that are already filled, so add is told to find their place in walk
    // order.
    for (const auto& [node, added] : std::exchange(treeChanges_, {}))
        tree::walk(*node, [&, added = added](Node& n) {  // clang 14 cannot capture a structured binding
            if (n.indexed == added) return;
            n.indexed = added;
            if (added) index_.add(n, true);
            else index_.remove(n);
        });
    indexSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

bool Host::indexMatchesTree() {
    render();
    // Built beside the real index and without touching the nodes' flags, so the check does not
    // disturb later updates.
    Index walked;
    if (root_) tree::walk(*root_, [&](Node& n) { walked.add(n, false); });
    return walked == index_;
}

// Appear and disappear, by identity (disappearing only where views were built again); then the change
// handlers of this build.
void Host::runAppearances() {
    // Handlers are gathered first and run at the end, once the lists they came from are cleared,
    // so what they register waits for the next run.
    std::vector<std::function<void()>> toRun;
    std::set<std::string> present;
    for (auto& [key, fns] : appearing_) {
        present.insert(key);
        // Appear runs only for a key not yet present, and once if the key was registered twice.
        // The disappear handler is replaced every time, so the latest one runs.
        if (!appeared_.count(key) && fns.first) toRun.push_back(fns.first);
        appeared_[key] = fns.second;
    }
    tree::forEachUnder(rebuilt_, appeared_, [&](auto it) {
        if (present.count(it->first)) return;
        // Inserting at the front puts every disappear before the appears, and the disappears
        // themselves in reverse of the order they are found.
        if (it->second) toRun.insert(toRun.begin(), it->second);
        appeared_.erase(it);
    });
    appearing_.clear();
    for (auto& fn : afterBuild_) toRun.push_back(fn);
    afterBuild_.clear();
    // The host is set as the animating one only while the handlers run; the previous value comes
    // back for a caller that is itself inside another host's handlers.
    Host* previous = animating_;
    animating_ = this;
    for (auto& fn : toRun) fn();
    animating_ = previous;
}

}  // namespace ondrel::platform::ui
