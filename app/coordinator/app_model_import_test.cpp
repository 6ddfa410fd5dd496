// The coordinator's cloud hearing as imports meet it: the hearing hook asking the AI stand-in, for a
// service that hears audio through chat and for one that transcribes, and a whole import of a spoken
// recording on this system, which has no on-device translator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/import/import_fixtures_test.h"
#include "platform/text/localization.h"

namespace ondrel::coordinator_test {
namespace {

class ImportHearingTest : public AppModelTest {
protected:
    ImportHearingTest() { platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"}); }
    ~ImportHearingTest() override {
        Recognition::cloudHear = {};
        platform::text::setPreferredLanguagesForTesting(std::nullopt);
    }

    // A custom service that transcribes at the stand-in.
    void transcriberAtStandIn() {
        useAIStandIn();
        defaults->setString("aiCustomHearModel", "whisper-1");
        defaults->setString("aiCustomHearBase", ai.url("/v1/"));
        defaults->setBool("aiCustomRecognize", true);
    }
    // The texts of a chat request (its prompt and instruction), without the audio.
    static std::string promptOf(const ondrel::testing::RecordedRequest& request) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        std::string out;
        if (!body.is_object() || !body["messages"].is_array()) return out;
        for (const auto& message : body["messages"]) {
            const auto& content = message["content"];
            if (content.is_string()) out += content.get<std::string>() + "\n";
            if (content.is_array())
                for (const auto& part : content)
                    if (part.value("type", "") == "text") out += part.value("text", "") + "\n";
        }
        return out;
    }
};

TEST_F(ImportHearingTest, AHeardPieceComesBackThroughChatOrTranscription) {
    struct Case {
        const char* name;
        bool transcribes;
        const char* path;
        ondrel::testing::ScriptedReply reply;
        CloudHeard heard;
    };
    const Case cases[] = {
        {"chat with the audio", false, "/v1/chat/completions",
         import_test::heardReply("en", "Hello there, nice to meet you.", "你好，很高兴认识你。"),
         {"en", "Hello there, nice to meet you.", "你好，很高兴认识你。"}},
        {"transcription", true, "/v1/audio/transcriptions",
         ondrel::testing::ScriptedReply::json(200, R"({"text":"Hello there, nice to meet you.","language":"english"})"),
         {"en", "Hello there, nice to meet you.", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.transcribes) transcriberAtStandIn();
        make();
        if (!c.transcribes) doraAtStandIn();
        ai.enqueue("POST", c.path, c.reply);
        const size_t before = ai.requestCount();
        const std::vector<uint8_t> wav{'R', 'I', 'F', 'F', 1, 2, 3, 4};
        auto heard = ondrel::testing::runTask(Recognition::cloudHear(wav, 3.0, std::string("en-US")));
        ASSERT_TRUE(heard);
        EXPECT_EQ(*heard, std::optional<CloudHeard>(c.heard));
        ASSERT_EQ(ai.requestCount(), before + 1);
        const auto request = *ai.lastRequest();
        EXPECT_EQ(request.path, c.path);
        if (c.transcribes) {
            ASSERT_TRUE(request.part("file"));
            EXPECT_EQ(request.part("file")->body, std::string(wav.begin(), wav.end()));
        } else {
            EXPECT_NE(request.body.find("data:audio/wav;base64,UklGRgECAwQ="), std::string::npos) << "the audio goes along";
            EXPECT_NE(promptOf(request).find("into Simplified Chinese"), std::string::npos) << promptOf(request);
            EXPECT_NE(promptOf(request).find("mostly been in English"), std::string::npos) << "the hint";
        }
        EXPECT_EQ(model->importer().hearFailures, 0);
        model.reset();
    }
}

// An "auto" import of an English recording on an English desktop: the pieces are asked for the language
// their lines are translated into, and with no on-device translator each piece keeps the translation the
// service heard with it, whole.
TEST_F(ImportHearingTest, AnAutoImportOfEnglishSpeechGetsTheServicesTranslationsOnThisSystem) {
    import_test::Recordings recordings(dirs.root() / "recordings");
    ASSERT_TRUE(recordings.ok()) << "espeak-ng speech could not be made";
    make();
    doraAtStandIn();
    ASSERT_FALSE(platform::translation::engine().translates()) << "this system has no on-device translator";
    ASSERT_EQ(model->settings().importLanguage.peek(), "auto");

    // Each piece is heard as two sentences and translated as a whole.
    const std::vector<std::pair<std::string, std::string>> said{
        {"Hello everyone. Welcome to the meeting.", "大家好。欢迎参加会议。"},
        {"The numbers look better. They grew this week.", "数字更好了。本周有增长。"},
        {"Thank you all. See you on Friday.", "谢谢大家。星期五见。"}};
    std::vector<std::string> prompts;
    std::mutex mutex;
    ai.setHandler([&](const ondrel::testing::RecordedRequest& r) -> std::optional<ondrel::testing::ScriptedReply> {
        if (r.path != "/v1/chat/completions" || r.body.find("data:audio/wav;base64,") == std::string::npos)
            return std::nullopt;
        std::lock_guard lock(mutex);
        prompts.push_back(promptOf(r));
        if (prompts.size() > said.size()) return import_test::heardReply("en", "NONE", "NONE");
        const auto& [original, translation] = said[prompts.size() - 1];
        return import_test::heardReply("en", original, translation);
    });

    auto added = ondrel::testing::runTask(model->importer().add({recordings.wav16k}));
    ASSERT_TRUE(added && added->size() == 1);
    const std::string id = added->front();
    ASSERT_TRUE(driveUntil([&] { return !model->importer().busy(); })) << log.text();

    {
        std::lock_guard lock(mutex);
        ASSERT_GE(prompts.size(), said.size()) << "one request per spoken sentence";
        for (const auto& prompt : prompts) {
            EXPECT_NE(prompt.find("into Simplified Chinese"), std::string::npos) << prompt;
            EXPECT_EQ(prompt.find("into English"), std::string::npos) << prompt;
        }
    }
    const auto record = model->store()->session(id);
    ASSERT_TRUE(record);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& line : record->lines) {
        EXPECT_EQ(line.srcLang, "en");
        EXPECT_EQ(line.dstLang, "zh-CN");
        lines.emplace_back(line.src, line.dst.value_or(""));
    }
    // The pieces are heard side by side: which reply went with which is the order they arrived in.
    std::ranges::sort(lines);
    auto expected = said;
    std::ranges::sort(expected);
    EXPECT_EQ(lines, expected) << "one translated line per piece";
    EXPECT_FALSE(record->importing);
    EXPECT_TRUE(log.contains("import: " + id + " en-US → zh-CN")) << log.text();
}

}  // namespace
}  // namespace ondrel::coordinator_test
