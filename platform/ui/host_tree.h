#pragma once

// Walks over a laid-out tree shared by the host's event, focus and inspection code.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/node.h"

namespace ondrel::platform::ui {

class Host;

namespace tree {

template <class F>
void walk(Node& n, F&& f) {
    f(n);
    for (auto& c : n.children) walk(*c, f);
}

// Whether `key` lies at or below the place `prefix` (a path; keys continue with one of "/|~%@").
inline bool under(const std::string& key, const std::string& prefix) {
    if (prefix.empty()) return true;
    if (key.compare(0, prefix.size(), prefix) != 0) return false;
    if (key.size() == prefix.size()) return true;
    char c = key[prefix.size()];
    return c == '/' || c == '|' || c == '~' || c == '%' || c == '@';
}

// Runs `fn` on the entries of the sorted `map` whose keys lie at or below one of `places`, each once.
// Keys below a place share its path as their beginning, so each place is one range of the map: the
// entries met are those, not the whole map. `fn` may erase the entry it is given.
template <class M, class F>
void forEachUnder(const std::vector<std::string>& places, M& map, F fn) {
    std::vector<const std::string*> sorted;
    sorted.reserve(places.size());
    for (const std::string& p : places) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    // In order, the places a place's text begins with come before it: those kept are on the stack.
    std::vector<const std::string*> outer;
    for (const std::string* place : sorted) {
        while (!outer.empty() && place->compare(0, outer.back()->size(), *outer.back()) != 0) outer.pop_back();
        // A place inside another one (or given again) is met with it.
        if (std::any_of(outer.begin(), outer.end(), [&](const std::string* o) { return under(*place, *o); })) continue;
        outer.push_back(place);
        for (auto it = map.lower_bound(*place); it != map.end() && it->first.compare(0, place->size(), *place) == 0;) {
            auto next = std::next(it);
            if (under(it->first, *place)) fn(it);
            it = next;
        }
    }
}

// Pass-through wrappers: modifiers, padding, frames and decorations around one view.
bool isWrapper(const Node& n);
// The node and the nodes it wraps directly (first children through pass-through wrappers).
std::vector<Node*> wrapped(Node* n);
// The node and its ancestors.
std::vector<Node*> chainOf(Node* n);
// Self, what it wraps, then its ancestors: where handlers for an element are looked up.
std::vector<Node*> handlerOrder(Node* n);
std::string roleOf(const Node& n);
bool hitTestable(const Node* n);
// The front-most node at `p` that draws (or a control), as a click finds it.
Node* findDeepest(Node& n, Point p);

// The deepest node at `p` (drawn or not) that `want` accepts.
template <class F>
Node* deepestAt(Node& n, Point p, F want) {
    if (n.attrs->hidden || (n.attrs->hitTesting && !*n.attrs->hitTesting)) return nullptr;
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
        if (Node* hit = deepestAt(**it, p, want)) return hit;
    return n.frame.contains(p) && want(n) ? &n : nullptr;
}

// The first text field at or inside `n`.
ControlNode* textFieldIn(Node& n);
// The nearest scroll view inside `n`, else around it.
ScrollNode* scrollViewNear(Node& n);

// The slider, stepper, progress view or date picker the element is, wraps or holds.
ControlNode* numericControl(Node* node);

// A key that finds a node again in a tree built anew (its modifier's stable key, else its identity).
inline std::string stableKey(const Node& n) { return n.animKey.empty() ? "#" + n.identity : n.animKey; }

// A click on `n` (the n-th press of a multiple click): runs what it does; false when it does nothing.
bool activate(Node* n, Host& host, int clickCount = 1);

}  // namespace tree
}  // namespace ondrel::platform::ui
