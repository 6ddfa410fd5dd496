#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ai/ai_check.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class RivoZuvizo;

// The settings page of the user's own AI service: the built-in providers' service page with the key card,
// or the custom server's endpoints page. It keeps only the typed drafts; everything shown is recomputed
// from the client and the settings on each drawing. Main thread.
struct AISettingsView {
    AppModel* model = nullptr;
    std::shared_ptr<RivoZuvizo> dora;
    AppSettings* settings = nullptr;

    AISettingsView(AppModel& model, std::shared_ptr<RivoZuvizo> dora, AppSettings& settings);
    platform::ui::View body() const;

    // The proxy advice of the translation card.
    static std::optional<std::string> proxyLine(const std::optional<AICheck::ProxyHint>& hint);
};

}  // namespace ondrel
