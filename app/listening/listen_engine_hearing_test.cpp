/*
 * Checks what becomes of one audio piece sent to a cloud service: the text returned, the requests
 * made, and the status, log and failure count left behind. SetUp brings an engine into cloud
 * listening; each test then scripts the server's answers and sends silent WAV data through hear().
 * The sound doesn't matter, since the replies are fixed in advance. Pieces go out as a chat
 * request by default, and as a transcription once a custom provider with a hearing model and base
 * is configured.
 */
#include <nlohmann/json.hpp>

#include "app/audio/cloud_hearing.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/listen_engine.h"
#include "app/listening/listen_engine_fixture_test.h"
#include "app/listening/recognition.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using namespace listening_test;
using ondrel::testing::ScriptedReply;
using nlohmann::json;

// Builds the reply through the JSON library, so line breaks in the content are escaped properly;
// the labelled lines the tests use depend on them.
std::string chatReply(const std::string& content) {
    return json{{"choices", json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})}}.dump();
}

class HearingTest : public ListenEngineTest {
protected:
    // The language is fixed before the engine is made, and the engine must count as running before
    // cloud hearing starts. A failed assertion here keeps the test body from running.
    void SetUp() override {
        fixed(english());
        engine = make();
        run(*engine);
        // Drops the fake, so a recogniser found later can only come from startCloud().
        engine->recognizer.reset();
        engine->startCloud();
        ASSERT_TRUE(engine->cloudListening);
    }
    // Sends silence of the given length at 16,000 samples a second, so 2 seconds make 32,000
    // samples, under the engine's current generation.
    std::optional<CloudHeard> hear(double seconds) {
        const auto wav = CloudHearing::wav(std::vector<int16_t>(static_cast<std::size_t>(seconds * 16000), 0));
        auto heard = await(engine->hear(std::string(wav.begin(), wav.end()), seconds, engine->generation));
        // An await without a result and a piece with nothing heard both come out as nullopt. A
        // test that must tell them apart awaits the engine directly.
        return heard ? *heard : std::nullopt;
    }
    std::size_t requests(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == path;
        return n;
    }
    std::shared_ptr<ListenEngine> engine;
};

TEST_F(HearingTest, StartingCloudHearingAttachesAStreamAndSaysWhoListens) {
    // The status reads "Dora is listening".
    EXPECT_EQ(events.back(), "status Dora 在听");
    EXPECT_TRUE(logged("cloud: on (Dora), replacing nothing, awaiting none"));
    EXPECT_TRUE(engine->recognizer);
    ASSERT_TRUE(engine->cloudVia);
    EXPECT_EQ(engine->cloudVia->provider, AIProvider::Kind::dora);
    EXPECT_FALSE(engine->cloudVia->server);
    EXPECT_EQ(engine->cloudHint(), "en");
    EXPECT_TRUE(engine->recordable());
    // The same provider and no server hearing: a new configuration changes nothing.
    const std::size_t before = logLines().size();
    engine->aiServiceChanged();
    EXPECT_EQ(logLines().size(), before);
    // A different provider does count as a change, and the log names both the old and the new one.
    useProvider(AIProvider::Kind::openai, "k-openai");
    engine->aiServiceChanged();
    EXPECT_TRUE(logged("cloud: the AI service changed (dora → openai), back to this Mac"));
}

TEST_F(HearingTest, AChatHearingAsksForTokensByThePiecesLength) {
    struct Case {
        double seconds;
        int tokens;
    };
    // Zero seconds gets the same 800 tokens as a 30-second piece rather than a tiny budget, while
    // 5 seconds gets 260. The zero case checks only the request, not the text heard.
    for (const Case& c : {Case{5, 260}, Case{0, 800}, Case{30, 800}}) {
        server.enqueue("POST", "/v1/chat/completions",
                       ScriptedReply::json(200, chatReply("LANG: en\nORIGINAL: Good morning everyone\nTRANSLATION: 大家早上好")));
        const auto heard = hear(c.seconds);
        const auto body = json::parse(server.lastRequest()->body);
        EXPECT_EQ(body.value("max_tokens", 0), c.tokens) << c.seconds;
        if (c.seconds > 0) {
            EXPECT_EQ(heard, (CloudHeard{"en", "Good morning everyone", "大家早上好"})) << c.seconds;
        }
    }
}

