#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ondrel::platform::sound {

// One label of a window with how sure the classifier is, 0 to 1.
struct Classification {
  std::string identifier;  // "speech", "music", "noise", "silence"
  double confidence = 0;
};

// The verdict on one analysis window.
struct ClassificationResult {
  double start = 0;     // seconds from the first sample
  double duration = 0;  // seconds
  std::vector<Classification> classifications;  // highest confidence first

  // 0 for a label the result does not carry.
  double confidence(const std::string& identifier) const;
};

struct ClassifyRequest {
  double windowDuration = 1.0;  // seconds
  double overlapFactor = 0.5;   // share of a window that the next one repeats
};

// Our own speech/music classifier: per 10 ms frame it measures energy, spectral flatness,
// harmonicity and pitch; per window it scores syllabic energy modulation, pitch movement and voicing.
// Its first duty is never to miss speech, so the speech score leans towards recall.
class SoundClassifier {
public:
  static constexpr double sampleRate = 16000;

  // nullptr (with the reason) for a window outside 0.25–10 s or an overlap outside [0, 1).
  static std::unique_ptr<SoundClassifier> create(const ClassifyRequest& request, std::string* error = nullptr);

  // Windows over 16 kHz mono samples in -1…1; a piece shorter than one window gives no result.
  std::vector<ClassificationResult> analyze(std::span<const float> samples) const;

private:
  explicit SoundClassifier(const ClassifyRequest& request) : request_(request) {}
  ClassifyRequest request_;
};

}  // namespace ondrel::platform::sound
