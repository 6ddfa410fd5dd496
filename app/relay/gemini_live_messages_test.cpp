/*
 * Fixes the wire format in both directions: the samples, bytes and JSON fields that are written,
 * and how received frames are read, malformed ones included. The tests call the free functions
 * directly, without a socket or shared state. Setup messages are compared as parsed JSON, so key
 * order does not matter, while sample bytes are checked one by one.
 */
#include "app/relay/gemini_live_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace ondrel::gemini {
namespace {

using nlohmann::json;

TEST(GeminiMessages, SampleConversionUsesSeparateScalesForBothSigns) {
    // 0.5 gives 16383 but -0.5 gives -16384, because the two signs are scaled by 32767 and 32768.
    // The tiny negative value scales to about -0.33 and is cut to 0.
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{-1.0f, -32768}, {0.5f, 16383}, {1.0f, 32767}, {2.0f, 32767}, {-3.0f, -32768},
                 {std::nanf(""), 32767}, {-0.5f, -16384}, {0.0f, 0}, {-0.00001f, 0}};
    for (const auto& c : cases) EXPECT_EQ(pcm16(c.in), c.out) << c.in;
}

TEST(GeminiMessages, IncomingPcmIgnoresAnOddLastByte) {
    // Low byte first: 00 80 is 0x8000, or -32768, and ff 7f is 0x7fff, or 32767. The fifth byte
    // has no partner and yields no sample.
    std::string bytes = {'\x00', '\x80', '\xff', '\x7f', '\x01'};
    auto floats = floatsFromPcm16(bytes);
    ASSERT_EQ(floats.size(), 2u);
    EXPECT_FLOAT_EQ(floats[0], -1.0f);
    EXPECT_FLOAT_EQ(floats[1], 32767.0f / 32768.0f);
    EXPECT_EQ(floatsFromPcm16(std::string(3, '\0')).size(), 1u);
}

TEST(GeminiMessages, Base64RoundTripsAndRejectsJunk) {
    // Lengths 0 to 4 cover every padding case. The last string holds a zero byte, so its length is
    // given explicitly; otherwise it would end at once.
    for (std::string s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        auto encoded = base64Encode(s);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(base64Decode(encoded), s);
    }
    EXPECT_EQ(base64Encode("ab"), "YWI=");
    // Three kinds of junk: padding before the last character, a character outside the alphabet,
    // and a length that is not a multiple of four.
    EXPECT_FALSE(base64Decode("YW=I"));
    EXPECT_FALSE(base64Decode("Y*I="));
    EXPECT_FALSE(base64Decode("abc"));
}

// Whole objects are compared, so an extra field fails the test just as a missing one does.
TEST(GeminiMessages, SetupMessagesHaveExactlyTheirFields) {
    EXPECT_EQ(json::parse(translationSetup("m1", "zh-Hans")),
              json::parse(R"({"setup":{"model":"models/m1","generationConfig":{"responseModalities":["AUDIO"],
                "translationConfig":{"targetLanguageCode":"zh-Hans","echoTargetLanguage":false}},
                "inputAudioTranscription":{},"outputAudioTranscription":{}}})"));
    EXPECT_EQ(json::parse(captionSetup("cap")),
              json::parse(R"({"setup":{"model":"models/cap","generationConfig":{"responseModalities":["TEXT"]},
                "inputAudioTranscription":{"mode":"VERBATIM"}}})"));
}

