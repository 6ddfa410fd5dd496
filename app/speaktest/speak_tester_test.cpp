/*
 * Checks the sample sentences, the voice language choice, speech synthesis and the playback of
 * recordings. The first two tests are plain look-ups with no fixture. The synthesis test waits on
 * a task in a main loop, with a limit of 60 s per call. The playback tests use a simulated audio
 * system: each one writes a WAV file of constant level, calls play(), moves the time on with
 * advance(), then looks at both the playing value and the samples that reached the speakers.
 */
#include "app/speaktest/speak_tester.h"

#include <gtest/gtest.h>

#include "app/audio/sim_system_fixture_test.h"
#include "app/settings/app_settings.h"
#include "platform/audio/audio_file.h"
#include "platform/storage/defaults.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

TEST(SpeakTesterSample, SentencePerLanguage) {
  const std::string english = "Let's finalize the plan next Wednesday, then set up another review.";
  const std::string chinese = "我们下周三把方案定下来，然后再约一次评审。";
  // The region part does not change the sentence: three Chinese codes share one text. A language
  // without its own sentence (it-IT), an empty code and a code with nothing before the dash all
  // fall back to English.
  const std::pair<const char*, std::string> cases[] = {
      {"zh-CN", chinese},
      {"zh-Hant", chinese},
      {"zh-TW", chinese},
      {"ja-JP", "来週の水曜日に計画を決めて、もう一度レビューしましょう。"},
      {"ko", "다음 주 수요일에 계획을 확정하고 다시 검토합시다."},
      {"es-ES", "Cerremos el plan el próximo miércoles y luego hagamos otra revisión."},
      {"fr", "Finalisons le plan mercredi prochain, puis refaisons une revue."},
      {"de-DE", "Lass uns den Plan nächsten Mittwoch festlegen und dann noch einmal prüfen."},
      {"pt-BR", "Vamos fechar o plano na próxima quarta e depois fazer outra revisão."},
      {"en-US", english},
      {"it-IT", english},
      {"", english},
      {"-x", english},
  };
  for (const auto& [code, sentence] : cases) EXPECT_EQ(SpeakTester::sampleSentence(code), sentence) << code;
}

TEST(SpeakTesterSample, VoiceLanguage) {
  // Chinese codes collapse to zh-CN whatever their script or region, while other codes come back
  // unchanged.
  EXPECT_EQ(SpeakTester::voiceLanguage("zh-Hant"), "zh-CN");
  EXPECT_EQ(SpeakTester::voiceLanguage("zh-TW"), "zh-CN");
  EXPECT_EQ(SpeakTester::voiceLanguage("zh"), "zh-CN");
  EXPECT_EQ(SpeakTester::voiceLanguage("en-US"), "en-US");
  EXPECT_EQ(SpeakTester::voiceLanguage("de-DE"), "de-DE");
}

class SynthesizeTest : public testing::MainLoopTest {};

TEST_F(SynthesizeTest, TheSampleSentenceIsSpokenOnThisMachine) {
  for (const char* locale : {"zh-CN", "zh-TW", "en-US", "de-DE"}) {
    SCOPED_TRACE(locale);
    auto buffers = testing::runTask(SpeakTester::synthesize(SpeakTester::sampleSentence(locale), locale), 60s);
    ASSERT_TRUE(buffers);
    double seconds = 0;
    for (const auto& b : *buffers) seconds += b->duration();
    // The bounds are wide because pace differs between voices; they catch speech that is cut short
    // or runs on.
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 15);
  }
  // Empty text is a success with no buffers, not a failure, so the result is checked before its
  // contents.
  auto nothing = testing::runTask(SpeakTester::synthesize("", "en-US"), 60s);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

