#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/pcm_converter.h"
#include "app/speaktest/speak_test_result.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace ondrel {

class AppSettings;
class RivoZuvizo;
class SpeakProbe;

// The score step of one speak-back test: the probe's texts and times, the heard recording and the meaning
// check turned into the result's numbers, broken stage and problem. Main thread.
struct SpeakTestScoring {
  using Translate = std::function<platform::runtime::Task<std::optional<std::string>>(
      std::string text, std::string from, std::string to)>;

  std::shared_ptr<RivoZuvizo> dora;
  AppSettings& settings;
  std::string targetCode;  // the engine's target language, for a probe that names none
  Translate translate;

  // Fills `result`; never fails: file errors and a failed meaning check are swallowed.
  platform::runtime::Task<void> score(const SpeakProbe& probe, std::vector<PCMBufferPtr> heard, double rate,
                                      std::optional<platform::runtime::Date> startedAt, SpeakTestResult& result);
  platform::runtime::Task<SpeakTestResult::Meaning> judge(std::string original, std::string from, std::string heard,
                                                          std::string to);

  // The received audio is not transcribed: always the empty text.
  static platform::runtime::Task<std::string> transcribe(std::vector<PCMBufferPtr> audio, std::string code);
  // The peak of a 16-bit mono WAV after its 44-byte header, in dB; −120 for no samples or silence.
  static double peakDB(std::string_view wav);
  // "OndrelSpeakTest" in the temporary folder, reused by every run.
  static std::filesystem::path folder();
};

}  // namespace ondrel