// Two failed pieces stay quiet, the third replaces the status, and one success restores it and
// sets the count back to zero.
TEST_F(HearingTest, ThreeFailuresPutTheTroubleInTheStatusAndASuccessTakesItBack) {
    std::atomic<bool> failing{true};
    // The flag is read at each request, so flipping it later changes the answers without a new
    // handler.
    server.setHandler([&](const ondrel::testing::RecordedRequest&) -> std::optional<ScriptedReply> {
        if (failing) return ScriptedReply::json(500, R"({"error":"down"})");
        return ScriptedReply::json(200, chatReply("LANG: en\nORIGINAL: back again\nTRANSLATION: 又回来了"));
    });
    // Removes the status written during SetUp, so the list holds only what the failures cause.
    events.clear();
    EXPECT_FALSE(hear(2));
    EXPECT_FALSE(hear(2));
    EXPECT_TRUE(events.empty()) << "two failures keep the status";
    EXPECT_FALSE(hear(2));
    // The expected text comes from the same function the program has for it, so rewording the
    // message doesn't break this test.
    const std::string trouble = CloudHearing::trouble(AIError(AIFailure::http(500)), "Dora");
    EXPECT_EQ(events, (std::vector<std::string>{"status " + trouble}));
    EXPECT_EQ(engine->cloudFailures, 3);
    failing = false;
    EXPECT_TRUE(hear(2));
    EXPECT_EQ(events, (std::vector<std::string>{"status " + trouble, "status Dora 在听"}));
    EXPECT_EQ(engine->cloudFailures, 0);
    std::size_t failures = 0;
    // Counts one log line per failed piece, however many requests the client made for it.
    for (const auto& line : logLines()) failures += line == "cloud: hear failed: http500";
    EXPECT_EQ(failures, 3u);
}

// An outdated piece must end without a result and without side effects: no request is sent, and
// the failure count stays at zero, so it can't bring up the trouble status.
TEST_F(HearingTest, AnAnswerForAnOlderGenerationIsNeitherSentNorCounted) {
    const auto wav = CloudHearing::wav(std::vector<int16_t>(16000, 0));
    auto heard = await(engine->hear(std::string(wav.begin(), wav.end()), 1, engine->generation - 1));
    // Tells a finished call with an empty answer from one that gave no result at all.
    ASSERT_TRUE(heard);
    EXPECT_FALSE(*heard);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(engine->cloudFailures, 0);
}

// Unlike an outdated piece, a missing key counts as a failure, though again nothing reaches the
// server.
TEST_F(HearingTest, NoUsableKeyFailsEveryPieceWithNoKey) {
    useProvider(AIProvider::Kind::dora, std::nullopt);
    EXPECT_FALSE(hear(1));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(logged("cloud: hear failed: noKey"));
    EXPECT_EQ(engine->cloudFailures, 1);
}

TEST_F(HearingTest, ARateLimitedTranscriptionIsTriedOnceMoreAfterASecond) {
    useProvider(AIProvider::Kind::custom, "k-custom");
    config.hearModel = "whisper-1";
    // Points transcription at the scripted server, whose recorded paths then show which route was
    // taken.
    config.hearBase = Url::parse(server.url("/v1/"));
    server.setHandler([&](const ondrel::testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
        if (r.path == "/v1/audio/transcriptions") return ScriptedReply::json(429, R"({"error":"slow down"})");
        return std::nullopt;
    });
    // Taken from the loop's clock, the one the retry delay has to move forward by at least a
    // second.
    const auto started = mainLoop.clock().date();
    EXPECT_FALSE(hear(2));
    EXPECT_EQ(requests("/v1/audio/transcriptions"), 2u);
    EXPECT_GE(mainLoop.clock().date() - started, 1s);
    EXPECT_EQ(engine->cloudFailures, 1) << "the two tries are one failure";
}

// The counterpart to the transcription case: a chat answered with 429 ends as one failed piece.
TEST_F(HearingTest, ARateLimitedChatIsNotTriedAgainByTheEngine) {
    server.setHandler([&](const ondrel::testing::RecordedRequest&) -> std::optional<ScriptedReply> {
        return ScriptedReply::json(429, R"({"error":"slow down"})");
    });
    EXPECT_FALSE(hear(2));
    // One chat call (the client's own retries inside it aside): one AI call record, one failure.
    std::size_t chats = 0;
    for (const auto& call : calls) chats += call.role == "heard-them";
    EXPECT_GE(chats, 1u);
    EXPECT_EQ(engine->cloudFailures, 1);
    // The failed chat must not fall back to the transcription route either.
    EXPECT_EQ(requests("/v1/audio/transcriptions"), 0u);
}

// The engine is fixed to English, yet the request must carry no language field, which leaves the
// service to work out the language itself.
TEST_F(HearingTest, ATranscriptionHearsWithoutALanguageAndReadsWhatTheServiceReports) {
    useProvider(AIProvider::Kind::custom, "k-custom");
    config.hearModel = "whisper-1";
    config.hearBase = Url::parse(server.url("/v1/"));
    server.enqueue("POST", "/v1/audio/transcriptions",
                   ScriptedReply::json(200, R"({"text":"The numbers look better this week.","language":"english"})"));
    const auto heard = hear(3);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->original, "The numbers look better this week.");
    EXPECT_EQ(server.lastRequest()->part("language"), nullptr);
}

}  // namespace
}  // namespace ondrel
