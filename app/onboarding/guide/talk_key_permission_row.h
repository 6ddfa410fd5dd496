#pragma once

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;

// Asks for what the hold-to-talk key needs when its key monitor cannot start. An X11 session needs no
// permission, so the row only shows where the monitor has no X11 display (a Wayland session without
// XWayland); "再试一次" applies the talk key again, which clears the coordinator's flag once it listens.
struct TalkKeyPermissionRow {
    AppModel& model;
    platform::ui::View body() const;
};

}  // namespace ondrel
