/*
 * Collects which observable values a thread reads and turns them into one subscription. Scopes
 * form a per-thread stack through outer_, so they must end in reverse order, and a read reaches
 * the innermost one. Values are held weakly; those destroyed before onAnyChange are skipped.
 */
#include "platform/runtime/published.h"

#include <algorithm>

namespace ondrel::platform::runtime {

namespace {
thread_local ObservationScope* tScope = nullptr;
}

void detail::Observable::noteRead() const { ObservationScope::noteRead(identity_); }

ObservationScope::ObservationScope() : outer_(tScope) { tScope = this; }

ObservationScope::~ObservationScope() { tScope = outer_; }

void ObservationScope::noteRead(const std::shared_ptr<detail::Observable*>& identity) {
    if (!tScope) return;
    auto& reads = tScope->reads_;
    const bool seen = std::any_of(reads.begin(), reads.end(), [&](const auto& weak) {
        return !weak.owner_before(identity) && !identity.owner_before(weak);
    });
    if (!seen) reads.push_back(identity);
}

Subscription ObservationScope::onAnyChange(std::function<void()> fn) const {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    std::vector<Subscription> parts;
    for (const auto& weak : reads_) {
        if (auto identity = weak.lock()) parts.push_back((*identity)->onAnyChange([shared] { (*shared)(); }));
    }
    // std::function needs a copyable callable and Subscription only moves, so the handles are
    // shared.
    auto bag = std::make_shared<std::vector<Subscription>>(std::move(parts));
    return Subscription([bag] { bag->clear(); });
}

}  // namespace ondrel::platform::runtime
