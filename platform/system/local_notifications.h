#pragma once

#include <any>
#include <functional>
#include <string>

#include "platform/runtime/published.h"

namespace ondrel::platform::system {

// Notifications posted and heard inside the process, by name, with an object of any type. Main thread.
namespace LocalNotifications {

using Observer = std::function<void(const std::any& object)>;
// Calls `observer` for every later post of `name`, until the subscription ends.
runtime::Subscription observe(const std::string& name, Observer observer);
void post(const std::string& name, const std::any& object = {});

}  // namespace LocalNotifications

}  // namespace ondrel::platform::system
