#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// The outcome of one speak-back test: what was said and heard, the time of every stage, where the path
// broke and what to show, and the two recordings for playback. Filled by the run and its score step.
struct SpeakTestResult {
  // The stages of the path, in order; the sound arriving on the virtual microphone is the last.
  enum class Stage { mic = 0, recognize = 1, translate = 2, voice = 3, room = 4 };
  static const std::vector<Stage>& allStages();
  // Raw values outside 0 to 4 make no stage.
  static std::optional<Stage> stage(int raw);
  static const char* name(Stage stage);

  // The meaning check: the model's score and issue, the translation translated back, or nothing.
  struct Meaning {
    enum class Kind { score, back, unchecked };
    Kind kind = Kind::unchecked;
    int score = 0;
    std::string text;  // the issue (score) or the back-translation (back)

    static Meaning scored(int value, std::string issue) { return {Kind::score, value, std::move(issue)}; }
    static Meaning backTranslated(std::string answer) { return {Kind::back, 0, std::move(answer)}; }
    static Meaning unchecked() { return {}; }
    bool operator==(const Meaning&) const = default;
  };

  bool sample = false;
  std::string source;
  std::optional<std::string> translation;
  std::string heard;
  std::string from;
  std::string to;
  std::string via;
  std::string voice;
  std::string outputName;
  bool outputIsVirtualMic = true;
  std::optional<double> micPeakDB;
  std::optional<double> recognize;
  std::optional<double> translate;
  std::optional<double> synth;
  std::optional<double> arrive;
  std::optional<double> firstHeard;
  double heardSeconds = 0;
  double heardPeakDB = -120;
  int clipped = 0;
  std::optional<double> intelligibility;
  Meaning meaning;
  std::optional<Stage> broken;
  std::optional<std::string> problem;
  std::vector<float> bars;
  std::optional<std::filesystem::path> heardURL;
  std::optional<std::filesystem::path> micURL;

  // Nothing broke and the meaning did not score below 60; a problem text alone does not fail.
  bool passed() const;
  // The plain English report for support, lines joined by line feeds.
  std::string report() const;

  bool operator==(const SpeakTestResult&) const = default;
};

}  // namespace ondrel
