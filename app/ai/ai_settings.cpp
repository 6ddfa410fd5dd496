/*
 * Copies the AI fields of the application settings into a plain value, from which the effective
 * configuration is derived. Fields are read with peek() at each call and nothing is cached here,
 * so callers see a change by asking again.
 */
#include "app/ai/ai_settings.h"

#include "app/settings/app_settings.h"

namespace ondrel {

// A field added to AISettingsValues must be copied here too, or the configuration will use its
// default whatever the user chose.
AISettingsValues aiSettingsValues(const AppSettings& s) {
    AISettingsValues v;
    v.aiProvider = s.aiProvider.peek();
    v.aiModel = s.aiModel.peek();
    v.aiModels = s.aiModels.peek();
    v.aiVoiceModels = s.aiVoiceModels.peek();
    v.aiCustomBase = s.aiCustomBase.peek();
    v.aiCustomVoiceBase = s.aiCustomVoiceBase.peek();
    v.aiCustomVoice = s.aiCustomVoice.peek();
    v.aiCustomHearModel = s.aiCustomHearModel.peek();
    v.aiCustomHearBase = s.aiCustomHearBase.peek();
    v.aiCustomRecognize = s.aiCustomRecognize.peek();
    return v;
}

AIConfig aiConfig(const AppSettings& settings) { return AIConfig::from(aiSettingsValues(settings)); }

const AIProvider& aiProvider(const AppSettings& settings) { return AIProvider::named(settings.aiProvider.peek()); }

}  // namespace ondrel
