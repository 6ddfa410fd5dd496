#pragma once

#include "app/updates/app_rows.h"

namespace ondrel {

class AppModel;

// The application rows over the coordinator's update state and login item; its install and guide buttons
// act through the coordinator.
AppRows appRows(AppModel& model);

}  // namespace ondrel
