/*
 * Finds the maximum each preference reader should hear from its subtree and queues a call when
 * that differs from the value last recorded; dispatchGeometry runs the queued calls.
 */
#include "platform/ui/host.h"

#include <cmath>

#include "platform/ui/host_tree.h"

namespace ondrel::platform::ui {

// Readers of a preference hear the largest value the views inside them report (NaN when none does).
void Host::collectPreferenceChanges(std::vector<std::function<void()>>& calls) {
    for (Node* np : index_.preferenceReaders) {
        Node& n = *np;
        for (auto& [key, action] : n.attrs->preferenceActions) {
            std::optional<double> best;
            tree::walk(n, [&, &key = key](Node& d) {
                for (auto& [k, v] : d.attrs->preferences)
                    if (k == key) best = best ? std::max(*best, v) : v;
            });
            std::string pk = n.identity + "@" + key;
            double value = best.value_or(std::nan(""));
            auto it = preferences_.find(pk);
            // NaN never equals itself, so without the second test a reader with nothing reported
            // would be called on every pass. A key seen for the first time counts as changed, even
            // with NaN.
            bool same = it != preferences_.end() &&
                        (it->second == value || (std::isnan(it->second) && std::isnan(value)));
            if (!same) {
                preferences_[pk] = value;
                auto fn = action;
                calls.push_back([fn, value] { fn(value); });
            }
        }
    }
}

}  // namespace ondrel::platform::ui
