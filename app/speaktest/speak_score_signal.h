#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

// The speak-back test's acoustic and judge-reply readers (the word tokens live with the speaking engine).
namespace SpeakScore {

// The acoustic summary of a mono sample list, in 10-ms windows.
struct Signal {
  double onset = 0;  // seconds to the first active window
  bool silent = true;
  double peakDB = -120;
  int clipped = 0;   // samples at or above 0.999 in magnitude
  double active = 0;  // active windows ÷ 100
  bool operator==(const Signal&) const = default;
};

// A window is active when its root mean square exceeds `threshold`.
Signal signal(const std::vector<float>& samples, double rate, double threshold);
// `count` level bars (1.4 × the peak of each slice, at most 1); one per sample when there are fewer.
std::vector<float> bars(const std::vector<float>& samples, int count);

struct Judgement {
  int score = 0;
  std::string issue;
  bool operator==(const Judgement&) const = default;
};
// The judge's JSON object between the reply's first "{" and last "}"; none when it cannot be read.
std::optional<Judgement> parseJudge(std::string_view reply);

}  // namespace SpeakScore

}  // namespace ondrel
