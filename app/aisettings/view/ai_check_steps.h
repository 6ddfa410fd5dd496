#pragma once

#include <functional>
#include <memory>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class RivoZuvizo;

// The connection check's three steps with a mark each, and under a failed or busy step its problem, a proxy
// hint and the buttons that fix it.
struct AICheckSteps {
    AppModel* model = nullptr;
    std::shared_ptr<RivoZuvizo> dora;
    bool recheckInStep = false;
    std::function<void()> changeKey;

    AICheckSteps(AppModel& model, std::shared_ptr<RivoZuvizo> dora, bool recheckInStep, std::function<void()> changeKey);
    platform::ui::View body() const;
};

}  // namespace ondrel
