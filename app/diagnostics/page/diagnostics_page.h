#pragma once

#include "app/diagnostics/view/diagnostics_view.h"

namespace ondrel {

class AppModel;

// The diagnostics page as the settings window shows it: the model's store, interpreter and settings.
DiagnosticsView diagnosticsView(AppModel& model);

}  // namespace ondrel
