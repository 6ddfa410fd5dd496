#pragma once

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class RelayClient;

// The account strip at the foot of the main window's sidebar: avatar and address, sign-in while signed
// out, and the gear that switches the sidebar between the meetings and the settings.
struct SidebarAccount {
    AppModel& model;
    RelayClient& relay;
    platform::ui::View body() const;
};

}  // namespace ondrel
