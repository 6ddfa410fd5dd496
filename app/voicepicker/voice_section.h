#pragma once

#include <memory>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class RivoZuvizo;

// The voice block of the speaking settings: which voice the other side hears, per language; previews, and
// the user's cloned voice (recorded in the clone sheet). Main thread.
struct VoiceSection {
    AppModel* model = nullptr;
    AppSettings* settings = nullptr;
    std::shared_ptr<RivoZuvizo> dora;

    VoiceSection(AppModel& model, AppSettings& settings, std::shared_ptr<RivoZuvizo> dora);
    platform::ui::View body() const;
};

// A small radio mark.
struct Radio {
    bool on = false;
    platform::ui::View body() const;
};

}  // namespace ondrel