class PlaybackTest : public audio_test::SimSystemTest {
protected:
  // Members are built in this order: settings needs defaults, and tester needs settings.
  uint32_t speakers = output("spk", "Speakers");
  rt::Timer pump = system->runOnClock(10ms, loop());
  platform::storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"en"}; }};
  std::shared_ptr<SpeakTester> tester = SpeakTester::make(nullptr, nullptr, settings);

  PlaybackTest() { system->setDefaultOutput(speakers); }

  std::filesystem::path tone(const char* name, double seconds, float level) {
    const auto path = dirs.tmp() / name;
    platform::audio::FileSettings s;
    s.type = platform::audio::FileType::wav;
    s.pcmFormat = platform::audio::CommonFormat::float32;
    auto file = platform::audio::AudioFile::openForWriting(path, s, AudioFormat::float32Mono(48000));
    EXPECT_TRUE(file);
    // Each sample has the same value, so the peak heard equals the level: 1.0 s at 0.25 is 48000
    // samples of 0.25.
    file->write(*PCMBuffer::fromFloats(48000, std::vector<float>(static_cast<size_t>(48000 * seconds), level)));
    file->close();
    return path;
  }
  float loudest() {
    float peak = 0;
    for (float v : system->played(speakers)) peak = std::max(peak, std::fabs(v));
    return peak;
  }
};

TEST_F(PlaybackTest, PlaysOnTheDefaultOutputForTheFilesLength) {
  const auto heard = tone("heard.wav", 1.0, 0.25f);
  tester->play(heard);
  EXPECT_EQ(tester->playing.peek(), heard);
  advance(500ms);
  EXPECT_NEAR(loudest(), 0.25f, 0.02f);
  // Now at 1.15 s, past the 1.0 s of sound but short of 1.2 s; the next step reaches 1.25 s.
  advance(650ms);
  EXPECT_EQ(tester->playing.peek(), heard);  // until the length plus 0.2 s
  advance(100ms);
  EXPECT_EQ(tester->playing.peek(), std::nullopt);
}

TEST_F(PlaybackTest, ASecondPressStopsAndAnotherRecordingSwitches) {
  const auto heard = tone("heard.wav", 2.0, 0.25f);
  const auto mic = tone("mic.wav", 2.0, 0.5f);
  tester->play(heard);
  advance(300ms);
  // Playing the file that is already playing stops it.
  tester->play(heard);
  EXPECT_EQ(tester->playing.peek(), std::nullopt);
  // Drops what was heard before the stop, so the peak below covers only the time after it.
  system->clearPlayed();
  advance(300ms);
  EXPECT_EQ(loudest(), 0.0f);

  tester->play(heard);
  advance(300ms);
  tester->play(mic);
  EXPECT_EQ(tester->playing.peek(), mic);
  advance(100ms);
  system->clearPlayed();
  advance(300ms);
  // If both files still sounded together, the peak would be near 0.75.
  EXPECT_NEAR(loudest(), 0.5f, 0.02f);
  // The first recording's end does not clear the second.
  advance(1700ms);
  // The first file started 2.4 s ago, past its end at 2.2 s; the second has run 2.1 s, so it has
  // 0.1 s left.
  EXPECT_EQ(tester->playing.peek(), mic);
  advance(500ms);
  EXPECT_EQ(tester->playing.peek(), std::nullopt);

  tester->play(std::nullopt);
  EXPECT_EQ(tester->playing.peek(), std::nullopt);
}

TEST_F(PlaybackTest, AnUnreadableFileShowsBrieflyAndPlaysNothing) {
  const auto missing = dirs.tmp() / "gone.wav";
  // With no length to play, the path is still shown for the extra 0.2 s, which is over at 250 ms.
  tester->play(missing);
  EXPECT_EQ(tester->playing.peek(), missing);
  advance(250ms);
  EXPECT_EQ(tester->playing.peek(), std::nullopt);
  EXPECT_EQ(loudest(), 0.0f);
  EXPECT_TRUE(log.contains("speak test: cannot play"));
}

}  // namespace
}  // namespace ondrel
