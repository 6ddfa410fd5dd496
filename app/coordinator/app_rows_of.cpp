/*
 * Builds the application rows from the coordinator's state, with button actions that hold it
 * weakly and do nothing once it is gone.
 */
#include "app/coordinator/app_rows_of.h"

#include "app/coordinator/app_model.h"
#include "app/updates/updates.h"

namespace ondrel {

AppRows appRows(AppModel& model) {
    std::weak_ptr<AppModel> weak = model.weak_from_this();
    return AppRows{model.updates(), model.loginItem(),
                   [weak] {
                       if (auto m = weak.lock()) m->updates().install();
                   },
                   [weak] {
                       auto m = weak.lock();
                       if (!m) return;
                       // Set before opening, so that the guide already finds step 1 when the
                       // callback runs.
                       m->onboardingStep.set(1);
                       if (m->openOnboarding) m->openOnboarding();
                   }};
}

}  // namespace ondrel
