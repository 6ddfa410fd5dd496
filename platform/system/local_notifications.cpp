/*
 * Keeps one subscriber list per notification name, made by the first observe() for it, and has
 * post() deliver its object through that list.
 */
#include "platform/system/local_notifications.h"

#include <map>

namespace ondrel::platform::system::LocalNotifications {

namespace {

using List = runtime::detail::SubscriberList<std::any>;

std::map<std::string, List>& lists() {
    static std::map<std::string, List> l;
    return l;
}

}  // namespace

runtime::Subscription observe(const std::string& name, Observer observer) { return lists()[name].add(std::move(observer)); }

void post(const std::string& name, const std::any& object) {
    // Looked up with find, so posting an unobserved name adds no list.
    auto it = lists().find(name);
    if (it != lists().end()) it->second.deliver(object);
}

}  // namespace ondrel::platform::system::LocalNotifications
