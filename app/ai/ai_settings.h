#pragma once

#include "app/ai/ai_provider.h"

namespace ondrel {

class AppSettings;

// The AI settings as the effective configuration reads them.
AISettingsValues aiSettingsValues(const AppSettings& settings);
// AppSettings.aiConfig: recomputed from the settings on every call.
AIConfig aiConfig(const AppSettings& settings);
// AppSettings.provider.
const AIProvider& aiProvider(const AppSettings& settings);

}  // namespace ondrel
