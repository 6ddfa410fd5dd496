/*
 * Summarizes a recording's loudness, reduces it to level bars for display and reads the score out
 * of a judge's reply. The three functions are independent: they share no state, leave their input
 * unchanged and can be called in any order. Unusable input gives an empty or silent result, not an
 * error. The reply reader tolerates text around the JSON but is strict about the score itself.
 */
#include "app/speaktest/speak_score_signal.h"
#include "platform/storage/json_coding.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ondrel::SpeakScore {

Signal signal(const std::vector<float>& samples, double rate, double threshold) {
  size_t window = rate > 0 ? static_cast<size_t>(rate / 100) : 0;
  // Rates below 200 would give 0 or 1 samples. A window of 0 would never advance the loop.
  if (window < 2) window = 1;
  Signal out;
  float largest = 0;
  long activeWindows = 0;
  bool seenActive = false;
  for (size_t start = 0; start < samples.size(); start += window) {
    const size_t end = std::min(samples.size(), start + window);
    double squares = 0;
    for (size_t i = start; i < end; ++i) {
      const float magnitude = std::fabs(samples[i]);
      if (magnitude >= 0.999f) ++out.clipped;
      largest = std::max(largest, magnitude);
      squares += static_cast<double>(samples[i]) * samples[i];
    }
    // The last window may be short, so the mean uses its real length. A level equal to the
    // threshold is not active.
    if (std::sqrt(squares / static_cast<double>(end - start)) > threshold) {
      ++activeWindows;
      if (!seenActive) out.onset = static_cast<double>(start) / rate;
      seenActive = true;
    }
  }
  out.silent = !seenActive;
  // The logarithm of zero is minus infinity, so all-zero input gets -120. A peak of 0.1 gives -20.
  out.peakDB = largest > 0 ? 20 * std::log10(static_cast<double>(largest)) : -120;
  // A short last window counts as a full 10 ms.
  out.active = static_cast<double>(activeWindows) / 100;
  return out;
}

std::vector<float> bars(const std::vector<float>& samples, int count) {
  if (samples.empty() || count <= 0) return {};
  const size_t n = static_cast<size_t>(count);
  // Rounds down, and samples past count × step are left out: 1000 samples in 56 bars give steps of
  // 17, so the last 48 are not shown.
  const size_t step = samples.size() < n ? 1 : samples.size() / n;
  std::vector<float> out;
  for (size_t start = 0; out.size() < n && start < samples.size(); start += step) {
    float peak = 0;
    for (size_t i = start; i < std::min(samples.size(), start + step); ++i) peak = std::max(peak, std::fabs(samples[i]));
    out.push_back(std::min(peak * 1.4f, 1.0f));
  }
  return out;
}

namespace {

// A decimal integer with an optional sign and nothing else.
std::optional<long long> integerText(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand. Without the
  // second check "+-5" would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "85.5" stops at the point and is refused, as is a number too
  // large for the type.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string trimBlanks(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // Line breaks are kept, since just spaces and tabs are trimmed.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<Judgement> parseJudge(std::string_view reply) {
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // A reply like "} {" has both braces in the wrong order, and the length below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const auto object = platform::storage::decodeJsonOrDiscarded(reply.substr(open, close - open + 1));
  if (!object.is_object()) return std::nullopt;
  const auto score = object.find("score");
  if (score == object.end()) return std::nullopt;
  std::optional<long long> value;
  if (score->is_number_integer()) {
    value = score->get<long long>();
  } else if (score->is_number_float()) {
    const double number = score->get<double>();
    // The range is checked first because casting a double that doesn't fit is undefined. The
    // fraction is cut toward zero, so 87.9 becomes 87.
    if (std::isfinite(number) && std::fabs(number) < 1e15) value = static_cast<long long>(std::trunc(number));
  } else if (score->is_string()) {
    value = integerText(score->get_ref<const std::string&>());
  }
  if (!value || *value < 0 || *value > 100) return std::nullopt;
  const auto issue = object.find("issue");
  // A missing issue, or one that isn't a string, becomes empty; the score still counts.
  std::string text = issue != object.end() && issue->is_string() ? issue->get<std::string>() : std::string();
  return Judgement{static_cast<int>(*value), trimBlanks(std::move(text))};
}

}  // namespace ondrel::SpeakScore
