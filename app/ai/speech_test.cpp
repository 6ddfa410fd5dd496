/*
 * Runs the client's speech() against a scripted local server and checks what comes out on several
 * sides: the audio chunks, the stream's error, the call record in calls, lastVoice and the request
 * body. A typical test queues a ScriptedReply, starts a stream, drains it with readAll and then
 * compares. The reply has to be queued before the stream is read, because reading is what drives
 * the request to its end. Tests that loop over cases share one client and server, so state left by
 * one case, such as a rejected key, is still there for the next.
 */
#include "app/ai/ai_test_fixture.h"
#include "platform/storage/base64.h"

#include <nlohmann/json.hpp>

namespace ondrel {
namespace {

using nlohmann::json;
using platform::storage::base64Encode;
using testing::ScriptedReply;
using Failure = AIFailure;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Raw PCM may hold bytes that are not valid UTF-8, which JSON strings cannot carry, so the audio
// travels as base64.
std::string event(const std::string& bytes) { return json{{"type", "speech.audio.delta"}, {"audio", base64Encode(bytes)}}.dump(); }

// Little-endian, lowest byte first, as WAV chunk lengths are stored: 4 becomes 04 00 00 00.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

class SpeechTest : public testing::AIClientTest {
protected:
    struct Read {
        std::vector<std::string> chunks;
        std::optional<AIError> error;
    };

    // Reads a stream to its end.
    Read readAll(SpeechStream stream) {
        // The stream is taken by value so that it lives in the coroutine's frame for as long as
        // the reading lasts. The lambda captures nothing, so the coroutine does not depend on the
        // lambda object.
        auto reader = [](SpeechStream s) -> rt::Task<Read> {
            Read r;
            while (auto chunk = co_await s.next()) r.chunks.push_back(*chunk);
            // Read after next() has returned empty: an empty chunk alone does not tell a normal
            // end from a failure.
            r.error = s.error();
            co_return r;
        };
        return *await(reader(std::move(stream)));
    }

