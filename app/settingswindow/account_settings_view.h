#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class RelayClient;

// The account page: sign-in (browser or developer account), the signed-in account, the last relay
// failure and the translation service check. Main thread only.
struct AccountSettingsView {
    using Check = std::pair<bool, std::string>;  // (ready, message)

    AppModel& model;
    RelayClient& relay;

    AccountSettingsView(AppModel& model, RelayClient& relay) : model(model), relay(relay) {}
    platform::ui::View body() const;

    // The developer login's address: the environment's value when set (empty included), else the default.
    static std::string devLoginEmail();
    static inline const std::string defaultDevLoginEmail = "dev@ondrel.app";
    // The account card's two lines.
    std::string titleLine() const;
    std::string secondLine() const;
};

}  // namespace ondrel
