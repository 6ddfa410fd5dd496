#pragma once

#include <functional>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class RelayClient;

// The guide's sign-in page: whether this computer is signed in to the relay service and with which account,
// a browser sign-in waiting, and the relay client's last error. Everything follows the relay client.
struct OnboardingSignInStep {
    AppModel& model;
    RelayClient& relay;
    platform::ui::View body() const;
    platform::ui::View accountCard() const;
    // The card's first line and, when the first shows the name, the e-mail under it.
    static std::pair<std::string, std::optional<std::string>> accountLines(const std::optional<std::string>& name,
                                                                           const std::optional<std::string>& email);
};

// The sign-in step's footer: skip, start the browser sign-in (180 s), or go on once signed in. `model` is
// absent in the guide and read by nothing.
struct OnboardingSignInFooter {
    RelayClient& relay;
    AppModel* model = nullptr;
    std::function<void()> next;
    platform::ui::View body() const;
    static constexpr double kTimeout = 180;
};

}  // namespace ondrel
