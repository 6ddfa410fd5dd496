/*
 * Checks that the configuration follows the live settings at each call, using settings kept in
 * memory. One test starts from the defaults, switches to a custom service, turns recognition off
 * and ends with an unknown provider name, each step building on the values set before.
 */
#include "app/ai/ai_settings.h"

#include "app/settings/app_settings.h"
#include "platform/storage/defaults.h"
#include "testing/support/main_loop_fixture.h"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(AISettings, ConfigurationFollowsTheSettingsOnEveryRead) {
    testing::ScopedMainLoop loop;
    platform::storage::MemoryDefaults defaults;
    AppSettings settings(defaults, false, [] { return std::vector<std::string>{"en"}; });
    EXPECT_EQ(aiConfig(settings), AIConfig::from(AISettingsValues{}));
    EXPECT_EQ(aiProvider(settings).id, AIProvider::Kind::dora);

    settings.aiProvider.set("custom");
    settings.aiCustomBase.set("localhost:11434/v1");
    // Models are stored per provider name, so this entry counts only while "custom" is selected.
    settings.aiModels.set({{"custom", "qwen-local"}});
    settings.aiCustomRecognize.set(true);
    settings.aiCustomHearModel.set(" whisper ");
    AIConfig c = aiConfig(settings);
    ASSERT_TRUE(c.base);
    EXPECT_EQ(c.base->absoluteString(), "http://localhost:11434/v1/");
    EXPECT_EQ(c.textModel, "qwen-local");
    EXPECT_EQ(c.hearModel, "whisper");
    EXPECT_TRUE(c.transcribes());

    settings.aiCustomRecognize.set(false);
    // The hearing model is still set; the switch alone turns transcription off.
    EXPECT_FALSE(aiConfig(settings).transcribes());
    settings.aiProvider.set("Gemini");
    // The custom fields remain stored but no longer count once the name falls back to dora.
    EXPECT_EQ(aiConfig(settings).provider.id, AIProvider::Kind::dora);
}

}  // namespace
}  // namespace ondrel
