/*
 * Drives the sheet from the consent to the saved voice, with synthesized speech as the microphone
 * signal and scripted replies from the AI service. Time is virtual: hold() moves it together with
 * the microphone, so button limits can be tested to the tenth of a second. One flow runs per
 * language and compares what was heard, sent and stored; the other leaves out the key and expects
 * the reason to appear on the sheet.
 */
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
// Last: it brings Xlib's macros.
#include "testing/support/on_screen.h"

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

// The clone sheet on a real coordinator: the reading comes from espeak-ng through the simulated
// microphone, Dora is the stand-in.
class VoiceCloneSheetTest : public AppModelTest {
protected:
    VoiceCloneSheetTest() {
        auto buffers = platform::audio::SpeechSynthesizer::shared().render(readingParagraph("en"), std::nullopt, "en");
        const double rate = platform::audio::SpeechSynthesizer::shared().sampleRate();
        for (const auto& b : buffers)
            for (float s : b->channelSamples(0)) spoken.push_back(s);
        // Frames count at 48000 a second and the samples at the synthesizer's rate, so the index
        // is scaled: at a rate of 24000, frame 96000 reads sample 48000. Past the end the
        // microphone gives silence, so a test may hold for longer than the paragraph lasts.
        system->setInputSignal(mic, [this, rate](uint64_t frame, uint32_t) {
            const auto at = static_cast<size_t>(frame * rate / 48000);
            return at < spoken.size() ? spoken[at] : 0.0f;
        });
        ai.setHandler([this](const RecordedRequest& r) -> std::optional<ScriptedReply> {
            if (r.path != "/v1/chat/completions" || r.body.find("audio_url") == std::string::npos) return std::nullopt;
            heardAudio = r.body;
            return ScriptedReply::chatCompletion("LANG: en-US\nORIGINAL: " + kHeard + "\nTRANSLATION: -");
        });
    }
    // The hosts go first, because their view builder refers to the model and to this fixture.
    ~VoiceCloneSheetTest() override {
        screen.reset();
        own.reset();
    }

    // The sheet in a headless host, or `onScreen` in a window on the X server.
    void open(const std::string& language, bool withKey = true, bool onScreen = false) {
        defaults->setString("aiProvider", "dora");
        defaults->setString("speakFrom", "en-US");
        AIKey::cache("dora", std::nullopt);
        make();
        useStandInFor(*model, ai.url("/v1/"), "dora", withKey ? std::optional<std::string>("sk-dora-0123456789abcdef") : std::nullopt);
        // Waits out any running service check, so its outcome is settled before the sheet is first
        // rendered.
        waitFor([&] { return !model->dora()->aiCheck.peek().anyRunning(); });
        auto sheet = [this, language] {
            return ui::View(VoiceCloneSheet(*model, model->settings(), language, [this](bool saved) { done.push_back(saved); }));
        };
        if (onScreen) {
            screen = std::make_unique<ondrel::testing::OnScreen>(loop());
            host = &screen->open(sheet, 560, "Voice clone");
        } else {
            own = std::make_unique<ui::Host>(sheet, ui::Size{560, 900});
            host = own.get();
        }
        host->render();
    }
    // Moves virtual time in 10 ms steps, the microphone's IO with it.
    void hold(std::chrono::milliseconds span) {
        // The steps match the 10 ms pump, so 7900 ms is 790 advances; one large jump would not
        // take the microphone along in step with the clock. The host is rendered once at the end,
        // for the queries that follow.
        for (std::chrono::milliseconds moved{}; moved < span; moved += 10ms) advance(10ms);
        host->render();
    }
    bool enabled(const std::string& title) { return host->get(Query::text(title)).isEnabled(); }

    platform::runtime::Timer pump = system->runOnClock(10ms, loop());
    std::vector<float> spoken;
    std::string heardAudio;
    std::vector<bool> done;
    std::unique_ptr<ondrel::testing::OnScreen> screen;
    std::unique_ptr<ui::Host> own;
    ui::Host* host = nullptr;
};

// hint is the language_id expected in the speech request; nullopt means that the field has to be
// absent.
struct CloneCase {
    std::string language;
    std::string rowTitle;
    std::optional<std::string> hint;
    friend void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.language; }
};

class VoiceCloneSheetRun : public VoiceCloneSheetTest, public ::testing::WithParamInterface<CloneCase> {};

