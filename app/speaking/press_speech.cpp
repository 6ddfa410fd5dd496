/*
 * Judges a press twice: by its samples, before anything is sent, and later by the text heard in
 * it. The sample check compares frame loudness with a threshold drawn from the press itself; the
 * text check cuts lower-cased text into words at non-letters and looks each up in a fixed set.
 * Neither keeps state between calls.
 */
#include "app/speaking/press_speech.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/text/unicode.h"

namespace ondrel::PressSpeech {

namespace {

constexpr size_t kFrame = 480;  // 30 ms at 16 kHz

const std::unordered_set<std::string>& fillers() {
  static const std::unordered_set<std::string> set{"嗯", "啊", "呃", "哦", "唔", "额", "噢", "哎", "um", "uh", "hmm",
                                                   "hm", "mm", "mhm", "ah", "oh", "er", "えー", "あの", "음", "어"};
  return set;
}

// A word is a list of characters (grapheme clusters).
bool passes(const std::vector<std::string>& word) {
  std::string joined;
  for (const auto& c : word) joined += c;
  if (fillers().contains(joined)) return true;
  // A drawn-out sound passes when its one repeated character is itself listed: "嗯嗯嗯" does, but
  // "mmm" does not, as "mm" is in the set and "m" is not.
  if (word.size() < 2) return false;
  if (std::any_of(word.begin(), word.end(), [&](const std::string& c) { return c != word[0]; })) return false;
  return fillers().contains(word[0]);
}

bool isLetterCharacter(const std::string& character) {
  const std::u32string scalars = platform::text::toCodepoints(character);
  return !scalars.empty() && platform::text::isLetter(scalars[0]);
}

}  // namespace

bool spoken(std::span<const int16_t> samples) {
  const size_t frames = samples.size() / kFrame;
  if (frames == 0) return false;
  std::vector<double> levels(frames);
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) {
      const double v = samples[i] / 32768.0;
      sum += v * v;
    }
    levels[f] = std::sqrt(sum / kFrame);
  }
  std::vector<double> sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  // The level a tenth of the way up stands for the background. At 0.00061 (samples of 20), three
  // times that is 0.0018, which the clamp lifts to 0.0063.
  const double noise = sorted[frames / 10];
  const double threshold = std::clamp(3 * noise, 0.0063, 0.016);
  const auto voiced = std::count_if(levels.begin(), levels.end(), [&](double l) { return l >= threshold; });
  return static_cast<double>(voiced) * kFrame / 16000.0 >= 0.3;
}

bool filler(std::string_view text) {
  std::vector<std::string> word;
  for (const auto& character : platform::text::graphemes(platform::text::lowercased(text))) {
    if (isLetterCharacter(character)) {
      word.push_back(character);
      continue;
    }
    if (!word.empty() && !passes(word)) return false;
    word.clear();
  }
  return word.empty() || passes(word);
}

}  // namespace ondrel::PressSpeech
