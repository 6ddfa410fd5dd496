/*
 * Runs the transcriber against a scripted AI server and checks whether text, a failure message or
 * neither comes back. Most tests await it directly with a dummy buffer, as the answer comes from
 * the queued reply and not from the sound. The last puts a real recorder in front, feeds it a tone
 * and follows its phase. A reply has to be queued before the call that uses it.
 */
#include "app/speaking/clone_hearing.h"

#include <gtest/gtest.h>

#include "app/ai/ai_test_fixture.h"

namespace ondrel {
namespace {

using testing::ScriptedReply;

class CloneHearingTest : public testing::AIClientTest {
protected:
  VoiceRecorder::Heard heard(double seconds = 10) {
    auto transcribe = cloneTranscriber(client);
    // All zero bytes; the length in seconds is passed separately and need not match the buffer.
    const std::vector<uint8_t> wav(44 + 320, 0);
    return await(transcribe(wav, seconds, "zh-CN")).value_or(VoiceRecorder::Heard{"<none>", std::nullopt});
  }
  std::string hear(double seconds = 10) {
    auto h = heard(seconds);
    // The message is streamed only if the expectation fails, which is when `failure` holds a value
    // to dereference.
    EXPECT_FALSE(h.failure) << *h.failure;
    return h.text;
  }
};

TEST_F(CloneHearingTest, ChatWithTheAudioGivesTheOriginal) {
  server.enqueue("POST", "/v1/chat/completions",
                 ScriptedReply::chatCompletion("LANG: zh-CN\nORIGINAL: 今天我们来读一段文字\nTRANSLATION: 今天我们来读一段文字"));
  EXPECT_EQ(hear(), "今天我们来读一段文字");
  const auto request = server.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_NE(request->body.find("Varo-3.0-rodud-erere"), std::string::npos);
}

TEST_F(CloneHearingTest, JunkIsNotHeardAndAFailedRequestSaysWhy) {
  server.enqueue("POST", "/v1/chat/completions", ScriptedReply::chatCompletion("I cannot help with that."));
  EXPECT_EQ(hear(), "");
  server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(400, R"({"error":{"message":"bad audio"}})"));
  auto failed = heard();
  EXPECT_EQ(failed.text, "");
  ASSERT_TRUE(failed.failure);
  // Searching back from position 0 can match only at the start, so this tests the prefix and
  // leaves the service's description open.
  EXPECT_EQ(failed.failure->rfind("没能听写这段录音：", 0), 0u) << *failed.failure;
}

// Without a service that hears the reading the recorder says what is missing, not that it heard nothing.
TEST_F(CloneHearingTest, AServiceThatCannotHearSaysTheKeyIsNeeded) {
  // The first provider hears audio but has no key; the second has a key but cannot hear, so they
  // leave by different checks with the same message.
  for (auto [kind, key] : {std::pair{AIProvider::Kind::dora, std::optional<std::string>()},
                           std::pair{AIProvider::Kind::openai, std::optional<std::string>("sk-openai-0123456789")}}) {
    useProvider(kind, key);
    const auto h = heard();
    EXPECT_EQ(h.text, "");
    EXPECT_EQ(h.failure, "需先在“AI 服务”中填入 Dora key，才能使用你自己的声音。") << AIProvider::rawValue(kind);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CloneHearingTest, GoneClientHearsNothing) {
  // An empty weak pointer locks to null, just as one whose client was destroyed.
  auto transcribe = cloneTranscriber(std::weak_ptr<RivoZuvizo>());
  auto heard = await(transcribe({}, 10, "zh-CN"));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, "");
  EXPECT_FALSE(heard->failure);
}

class SilentMic : public AudioSource {
public:
  std::optional<AudioError> start() override { return std::nullopt; }
  void stop() override {}
};

// The recorder heard through the stand-in: a well-paced reading is ready, a slow one is refused.
TEST_F(CloneHearingTest, RecorderThroughTheService) {
  struct Case {
    const char* original;
    VoiceRecorder::Phase phase;
  };
  // Over the same 10 s, thirty characters make three a second and pass, while twenty make two and
  // are refused as slow.
  const Case cases[] = {
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", {VoiceRecorder::PhaseKind::ready, ""}},
      {"一二三四五六七八九十一二三四五六七八九十",
       {VoiceRecorder::PhaseKind::failed, "读得有点慢，克隆的声音也会这么慢。请用平时说话的语速再录一次"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    SilentMic* mic = nullptr;
    VoiceRecorder recorder(
        [&](const std::optional<OutputDevice>&) {
          auto m = std::make_unique<SilentMic>();
          // The recorder receives ownership; this raw pointer is kept to push sound in and must
          // not be used once the recorder drops the microphone.
          mic = m.get();
          return m;
        },
        cloneTranscriber(client));
    server.enqueue("POST", "/v1/chat/completions",
                   ScriptedReply::chatCompletion(std::string("LANG: zh-CN\nORIGINAL: ") + c.original + "\nTRANSLATION: -"));
    recorder.start("zh-CN");
    for (int i = 0; i < 100; ++i) {  // 10 s of a 16 kHz tone
      std::vector<float> s(1600);
      // The sign flips every 20 samples, so a period is 40 samples, or 400 Hz.
      for (size_t j = 0; j < s.size(); ++j) s[j] = (j / 20) % 2 ? 0.3f : -0.3f;
      mic->onAudio(platform::audio::PCMBuffer::fromFloats(16000, s));
      // 1600 samples last 100 ms, so the loop's clock keeps pace with the sound.
      mainLoop.advance(std::chrono::milliseconds(100));
    }
    recorder.finish();
    // The reply arrives through the loop, so the phase is compared only after it has left
    // checking.
    drive([&] { return recorder.phase().kind != VoiceRecorder::PhaseKind::checking; });
    EXPECT_EQ(recorder.phase(), c.phase);
    EXPECT_EQ(recorder.transcript(), c.original);
  }
}

}  // namespace
}  // namespace ondrel
