#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/pcm_converter.h"
#include "app/speaktest/audio_file_player.h"
#include "app/speaktest/speak_test_result.h"
#include "app/speaktest/speak_test_scoring.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"

namespace ondrel {

class AppSettings;
class RivoZuvizo;
class SpeakEngine;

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

  bool busy() const { return phase.peek() != Phase::idle && phase.peek() != Phase::done; }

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

  std::shared_ptr<SpeakEngine> speak_;
  std::shared_ptr<RivoZuvizo> dora_;
  AppSettings& settings_;
  std::unique_ptr<AudioFilePlayer> player_;
};

}  // namespace ondrel
