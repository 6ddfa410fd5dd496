/*
 * Runs the recorder on a hand-moved clock with a fake microphone and a scripted transcriber.
 * speak() feeds a tone and advances time, which also drives the recorder's 100 ms timer. finish()
 * leaves the phase at checking, and runUntilIdle() then lets the verdict arrive. The tests read
 * the phase, the transcript, the log and the WAV file to cover length limits, pace, cancelling and
 * start errors.
 */
#include "app/speaking/voice_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/settings/captured_log.h"
#include "app/speaking/voice_reference.h"
#include "platform/storage/files.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Kind = VoiceRecorder::PhaseKind;

// A microphone that the test feeds by hand, as the capture thread would.
class FakeMic : public AudioSource {
public:
  // A given failure is what start() returns; without one the start succeeds.
  explicit FakeMic(std::optional<AudioError> failure) : failure_(std::move(failure)) {}
  std::optional<AudioError> start() override { return failure_; }
  void stop() override { stopped = true; }
  bool stopped = false;

private:
  std::optional<AudioError> failure_;
};

// The recorder's callbacks read the members at call time, so a test changes heard or startFailure
// between recordings. The recorder is declared last and so destroyed first, while everything its
// callbacks use still exists.
class VoiceRecorderTest : public testing::MainLoopTest {
protected:
  testing::ScopedTempDirs dirs;
  CapturedLog log{dirs.root() / "log.txt"};
  // Not owned: the recorder holds the microphone and destroys it when a recording stops, so this
  // is valid just while one is running.
  FakeMic* mic = nullptr;
  std::optional<AudioError> startFailure;
  std::string heard;
  std::optional<std::string> hearingFailure;
  int transcriptions = 0;
  VoiceRecorder recorder{[this](const std::optional<OutputDevice>&) {
                           auto m = std::make_unique<FakeMic>(startFailure);
                           mic = m.get();
                           return m;
                         },
                         [this](std::vector<uint8_t> wav, double, std::string) -> rt::Task<VoiceRecorder::Heard> {
                           ++transcriptions;
                           // 44 bytes is the WAV header alone, so more means that samples were
                           // recorded.
                           EXPECT_GT(wav.size(), 44u);
                           co_return VoiceRecorder::Heard{heard, hearingFailure};
                         }};

  // `seconds` of a 200 Hz tone at 48 kHz, fed in 100 ms buffers while the clock moves.
  void speak(double seconds) {
    // Must not run past the 30 second limit, where the recorder destroys the microphone. speak(30)
    // ends on the very step that reaches it. Rounding keeps 7.9 s at 79 steps.
    const int steps = static_cast<int>(std::lround(seconds * 10));
    for (int i = 0; i < steps; ++i) {
      std::vector<float> s(4800);
      // 4800 samples at 48 kHz are 100 ms and hold 20 whole periods of the tone, so consecutive
      // buffers join without a jump.
      for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 200 * j / 48000));
      if (mic && mic->onAudio) mic->onAudio(PCMBuffer::fromFloats(48000, s));
      advance(100ms);
    }
  }
};

TEST_F(VoiceRecorderTest, LengthRules) {
  recorder.start("zh-CN");
  speak(7.9);
  recorder.finish();
  EXPECT_EQ(recorder.phase(), (VoiceRecorder::Phase{Kind::failed, "录音太短了，请至少朗读 8 秒"}));
  // A recording that is too short is refused before the transcriber is asked.
  EXPECT_EQ(transcriptions, 0);

  recorder.start("zh-CN");
  speak(8);
  recorder.finish();
  EXPECT_EQ(recorder.phase().kind, Kind::checking);
  runUntilIdle();
  // The length is accepted, but heard is still empty, so the text check fails.
  EXPECT_EQ(recorder.phase(), (VoiceRecorder::Phase{Kind::failed, "没听清录音内容，请换个安静的地方再录一次"}));

  // At 30 s the recorder finishes by itself.
  recorder.start("zh-CN");
  speak(30);
  runUntilIdle();
  EXPECT_EQ(recorder.phase().kind, Kind::failed);
  // The timer stops with the recording, so the length stays where the limit caught it.
  EXPECT_NEAR(recorder.seconds(), 30, 1e-9);
  EXPECT_EQ(transcriptions, 2);
}