TEST_P(VoiceCloneSheetRun, RecordHearReviewSampleAndSave) {
    const auto& c = GetParam();
    open(c.language, true, c.language == "ja");
    EXPECT_FALSE(enabled("开始录")) << "consent first";
    host->get(Query::id("consent")).find(Query::role("toggle"))->tap();
    ASSERT_TRUE(enabled("开始录"));
    host->get(Query::text("开始录")).tap();
    // 7.9 s and then 0.1 s bring the take to the 8 s limit exactly, and the 4 s after that make
    // the 12 s shown in the review and in the log.
    hold(7900ms);
    EXPECT_FALSE(enabled("读完了")) << "at 7.9 s";
    EXPECT_FALSE(host->get(Query::id("consent")).find(Query::role("toggle"))->isEnabled());
    hold(100ms);
    EXPECT_TRUE(enabled("读完了")) << "at 8.0 s";
    hold(4000ms);
    host->get(Query::text("读完了")).tap();
    EXPECT_TRUE(host->find(Query::text("正在听写…")));
    // A failure ends the wait too, so the assertion after it can print the failure text instead of
    // timing out.
    ASSERT_TRUE(waitFor([&] {
        host->render();
        return host->find(Query::text("录好了，先听听像不像")).has_value() || host->find(Query::id("failure")).has_value();
    }));
    ASSERT_FALSE(host->find(Query::id("failure"))) << host->get(Query::id("failure")).text() << log.text();
    EXPECT_NE(heardAudio.find("data:audio/wav;base64,"), std::string::npos) << "the recording as chat audio";
    EXPECT_TRUE(host->find(Query::text(kHeard))) << "the transcript as heard";
    EXPECT_TRUE(host->find(Query::text("12 秒 · 识别出的文字会与录音一起用于学习你的音色")));
    EXPECT_TRUE(host->find(Query::text(c.rowTitle)));
    if (screen) screen->expectShown("voice_clone_review");

    // The sample in the cloned voice: one speech request with the recording as its reference, the row's
    // button held until the speaking engine is done.
    auto sampleButton = [&] { return *host->get(Query::id("clone")).find(Query::role("button")); };
    sampleButton().tap();
    host->render();
    EXPECT_FALSE(sampleButton().isEnabled()) << "one sample at a time";
    // The button comes back when the coroutine in playClone() clears clonePlaying, so by then the
    // speech request has been made.
    ASSERT_TRUE(drive([&] {
        host->render();
        return sampleButton().isEnabled();
    })) << log.text();
    std::vector<json> speech;
    for (const auto& r : ai.requests())
        if (r.path.ends_with("/audio/speech")) speech.push_back(json::parse(r.body));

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
    EXPECT_EQ(model->settings().speakVoices.peek().count(c.language), 0u) << "the section selects the clone, not the sheet";

    ASSERT_EQ(speech.size(), 1u);
    EXPECT_EQ(speech[0]["input"], VoiceCatalog::sample(c.language));
    ASSERT_EQ(speech[0]["references"].size(), 1u);
    // Compares the audio sent before saving with the file stored afterwards: both have to come
    // from the same recording, byte for byte.
    EXPECT_EQ(speech[0]["references"][0]["audio"], "data:audio/wav;base64," + platform::storage::base64Encode(*saved))
        << "the recorded file, whole";
    EXPECT_EQ(speech[0]["references"][0]["text"], kHeard);
    EXPECT_FALSE(speech[0].contains("voice"));
    // English has no hint and so must send no language_id at all; Japanese sends ja.
    EXPECT_EQ(speech[0].contains("language_id"), c.hint.has_value());
    if (c.hint) {
        EXPECT_EQ(speech[0]["language_id"], *c.hint);
    }
}

// The language becomes the end of each test's name. Only the ja case opens a real window.
INSTANTIATE_TEST_SUITE_P(Languages, VoiceCloneSheetRun,
                         ::testing::Values(CloneCase{"ja", "用你的声音说日本語", "ja"},
                                           CloneCase{"en", "用你的声音说English", std::nullopt}),
                         [](const auto& info) { return info.param.language; });

// The consent says where the reading goes; only the consent gates recording, and without a key the
// reading ends in the reason rather than in a claim that it was not heard.
TEST_F(VoiceCloneSheetTest, WithoutAKeyRecordingSaysTheKeyIsNeeded) {
    open("en", false);
    EXPECT_TRUE(host->get(Query::id("consent"))
                    .find(Query::text("这是我自己的声音。只在我说话时用它替我翻译。录音会发给 AI 服务，用来听写和合成我的声音。")));
    EXPECT_FALSE(enabled("开始录"));
    host->get(Query::id("consent")).find(Query::role("toggle"))->tap();
    EXPECT_FALSE(host->find(Query::id("serviceWarning"))) << "the warning belongs to the review screen";
    ASSERT_TRUE(enabled("开始录"));
    host->get(Query::text("开始录")).tap();
    // Past the 8 s limit, so that finishing is possible; consent alone let the take begin.
    hold(9000ms);
    host->get(Query::text("读完了")).tap();
    ASSERT_TRUE(waitFor([&] {
        // The phase changes outside the host, so each try renders before it looks for the text.
        host->render();
        return host->find(Query::id("failure")).has_value();
    }));
    EXPECT_EQ(host->get(Query::id("failure")).text(), "需先在“AI 服务”中填入 Dora key，才能使用你自己的声音。");
    // heardAudio is filled only by the transcription handler, so this shows that no such request
    // arrived.
    EXPECT_TRUE(heardAudio.empty()) << "nothing was sent";
    // The failed phase offers the start button under its second title, and the consent is still
    // ticked.
    EXPECT_TRUE(enabled("再录一次"));
    host->get(Query::text("取消")).tap();
    EXPECT_EQ(done, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace ondrel::coordinator_test
