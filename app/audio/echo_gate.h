#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// Measures whether the speakers reach the room microphone and silences the room side briefly while the
// computer plays loud audio. Times are absolute seconds. Any thread.
class EchoGate {
 public:
  void reset();
  bool echo() const;
  std::string summary() const;
  bool playingMusic(double now) const;
  void hold(double now);
  void heardWords(double now);
  double playedShare(double from, double to) const;
  void roomLevel(float rms, double seconds, double now);
  double until() const;
  void setForced(std::optional<bool> forced);
  std::optional<bool> forced() const;

 private:
  struct Level {
    double t;
    float rms;
    double s;
  };
  bool echoLocked() const { return forced_ ? *forced_ : measured_; }
  bool playingMusicLocked(double now) const;

  mutable std::mutex lock_;
  double until_ = 0;
  double lastLoud_ = -1e300, stretchStart_ = -1e300, lastWords_ = -1e300;
  std::vector<Level> during_, quiet_;
  bool measured_ = true;
  std::vector<double> loud_;
  std::optional<bool> forced_;
};

namespace RoomMicLoss {
std::string detail(const std::optional<std::string>& next, bool builtIn, bool both);
}

}  // namespace ondrel
