/*
 * Keeps the list of presented popovers and sheets in step with the presentation nodes of the
 * index. Each update builds the list anew but carries over the child host of an entry whose key
 * was there before. Dismissing only writes false to the binding and renders; the entry goes when
 * an update reads the binding as off.
 */
#include "platform/ui/host.h"

#include <algorithm>

#include "platform/ui/node.h"

namespace ondrel::platform::ui {

// Popovers and sheets whose binding is on get a host of their own, kept while they stay presented.
void Host::updatePresentations() {
    std::vector<Presented> next;
    bool changed = false;
    for (Node* np : index_.presentations) {
        Node& n = *np;
        if (!n.attrs->presentation->isPresented.get) continue;
        auto& pres = *n.attrs->presentation;
        if (!pres.isPresented.get()) continue;
        std::string key = n.identity.empty() ? "presentation" : n.identity;
        auto it = std::find_if(presented_.begin(), presented_.end(), [&](auto& p) { return p.key == key; });
        Presented p;
        if (it != presented_.end()) {
            // The copied entry shares the same host, which gets the new content instead of being
            // replaced.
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
        p.arrowEdge = pres.arrowEdge;
        p.isPresented = pres.isPresented;
        next.push_back(p);
    }
    // A new key has already set the flag; this catches entries that only went away. A moved anchor
    // alone does not notify.
    if (next.size() != presented_.size()) changed = true;
    presented_ = std::move(next);
    if (changed && onPresentationsChange) onPresentationsChange();
}

const std::vector<Host::Presented>& Host::presentations() {
    render();
    return presented_;
}

void Host::dismissPopovers() {
    // Keys are copied first, because each dismissal renders and that can replace presented_.
    std::vector<std::string> keys;
    for (const auto& p : presented_)
        if (!p.sheet) keys.push_back(p.key);
    for (const auto& key : keys) dismissPresentation(key);
}

Rect Host::Presented::placement(Size size, double gap) const {
    const Rect& a = anchor;
    // The edge is the popover's own, so top places it past the anchor's maxY. With an anchor at x
    // 100 of width 40 and a popover 200 wide, midX is 120 and x becomes 20.
    switch (arrowEdge) {
        case Edge::top: return {a.midX() - size.width / 2, a.maxY() + gap, size.width, size.height};
        case Edge::bottom: return {a.midX() - size.width / 2, a.y - gap - size.height, size.width, size.height};
        case Edge::leading: return {a.maxX() + gap, a.midY() - size.height / 2, size.width, size.height};
        case Edge::trailing: return {a.x - gap - size.width, a.midY() - size.height / 2, size.width, size.height};
    }
    return {};
}

void Host::dismissPresentation(const std::string& key) {
    for (auto& p : presented_)
        if (p.key == key && p.isPresented.set) p.isPresented.set(false);
    render();
}

}  // namespace ondrel::platform::ui