// A hearing request that failed shows its own message; "not heard" stays for a reading heard as almost nothing.
TEST_F(VoiceRecorderTest, AFailedHearingShowsItsOwnMessage) {
  hearingFailure = "没能听写这段录音：HTTP 500";
  recorder.start("zh-CN");
  speak(10);
  recorder.finish();
  runUntilIdle();
  EXPECT_EQ(recorder.phase(), (VoiceRecorder::Phase{Kind::failed, "没能听写这段录音：HTTP 500"}));
  // The failure ends the check before any text is stored.
  EXPECT_EQ(recorder.transcript(), "");
}

TEST_F(VoiceRecorderTest, HeardReadingsAreJudgedByPace) {
  struct Case {
    const char* heard;
    VoiceRecorder::Phase phase;
    const char* logLine;
  };
  // The tone has no pauses, so the whole 10 s count as speech. The third text has three characters
  // after trimming and is refused before a pace is logged, hence no log line.
  const Case cases[] = {
      // 10 s of reading: 30 characters is 3.0/s, 20 is 2.0/s (too slow for Chinese).
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", {Kind::ready, ""}, "voice clone: 30 chars, pace 3.0/s"},
      {"一二三四五六七八九十一二三四五六七八九十",
       {Kind::failed, "读得有点慢，克隆的声音也会这么慢。请用平时说话的语速再录一次"},
       "voice clone: 20 chars, pace 2.0/s"},
      {" 嗯嗯啊 ", {Kind::failed, "没听清录音内容，请换个安静的地方再录一次"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heard);
    heard = c.heard;
    recorder.start("zh-CN");
    speak(10);
    recorder.finish();
    runUntilIdle();
    EXPECT_EQ(recorder.phase(), c.phase);
    if (c.logLine) {
      EXPECT_TRUE(log.contains(c.logLine)) << log.text();
      // Holds for these texts because they have no outer spaces to trim.
      EXPECT_EQ(recorder.transcript(), c.heard);
    }
  }
  // The recording is a 16 kHz WAV of what was said.
  EXPECT_NEAR(platform::storage::readFile(recorder.url())->size(), 44 + 10 * 16000 * 2, 640);  // less the resampler's delay
}

TEST_F(VoiceRecorderTest, FinishOutsideRecordingAndCancel) {
  recorder.finish();
  EXPECT_EQ(recorder.phase().kind, Kind::idle);
  recorder.start("en-US");
  speak(1);
  // The tone's peak of 0.3 times the meter's gain of 2.5 gives about 0.75.
  EXPECT_GT(recorder.level(), 0.5f);
  recorder.cancel();
  EXPECT_EQ(recorder.phase().kind, Kind::idle);
  EXPECT_EQ(recorder.level(), 0);
  EXPECT_FALSE(platform::storage::entryExists(recorder.url()));
  recorder.finish();
  EXPECT_EQ(recorder.phase().kind, Kind::idle);

  // A cancel while checking wins over the late transcription.
  heard = "one two three four five six seven eight";
  recorder.start("en-US");
  speak(9);
  recorder.finish();
  // Comes before the loop runs, so the answer finds the phase idle. Uncancelled, this text is long
  // enough to get past the character check.
  recorder.cancel();
  runUntilIdle();
  EXPECT_EQ(recorder.phase().kind, Kind::idle);

  // No usable input format, and a unit that does not start.
  startFailure = AudioError{-1, "没有可用的麦克风"};
  // Code -1 replaces the source's own message with the hint about permission; other codes append
  // that message, as -50 does below.
  recorder.start("en-US");
  EXPECT_EQ(recorder.phase(), (VoiceRecorder::Phase{Kind::failed, "麦克风没收到声音，请检查麦克风权限"}));
  startFailure = AudioError{-50, "engine start failed (-50)"};
  recorder.start("en-US");
  EXPECT_EQ(recorder.phase(), (VoiceRecorder::Phase{Kind::failed, "无法打开麦克风：engine start failed (-50)"}));
}

TEST_F(VoiceRecorderTest, WithoutATranscriberNothingIsHeard) {
  // Its factory points mic at the new microphone, so speak() feeds this recorder and not the
  // fixture's.
  VoiceRecorder deaf([this](const std::optional<OutputDevice>&) {
    auto m = std::make_unique<FakeMic>(std::nullopt);
    mic = m.get();
    return m;
  });
  deaf.start("zh-CN");
  speak(8);
  deaf.finish();
  runUntilIdle();
  EXPECT_EQ(deaf.phase(), (VoiceRecorder::Phase{Kind::failed, "没听清录音内容，请换个安静的地方再录一次"}));
}

}  // namespace
}  // namespace ondrel