    std::string joined(const Read& r) {
        std::string all;
        for (const auto& c : r.chunks) all += c;
        return all;
    }
};

// Comment lines, text that is not JSON and JSON that is not an object are passed over without
// ending the stream. The done event ends it: its own audio, "BQ==" (the byte 5), is not delivered
// and the delta behind it is not read.
TEST_F(SpeechTest, EventStreamIsDecodedToPcmUntilTheDoneEvent) {
    auto r = ScriptedReply::sse({event(std::string("\x01\x02\x03", 3)), ": comment", "not json",
                                 "[1]", event(std::string("\x04", 1)), R"({"type":"speech.audio.done","audio":"BQ=="})",
                                 event("never read")});
    server.enqueue("POST", "/v1/audio/speech", r);
    auto read = readAll(client->speech("你好", "zuzi:anna", std::nullopt, "ja"));
    EXPECT_FALSE(read.error);
    // One chunk per delta event: three bytes and one byte stay apart instead of being merged.
    EXPECT_EQ(read.chunks, (std::vector<std::string>{std::string("\x01\x02\x03", 3), std::string("\x04", 1)}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, "ok");
    EXPECT_EQ(calls[0].role, "voice");
    EXPECT_EQ(calls[0].priority, "speak");
    EXPECT_EQ(calls[0].model, "Zuzi-3.0-tts-0.5B");
    // Counts characters, not bytes: the two characters of the input take six bytes in UTF-8.
    EXPECT_EQ(calls[0].chars, 2);
    EXPECT_TRUE(calls[0].firstAudio);
    ASSERT_TRUE(client->lastVoice.peek());
    EXPECT_TRUE(client->lastVoice.peek()->ok);
    // Both sides are parsed first, so key order and spacing do not matter, while an extra or
    // absent field still fails the test.
    EXPECT_EQ(json::parse(server.lastRequest()->body),
              json::parse(R"({"model":"Zuzi-3.0-tts-0.5B","input":"你好","response_format":"pcm","sample_rate":24000,
                              "stream":true,"stream_format":"sse","voice":"zuzi:anna","language_id":"ja"})"));
    EXPECT_EQ(server.lastRequest()->header("Authorization"), "Bearer k-dora");
}

// A stream that ends without sound is still "ok" for the call record and for lastVoice; the empty
// firstAudio is what shows that nothing was heard.
TEST_F(SpeechTest, EventStreamWithoutAudioEndsNormally) {
    server.enqueue("POST", "/v1/audio/speech", ScriptedReply::sse({R"({"type":"other"})"}));
    auto read = readAll(client->speech("x"));
    EXPECT_FALSE(read.error);
    EXPECT_TRUE(read.chunks.empty());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, "ok");
    EXPECT_FALSE(calls[0].firstAudio);
    EXPECT_TRUE(client->lastVoice.peek()->ok);
}

// At 24000 samples a second and two bytes a sample, 100 ms is 4800 bytes. The body of 9601 bytes
// is two full chunks and one byte, and that odd byte must still be delivered at the end.
TEST_F(SpeechTest, RawBodyIsCutInto100msChunks) {
    std::string pcm(9601, '\0');
    // A changing pattern lets the final comparison notice swapped or lost bytes, which a body of
    // zeros would hide.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = char(i * 7);
    auto r = ScriptedReply::text(200, "", "audio/pcm");
    // The pieces are 3001, 5000 and 1600 bytes long, so no network boundary falls on a multiple of
    // 4800. The first chunk needs bytes from pieces one and two, the second from pieces two and
    // three.
    r.chunks = {{0ms, pcm.substr(0, 3001)}, {5ms, pcm.substr(3001, 5000)}, {5ms, pcm.substr(8001)}};
    server.enqueue("POST", "/v1/audio/speech", r);
    auto read = readAll(client->speech("x"));
    EXPECT_FALSE(read.error);
    ASSERT_EQ(read.chunks.size(), 3u);
    EXPECT_EQ(read.chunks[0].size(), 4800u);
    EXPECT_EQ(read.chunks[1].size(), 4800u);
    EXPECT_EQ(read.chunks[2].size(), 1u);
    EXPECT_EQ(joined(read), pcm);
}

TEST_F(SpeechTest, DocumentBodyUnwrapsWav) {
    // The RIFF size is 0 and a LIST chunk of odd length 3, with its pad byte, stands before the
    // data. The unwrapping therefore has to walk the chunks and cannot rely on the total size or
    // on a fixed 44-byte header.
    std::string wav = "RIFF" + le32(0) + "WAVE" + "LIST" + le32(3) + "abc" + std::string(1, '\0') + "data" + le32(4) + "PCM!";
    struct Case {
        std::string body;
        std::optional<std::string> pcm;
        std::optional<Failure> failure;
        // Marks an error that carries no AIFailure. Broken JSON ends this way and is recorded as
        // "network", while readable JSON with absent or undecodable audio is recorded as "parse".
        bool otherError;
    } cases[] = {
        {json{{"audio", base64Encode(wav)}}.dump(), std::string("PCM!"), std::nullopt, false},
        {json{{"audio", base64Encode("plain bytes")}}.dump(), std::string("plain bytes"), std::nullopt, false},
        {json{{"audio", "not base64!"}}.dump(), std::nullopt, Failure::of(Failure::Kind::parse), false},
        {R"({"other":1})", std::nullopt, Failure::of(Failure::Kind::parse), false},
        {"{broken", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        calls.clear();
        server.enqueue("POST", "/v1/audio/speech", ScriptedReply::json(200, c.body));
        auto read = readAll(client->speech("x"));
        if (c.pcm) {
            EXPECT_FALSE(read.error);
            EXPECT_EQ(read.chunks, std::vector<std::string>{*c.pcm});
        } else {
            ASSERT_TRUE(read.error);
            EXPECT_EQ(read.error->failure, c.failure);
            EXPECT_EQ(calls.back().outcome, c.otherError ? "network" : "parse");
            EXPECT_FALSE(calls.back().firstAudio);
            EXPECT_FALSE(client->lastVoice.peek()->ok);
        }
        mainLoop.advance(1s);
    }
}

TEST(Pcm, FromWav) {
    auto le = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
        return s;
    };
    const std::string head = "RIFF" + le(0) + "WAVE";
    // Input without a usable data chunk comes back unchanged, which is how audio that is not WAV
    // passes through. "RIFF1234" has 8 bytes, fewer than the 12 of a RIFF/WAVE head; the last case
    // is long enough but starts with other letters.
    const std::pair<std::string, std::string> cases[] = {
        {head + "fmt " + le(2) + "xx" + "data" + le(3) + "abc", "abc"},
        {head + "odd " + le(1) + "x" + std::string(1, '\0') + "data" + le(2) + "ab", "ab"},  // pad byte skipped
        {head + "data" + le(100) + "short", "short"},                                          // cut at the end
        {head + "fmt " + le(2) + "xx", head + "fmt " + le(2) + "xx"},                           // no data: whole
        {"RIFF1234", "RIFF1234"},                                                               // too short
        {"NOTRIFF12345678", "NOTRIFF12345678"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RivoZuvizo::pcm(in), out);
}

// A 204 counts as a failure although it is a 2xx status. The 401 stands last because the checks
// after the loop read the state it leaves behind: an invalid key and a client that no longer
// speaks.
TEST_F(SpeechTest, HeadStatusesEndTheStream) {
    struct Case {
        int status;
        Failure failure;
    } cases[] = {{204, Failure::http(204)}, {500, Failure::http(500)}, {429, Failure::of(Failure::Kind::rateLimited)},
                 {401, Failure::of(Failure::Kind::invalidKey)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.enqueue("POST", "/v1/audio/speech", ScriptedReply::json(c.status, "{}"));
        auto read = readAll(client->speech("x"));
        ASSERT_TRUE(read.error);
        EXPECT_EQ(read.error->failure, c.failure);
        EXPECT_EQ(calls.back().outcome, c.failure.name());
        EXPECT_FALSE(client->lastVoice.peek()->ok);
        mainLoop.advance(1s);
    }
    EXPECT_TRUE(client->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid));
    EXPECT_FALSE(client->speaks());
    EXPECT_FALSE(client->pausedUntil() && *client->pausedUntil() > mainLoop.clock().now());  // 429 does not pause
}

TEST_F(SpeechTest, DiscardingTheStreamCancelsAndClosesTheConnection) {
    auto r = ScriptedReply::sse({event("ab")});
    // Keeps the reply open after its one event, so the stream can only end by being dropped.
    r.hangAfterBody = true;
    server.enqueue("POST", "/v1/audio/speech", r);
    // A known earlier value, so that the last check can tell "left alone" from "set again".
    client->lastVoice.set(RivoZuvizo::LastVoice{true, {}});
    {
        SpeechStream stream = client->speech("x");
        // Takes the stream by reference, unlike readAll, so the test keeps ownership and the
        // closing brace below is what destroys it.
        auto first = [](SpeechStream& s) -> rt::Task<std::optional<std::string>> { co_return co_await s.next(); };
        auto chunk = await(first(stream));
        ASSERT_TRUE(chunk && *chunk);
        EXPECT_EQ(**chunk, "ab");
    }
    // Destroying the stream does not have to show its effects at once, so the loop is driven until
    // the server has seen the connection go and the call is recorded.
    ASSERT_TRUE(drive([&] { return server.abandonedReplies() == 1 && !calls.empty(); }));
    EXPECT_EQ(calls.back().outcome, "cancelled");
    EXPECT_TRUE(calls.back().firstAudio);
    EXPECT_EQ(client->lastVoice.peek(), (RivoZuvizo::LastVoice{true, {}}));  // untouched
}

// Covers what differs by provider: the default voice "Kore", the custom voice that replaces it,
// and the stream flag that is absent for openrouter. With a reference, the voice "zuzi:x" is
// dropped and references is sent in its place.
TEST_F(SpeechTest, RequestBodiesPerProvider) {
    struct Case {
        AIProvider::Kind kind;
        std::optional<std::string> voice;
        std::optional<std::string> customVoice;
        bool reference;
        const char* body;
    } cases[] = {
        {AIProvider::Kind::openrouter, std::nullopt, std::nullopt, false,
         R"({"model":"google/gemini-3.8-flash-tts","input":"hi","response_format":"pcm","voice":"Kore"})"},
        {AIProvider::Kind::zenmux, std::string("Puck"), std::nullopt, false,
         R"({"model":"google/gemini-3.8-flash-tts","input":"hi","response_format":"pcm","voice":"Puck","stream":true})"},
        {AIProvider::Kind::custom, std::nullopt, std::nullopt, false,
         R"({"model":"tts-local","input":"hi","response_format":"pcm","voice":"Kore","stream":true})"},
        {AIProvider::Kind::custom, std::nullopt, std::string("alloy"), false,
         R"({"model":"tts-local","input":"hi","response_format":"pcm","voice":"alloy","stream":true})"},
        {AIProvider::Kind::dora, std::string("zuzi:x"), std::nullopt, true,
         R"({"model":"Zuzi-3.0-tts-0.5B","input":"hi","response_format":"pcm","sample_rate":24000,"stream":true,
             "stream_format":"sse","references":[{"audio":"data:audio/wav;base64,AAAA","text":"ref"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(AIProvider::rawValue(c.kind)));
        useProvider(c.kind, "k");
        // The custom provider takes its voice model and address from the configuration, so the
        // test has to fill them in.
        if (c.kind == AIProvider::Kind::custom) {
            config.voiceModel = "tts-local";
            config.voiceBase = config.base;
            config.customVoice = c.customVoice;
        }
        std::optional<RivoZuvizo::Reference> ref;
        if (c.reference) ref = RivoZuvizo::Reference{"data:audio/wav;base64,AAAA", "ref"};
        auto read = readAll(client->speech("hi", c.voice, ref));
        EXPECT_FALSE(read.error);
        EXPECT_EQ(json::parse(server.lastRequest()->body), json::parse(c.body));
        mainLoop.advance(1s);
    }
}

// Two causes give the same noKey failure: a provider that has a key but no voice model, and one
// without a key. Both end before a request is sent, so there is no call record and lastVoice stays
// empty.
TEST_F(SpeechTest, NoKeyOrNoVoiceEndsWithNoKeyAndNoRecord) {
    useProvider(AIProvider::Kind::openai, "k");  // no voice model
    auto read = readAll(client->speech("x"));
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->failure, Failure::of(Failure::Kind::noKey));
    useProvider(AIProvider::Kind::dora, std::nullopt);
    read = readAll(client->speech("x"));
    EXPECT_EQ(read.error->failure, Failure::of(Failure::Kind::noKey));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(client->lastVoice.peek());
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace ondrel
