/*
 * Turns samples into ranked labels, one result per overlapping window. create() checks the
 * request, then analyze() measures the whole piece once as a FrameTrack, steps through it and
 * hands each window's features to score(). The speech, music and noise scores are graded
 * separately and need not add up to 1.
 */
#include "platform/sound/sound_classifier.h"

#include <algorithm>
#include <cmath>

#include "platform/sound/sound_features.h"

namespace ondrel::platform::sound {
namespace {

// A soft threshold: 0.5 at middle, about 0.73 one width above it and 0.27 one below, so a feature
// near its limit shifts a score instead of flipping it.
double rise(double x, double middle, double width) { return 1 / (1 + std::exp(-(x - middle) / width)); }

std::vector<Classification> silence() { return {{"silence", 1.0}, {"speech", 0.0}, {"music", 0.0}, {"noise", 0.0}}; }

std::vector<Classification> score(const WindowFeatures& f) {
  if (f.levelDb < -80) return silence();
  // Speech rises and falls with its syllables and never holds one pitch for long; notes do.
  const double modulated = rise(f.modulationDb, 4.5, 0.6);
  const double unsteady = 1 - rise(f.steadyShare, 0.48, 0.05);
  const double voicing = rise(f.voicedShare, 0.3, 0.06);
  // As a product, one weak factor pulls the whole score down: three factors of 0.67 give just
  // 0.30.
  const double speech = std::clamp(modulated * unsteady * voicing, 0.0, 1.0);
  // Below -62 dB only speech counts: a quiet talker through a meeting's codec peaks near -65 dB, while
  // what else is that faint is the room's floor.
  if (f.levelDb < -62 && speech < 0.3) return silence();
  const double tonal = rise(f.harmonicity, 0.6, 0.08) * rise(f.voicedShare, 0.5, 0.1);
  // Speech takes its share first: at speech 0.7, music can reach 0.3 at most.
  const double music = std::clamp(tonal * (1 - speech), 0.0, 1.0);
  const double noise = std::clamp(rise(f.flatness, 0.3, 0.05) * (1 - rise(f.harmonicity, 0.55, 0.08)), 0.0, 1.0);
  std::vector<Classification> out{{"speech", speech}, {"music", music}, {"noise", noise}, {"silence", 0.0}};
  // Stable, so equal scores keep the order speech, music, noise, silence.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  return out;
}

}  // namespace

double ClassificationResult::confidence(const std::string& identifier) const {
  for (const auto& c : classifications)
    if (c.identifier == identifier) return c.confidence;
  return 0;
}

std::unique_ptr<SoundClassifier> SoundClassifier::create(const ClassifyRequest& request, std::string* error) {
  // Written as a negated range so that NaN, which fails each comparison, is rejected too.
  if (!(request.windowDuration >= 0.25 && request.windowDuration <= 10)) {
    if (error) *error = "window duration must lie between 0.25 s and 10 s";
    return nullptr;
  }
  if (!(request.overlapFactor >= 0 && request.overlapFactor < 1)) {
    if (error) *error = "overlap factor must lie in [0, 1)";
    return nullptr;
  }
  return std::unique_ptr<SoundClassifier>(new SoundClassifier(request));
}

std::vector<ClassificationResult> SoundClassifier::analyze(std::span<const float> samples) const {
  std::vector<ClassificationResult> results;
  const size_t window = static_cast<size_t>(std::llround(request_.windowDuration * sampleRate));
  // At least 1, or an overlap very near 1 would round the hop to 0 and the loop would never
  // advance.
  const size_t hop = std::max<size_t>(1, static_cast<size_t>(std::llround(window * (1 - request_.overlapFactor))));
  const FrameTrack track(samples);
  for (size_t at = 0; at + window <= samples.size(); at += hop) {
    ClassificationResult r;
    r.start = static_cast<double>(at) / sampleRate;
    r.duration = request_.windowDuration;
    r.classifications = score(track.window(at, window));
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace ondrel::platform::sound
