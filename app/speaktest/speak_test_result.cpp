/*
 * Turns a filled result into a verdict and a text report, and maps stages to numbers and names.
 * The report takes its verdict from passed(), so the two cannot disagree. Both only read the
 * fields, so the scoring must be done before either is called. Missing times print as a dash,
 * which keeps them apart from a measured zero.
 */
#include "app/speaktest/speak_test_result.h"

#include "app/settings/localization.h"
#include "platform/text/c_format.h"

namespace ondrel {
namespace {

using platform::text::cFormat;

std::string seconds(const std::optional<double>& value) { return value ? cFormat("%.2f s", *value) : "-"; }

}  // namespace

const std::vector<SpeakTestResult::Stage>& SpeakTestResult::allStages() {
  static const std::vector<Stage> stages{Stage::mic, Stage::recognize, Stage::translate, Stage::voice, Stage::room};
  return stages;
}

std::optional<SpeakTestResult::Stage> SpeakTestResult::stage(int raw) {
  // The bounds repeat the enum's first and last values; a new stage needs them widened, and an
  // entry in allStages() and name().
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<Stage>(raw);
}

const char* SpeakTestResult::name(Stage stage) {
  switch (stage) {
    case Stage::mic: return "mic";
    case Stage::recognize: return "recognize";
    case Stage::translate: return "translate";
    case Stage::voice: return "voice";
    case Stage::room: return "room";
  }
  return "";
}

bool SpeakTestResult::passed() const {
  if (broken) return false;
  // The kind is checked first because a back-translation carries score 0 and would otherwise fail.
  return !(meaning.kind == Meaning::Kind::score && meaning.score < 60);
}

std::string SpeakTestResult::report() const {
  std::string out = appDisplayName() + " speak-back test (" + (sample ? "sample" : "voice") + ") " + from +
                    " \u2192 " + to;
  out += "\nverdict: ";
  out += passed() ? "pass" : "fail";
  if (broken) out += std::string(" at ") + name(*broken);
  out += "\nreleased \u2192 room hears: " + seconds(firstHeard);
  out += "\n  recognize " + seconds(recognize) + " \u00b7 translate " + seconds(translate) + " via " + via +
         " \u00b7 first audio " + seconds(synth) + " \u00b7 to virtual mic " + seconds(arrive);
  out += "\nvoice: " + voice + " \u2192 " + outputName;
  if (!outputIsVirtualMic) out += " (not the virtual mic)";
  out += cFormat("\nroom audio: %.1f s, peak %.0f dB, clipped %d", heardSeconds, heardPeakDB, clipped);
  out += "\nintelligibility: -";
  // Left out for a back-translation, whose score of 0 was never given by a judge.
  if (meaning.kind == Meaning::Kind::score) out += "\nmeaning: " + std::to_string(meaning.score) + "/100";
  if (micPeakDB) out += cFormat("\nmic peak: %.0f dB", *micPeakDB);
  return out;
}

}  // namespace ondrel