TEST(GeminiMessages, AudioInputCarriesLittleEndianPcm) {
    std::vector<float> samples(1600, 0.0f);
    samples[0] = -1.0f;
    samples[1] = 0.5f;
    auto message = json::parse(audioInput(samples));
    EXPECT_EQ(message["realtimeInput"]["audio"]["mimeType"], "audio/pcm;rate=16000");
    auto bytes = base64Decode(message["realtimeInput"]["audio"]["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    // 1600 samples of two bytes each. The first one, -1, is 0x8000 and therefore starts with its
    // zero byte.
    ASSERT_EQ(bytes->size(), 3200u);
    EXPECT_EQ(uint8_t((*bytes)[0]), 0x00);
    EXPECT_EQ(uint8_t((*bytes)[1]), 0x80);
    EXPECT_EQ(uint8_t((*bytes)[2]), 0xff);  // 16383 = 0x3fff
    EXPECT_EQ(uint8_t((*bytes)[3]), 0x3f);
}

TEST(GeminiMessages, ParsingReadsFieldsAndTreatsWrongTypesAsAbsent) {
    EXPECT_FALSE(parseServerMessage("[1,2]"));
    EXPECT_FALSE(parseServerMessage("not json"));
    // Good and wrong-typed fields share one frame, to show that a bad one is dropped without
    // spoiling its neighbours.
    auto m = parseServerMessage(R"({"setupComplete":{},"serverContent":{
        "inputTranscription":{"text":"hi"},"outputTranscription":{"text":5},
        "modelTurn":{"parts":[{"text":"t"},{"inlineData":{"data":"AAA="}},{"inlineData":{"mimeType":"audio/wav","data":"!"}}]},
        "interrupted":"yes","turnComplete":true}})");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->setupComplete);
    EXPECT_FALSE(m->goAway);
    ASSERT_TRUE(m->content);
    ASSERT_TRUE(m->content->input);
    EXPECT_EQ(m->content->input->text, "hi");
    EXPECT_FALSE(m->content->input->finished);
    // The number in "text" makes the whole output transcription absent, not one with an empty
    // text.
    EXPECT_FALSE(m->content->output);
    ASSERT_EQ(m->content->parts.size(), 3u);
    EXPECT_EQ(m->content->parts[0].text, "t");
    EXPECT_FALSE(m->content->parts[1].mimeType);
    // AAA= decodes to two zero bytes, so data that is all zeros still counts as present.
    EXPECT_EQ(m->content->parts[1].data, std::string(2, '\0'));
    // The part itself stays in the list although its data does not decode.
    EXPECT_FALSE(m->content->parts[2].data);
    EXPECT_FALSE(m->content->interrupted);
    EXPECT_TRUE(m->content->turnComplete);
}

// Frames the general reader refuses are no messages, a repeated key is read as its last value, and a frame
// longer than any before it (seconds of voice) is read whole.
TEST(GeminiMessages, ParsingTakesFramesAsTheGeneralReaderDoes) {
    // The 300 brackets are balanced, so only the nesting depth is a reason to refuse this frame.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // The others have text after the object, a missing brace, a byte that is not valid UTF-8, and
    // nothing at all.
    for (const std::string& refused : {std::string(R"({"setupComplete":{}} x)"), std::string(R"({"setupComplete":{})"),
                                       R"({"serverContent":)" + deep + "}", std::string("{\"a\":\"\xff\"}"), std::string()})
        EXPECT_FALSE(parseServerMessage(refused)) << refused.substr(0, 40);
    auto repeated = parseServerMessage(R"({"serverContent":{"turnComplete":false,"turnComplete":true,
        "inputTranscription":{"text":"first"},"inputTranscription":{"text":"last","finished":true}}})");
    ASSERT_TRUE(repeated && repeated->content && repeated->content->input);
    EXPECT_TRUE(repeated->content->turnComplete);
    EXPECT_EQ(repeated->content->input->text, "last");
    EXPECT_TRUE(repeated->content->input->finished);
    // 300000 bytes become 400000 Base64 characters, well past the 64 KiB the parser starts with,
    // so this frame makes it grow.
    const std::string voice(300000, '\x01');
    auto longest = parseServerMessage(R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":")" +
                                      base64Encode(voice) + R"("}}]}}})");
    ASSERT_TRUE(longest && longest->content && longest->content->parts.size() == 1);
    EXPECT_EQ(longest->content->parts[0].data, voice);
}

}  // namespace
}  // namespace ondrel::gemini
