#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/ai/ai_key.h"
#include "app/aisettings/view/stand_in_service_test.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaking/voice_reference.h"
#include "app/voicepicker/voice_clone_sheet.h"
#include "app/voicepicker/voice_picker_state.h"
#include "platform/audio/speech_synthesizer.h"
#include "platform/storage/base64.h"
#include "platform/storage/files.h"
#include "platform/ui/host.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ondrel::testing::RecordedRequest;
using ondrel::testing::ScriptedReply;
using ui::Query;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What the stand-in hears: the paragraph as read.
const std::string kHeard = readingParagraph("en");

ScriptedReply completion(const std::string& content) {
    json doc = {{"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}};
    return ScriptedReply::json(200, doc.dump());
}

// The clone sheet on a real coordinator: the reading comes from espeak-ng through the simulated
// microphone, Dora is the stand-in.
class VoiceCloneSheetTest : public AppModelTest {
protected:
    VoiceCloneSheetTest() {
        auto buffers = platform::audio::SpeechSynthesizer::shared().render(readingParagraph("en"), std::nullopt, "en");
        const double rate = platform::audio::SpeechSynthesizer::shared().sampleRate();
        for (const auto& b : buffers)
            for (float s : b->channelSamples(0)) spoken.push_back(s);
        system->setInputSignal(mic, [this, rate](uint64_t frame, uint32_t) {
            const auto at = static_cast<size_t>(frame * rate / 48000);
            return at < spoken.size() ? spoken[at] : 0.0f;
        });
        ai.setHandler([this](const RecordedRequest& r) -> std::optional<ScriptedReply> {
            if (r.path != "/v1/chat/completions" || r.body.find("audio_url") == std::string::npos) return std::nullopt;
            heardAudio = r.body;
            return completion("LANG: en-US\nORIGINAL: " + kHeard + "\nTRANSLATION: -");
        });
    }
    ~VoiceCloneSheetTest() override { host.reset(); }

    void open(const std::string& language, bool withKey = true) {
        defaults->setString("aiProvider", "dora");
        defaults->setString("speakFrom", "en-US");
        AIKey::cache("dora", std::nullopt);
        make();
        useStandInFor(*model, ai.url("/v1/"), "dora", withKey ? std::optional<std::string>("sk-dora-0123456789abcdef") : std::nullopt);
        waitFor([&] { return !model->dora()->aiCheck.peek().anyRunning(); });
        host = std::make_unique<ui::Host>(
            [this, language] {
                return ui::View(VoiceCloneSheet(*model, model->settings(), language, [this](bool saved) { done.push_back(saved); }));
            },
            ui::Size{560, 900});
        host->render();
    }
    // Moves virtual time in 10 ms steps, the microphone's IO with it.
    void hold(std::chrono::milliseconds span) {
        for (std::chrono::milliseconds moved{}; moved < span; moved += 10ms) advance(10ms);
        host->render();
    }
    bool enabled(const std::string& title) { return host->get(Query::text(title)).isEnabled(); }

    platform::runtime::Timer pump = system->runOnClock(10ms, loop());
    std::vector<float> spoken;
    std::string heardAudio;
    std::vector<bool> done;
    std::unique_ptr<ui::Host> host;
};

TEST_F(VoiceCloneSheetTest, RecordHearReviewSampleAndSave) {
    open("ja");
    EXPECT_FALSE(enabled("开始录")) << "consent first";
    host->get(Query::id("consent")).find(Query::role("toggle"))->tap();
    ASSERT_TRUE(enabled("开始录"));
    host->get(Query::text("开始录")).tap();
    hold(7900ms);
    EXPECT_FALSE(enabled("读完了")) << "at 7.9 s";
    EXPECT_FALSE(host->get(Query::id("consent")).find(Query::role("toggle"))->isEnabled());
    hold(100ms);
    EXPECT_TRUE(enabled("读完了")) << "at 8.0 s";
    hold(4000ms);
    host->get(Query::text("读完了")).tap();
    EXPECT_TRUE(host->find(Query::text("正在听写…")));
    ASSERT_TRUE(waitFor([&] {
        host->render();
        return host->find(Query::text("录好了，先听听像不像")).has_value() || host->find(Query::id("failure")).has_value();
    }));
    ASSERT_FALSE(host->find(Query::id("failure"))) << host->get(Query::id("failure")).text() << log.text();
    EXPECT_NE(heardAudio.find("data:audio/wav;base64,"), std::string::npos) << "the recording as chat audio";
    EXPECT_TRUE(host->find(Query::text(kHeard))) << "the transcript as heard";
    EXPECT_TRUE(host->find(Query::text("12 秒 · 识别出的文字会与录音一起用于学习你的音色")));
    EXPECT_TRUE(host->find(Query::text("用你的声音说日本語")));
    if (const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR")) {
        host->setSize(host->idealSize(560));
        EXPECT_TRUE(host->writePng(std::string(dir) + "/voice_clone_review.png"));
    }

    host->get(Query::text("用这个声音")).tap();
    EXPECT_EQ(done, (std::vector<bool>{true}));
    EXPECT_TRUE(VoiceReference::exists());
    struct stat st {};
    ASSERT_EQ(::stat(VoiceReference::folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((VoiceReference::folder() / "reference.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("voice clone saved 12 s")) << log.text();
    const auto saved = platform::storage::readFile(VoiceReference::folder() / "reference.wav");
    ASSERT_TRUE(saved);
    EXPECT_GT(saved->size(), 44u + 11 * 32000u) << "the recording, not an empty file";
    EXPECT_EQ(model->settings().speakVoices.peek().count("ja"), 0u) << "the section selects the clone, not the sheet";
}

TEST_F(VoiceCloneSheetTest, WithoutAKeyTheRecordScreenWarnsAndCannotStart) {
    open("en", false);
    host->get(Query::id("consent")).find(Query::role("toggle"))->tap();
    EXPECT_TRUE(host->find(Query::id("serviceWarning")));
    EXPECT_FALSE(enabled("开始录"));
    host->get(Query::text("取消")).tap();
    EXPECT_EQ(done, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace ondrel::coordinator_test
