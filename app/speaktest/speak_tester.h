#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/loopback_recorder.h"
#include "app/audio/pcm_converter.h"
#include "app/speaktest/audio_file_player.h"
#include "app/speaktest/speak_test_result.h"
#include "app/speaktest/speak_test_scoring.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"
#include "platform/system/microphone_access.h"

namespace ondrel {

class AppSettings;
class RivoZuvizo;
class SpeakEngine;
class SpeakProbe;

// The speak-back test: one sentence through the real push-to-talk path into the virtual microphone,
// recorded there and scored. One per application; main thread.
class SpeakTester : public std::enable_shared_from_this<SpeakTester> {
public:
  enum class Phase { idle, preparing, ready, talking, working, scoring, done };
  enum class Mode { voice, sample };
  static std::string_view rawValue(Mode mode) { return mode == Mode::voice ? "voice" : "sample"; }

  static std::shared_ptr<SpeakTester> make(std::shared_ptr<SpeakEngine> speak, std::shared_ptr<RivoZuvizo> dora,
                                           AppSettings& settings);

  platform::runtime::Published<Phase> phase{Phase::idle};
  platform::runtime::Published<std::optional<SpeakTestResult::Stage>> reached{std::nullopt};
  platform::runtime::Published<std::optional<SpeakTestResult>> result{std::nullopt};
  platform::runtime::Published<std::optional<std::filesystem::path>> playing{std::nullopt};
  platform::runtime::Published<Mode> mode{Mode::voice};

  // Hooks the coordinator sets right after creating the tester.
  SpeakTestScoring::Translate translate;
  std::function<void(double seconds)> onLatency;

  // Where microphone authorisation is read and asked for; the desktop grants it.
  std::shared_ptr<platform::system::MicrophoneAccess> microphone = platform::system::MicrophoneAccess::desktop();
  // The sample sentence's synthesis (text, locale); synthesize() unless a test replaces it.
  std::function<platform::runtime::Task<std::vector<PCMBufferPtr>>(std::string, std::string)> sampleSpeech =
      &SpeakTester::synthesize;

  bool busy() const { return phase.peek() != Phase::idle && phase.peek() != Phase::done; }

  // Ignored while a run is in progress. Clears the last result and starts a run.
  void start(Mode mode);
  // The talk button, pressed (only while ready) and released (only while talking).
  void beginTalking();
  void endTalking();
  // Stops the run at whatever stage it is: no result is published and its recorder is released.
  void cancel();

  // A second press on the recording that plays stops it.
  void play(const std::optional<std::filesystem::path>& url);
  void stopPlaying();

  // The built-in sentence for a language code.
  static std::string sampleSentence(std::string_view code);
  // The text spoken on this machine by the best plain voice of the locale's language; empty when nothing
  // was rendered.
  static platform::runtime::Task<std::vector<PCMBufferPtr>> synthesize(std::string text, std::string locale);
  // The voice language synthesize() looks for: "zh-CN" for every Chinese locale.
  static std::string voiceLanguage(std::string_view locale);

private:
  SpeakTester(std::shared_ptr<SpeakEngine> speak, std::shared_ptr<RivoZuvizo> dora, AppSettings& settings);

  // Every run is a generation; one that is no longer current after a wait ends without touching anything
  // a newer run or cancel() owns.
  static platform::runtime::Task<void> run(std::shared_ptr<SpeakTester> self, Mode mode, uint64_t generation);
  platform::runtime::Task<void> watch(std::shared_ptr<SpeakProbe> probe, uint64_t generation);
  // The score step, once the recording has stopped.
  platform::runtime::Task<void> score(const SpeakProbe& probe, std::vector<PCMBufferPtr> heard, double rate,
                                      std::optional<platform::runtime::Date> startedAt, SpeakTestResult& result);
  void finish(SpeakTestResult result, std::optional<SpeakTestResult::Stage> broken, std::optional<std::string> problem);
  bool current(uint64_t generation) const { return generation == generation_ && !platform::runtime::isCancelled(); }
  // Stops a run's own recorder and clears the engine's and the tester's references to its probe and recorder,
  // where they still hold them.
  void release(const std::shared_ptr<LoopbackRecorder>& recorder, const std::shared_ptr<SpeakProbe>& probe);

  std::shared_ptr<SpeakEngine> speak_;
  std::shared_ptr<RivoZuvizo> dora_;
  AppSettings& settings_;
  std::unique_ptr<AudioFilePlayer> player_;
  std::shared_ptr<SpeakProbe> probe_;
  std::shared_ptr<LoopbackRecorder> recorder_;
  platform::runtime::TaskHandle running_;
  uint64_t generation_ = 0;
};

}  // namespace ondrel
