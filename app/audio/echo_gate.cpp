/*
 * Decides from loudness whether played sound reaches the room microphone, and keeps a deadline,
 * until_, that loud moments push forward. hold() stamps those moments; roomLevel() sorts room
 * levels by their distance from the last stamp and compares the two groups, so both need the same
 * clock. The resulting verdict, unless forced_ overrides it, gates hold(), heardWords() and
 * playedShare(). One mutex guards the state, and the Locked helpers expect it to be held already.
 */
#include "app/audio/echo_gate.h"

#include <algorithm>
#include <cstdio>

#include "app/settings/debug_log.h"
#include "platform/text/localization.h"
#include "platform/text/c_format.h"

namespace ondrel {

namespace {
template <class L>
double secondsOf(const std::vector<L>& list) {
  double total = 0;
  for (const auto& l : list) total += l.s;
  return total;
}
// Sorts a copy, so the list keeps its order. Of 30 levels, high picks index 24 and low index 6,
// which leaves out a few outliers.
template <class L>
float percentile(const std::vector<L>& list, bool high) {
  if (list.empty()) return 0;
  std::vector<float> levels;
  for (const auto& l : list) levels.push_back(l.rms);
  std::sort(levels.begin(), levels.end());
  const size_t index = high ? levels.size() * 4 / 5 : levels.size() / 5;
  return levels[std::min(index, levels.size() - 1)];
}
}  // namespace

void EchoGate::reset() {
  {
    std::lock_guard guard(lock_);
    during_.clear();
    quiet_.clear();
    // Echo is assumed until enough levels are gathered to deny it.
    measured_ = true;
  }
  debugLog("room echo: measuring again");
}

bool EchoGate::echo() const {
  std::lock_guard guard(lock_);
  return echoLocked();
}

void EchoGate::setForced(std::optional<bool> forced) {
  std::lock_guard guard(lock_);
  forced_ = forced;
}
std::optional<bool> EchoGate::forced() const {
  std::lock_guard guard(lock_);
  return forced_;
}
double EchoGate::until() const {
  std::lock_guard guard(lock_);
  return until_;
}

// Loud for at least 4 s, with no gap over 1.5 s, and no words for more than 4 s.
bool EchoGate::playingMusicLocked(double now) const {
  return now - lastLoud_ <= 1.5 && lastLoud_ - stretchStart_ >= 4 && now - lastWords_ > 4;
}

bool EchoGate::playingMusic(double now) const {
  std::lock_guard guard(lock_);
  return playingMusicLocked(now);
}

void EchoGate::hold(double now) {
  std::lock_guard guard(lock_);
  loud_.push_back(now);
  std::erase_if(loud_, [&](double t) { return now - t > 60; });
  // Must come before lastLoud_ moves, or the gap would read as zero and no new stretch would
  // begin.
  if (now - lastLoud_ > 1.5) stretchStart_ = now;
  lastLoud_ = now;
  if (!playingMusicLocked(now) && echoLocked()) until_ = std::max(until_, now + 0.4);
}

void EchoGate::heardWords(double now) {
  std::lock_guard guard(lock_);
  lastWords_ = now;
  // Counts from the loud moment, not the words: loud at 105.2 and words at 105.3 give 105.6.
  if (now - lastLoud_ < 0.4 && echoLocked()) until_ = std::max(until_, lastLoud_ + 0.4);
}

double EchoGate::playedShare(double from, double to) const {
  std::lock_guard guard(lock_);
  if (!echoLocked() || !(to > from)) return 0;
  const int n = std::max(static_cast<int>((to - from) / 0.1), 1);
  int hits = 0;
  for (int i = 0; i < n; ++i) {
    // Samples the middle of each slice; one loud moment within 0.4 s is enough to count it.
    const double t = from + (i + 0.5) * (to - from) / n;
    for (double l : loud_)
      if (std::abs(t - l) <= 0.4) {
        ++hits;
        break;
      }
  }
  return static_cast<double>(hits) / n;
}

void EchoGate::roomLevel(float rms, double seconds, double now) {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    const double since = now - lastLoud_;
    if (since <= 0.15) {
      during_.push_back({now, rms, seconds});
      std::erase_if(during_, [&](const Level& l) { return now - l.t > 20; });
    } else if (since >= 1) {
      quiet_.push_back({now, rms, seconds});
      std::erase_if(quiet_, [&](const Level& l) { return now - l.t > 60; });
    } else {
      // Too late to count as during playback, too early to count as quiet.
      return;
    }
    if (secondsOf(during_) < 3 || secondsOf(quiet_) < 3) return;
    const double ratio = percentile(during_, true) / std::max(percentile(quiet_, false), 0.0002f);
    const bool before = measured_;
    // A ratio from 2 up to 3 keeps the earlier verdict, so it does not flicker: 0.008 over 0.005
    // is 1.6 and clears it, 0.0125 over 0.005 is 2.5 and changes nothing.
    if (ratio >= 3) measured_ = true;
    else if (ratio < 2) measured_ = false;
    if (measured_ != before) {
      line = platform::text::cFormat("room echo: %s (\u00d7%.1f)", measured_ ? "speakers reach the mic" : "none", ratio);
      if (!measured_) until_ = 0;
    }
  }
  if (line) debugLog(*line);
}

std::string EchoGate::summary() const {
  std::lock_guard guard(lock_);
  return platform::text::cFormat("during=%.1fs p80=%.4f quiet=%.1fs floor=%.4f", secondsOf(during_),
                                 percentile(during_, true), secondsOf(quiet_), percentile(quiet_, false));
}

namespace RoomMicLoss {
std::string detail(const std::optional<std::string>& next, bool builtIn, bool both) {
  using platform::text::localized;
  if (next) return builtIn ? localized("已改用 Mac 自带的麦克风") : localized("已改用 ") + *next;
  return both ? localized("只听电脑了") : localized("没有别的麦克风，已暂停");
}
}  // namespace RoomMicLoss

}  // namespace ondrel
