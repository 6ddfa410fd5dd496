#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/coordinator/app_model.h"
#include "app/settings/shortcut.h"
#include "platform/runtime/published.h"
#include "platform/ui/view.h"
#include "platform/ui/window.h"

namespace ondrel {

// Shows one of the two global shortcuts as key caps and, after a click, records the next combination
// typed into the application, which the model checks and stores. Main thread only.
struct ShortcutField {
    using View = platform::ui::View;
    using Event = platform::ui::Event;
    using Role = AppModel::ShortcutRole;

    AppModel& model;
    Role role;

    // The field's view states.
    struct States {
        platform::ui::State<bool> recording;
        platform::ui::State<std::optional<std::string>> error;
        platform::ui::State<std::optional<platform::ui::EventMonitor::Token>> monitor;
        platform::ui::State<bool> rightDown;
        // Ends the recording when the application resigns active.
        platform::ui::State<std::shared_ptr<platform::runtime::Subscription>> resign;
    };

    View body() const;
    Shortcut current() const;
    static Shortcut roleDefault(Role role);

    void start(const States& s) const;
    void stop(const States& s) const;
    void handle(const Event& event, const States& s) const;
};

}  // namespace ondrel
