/*
 * Runs a sound classifier over a piece of audio and reduces its windows to one peak for speech and
 * one for music, taken independently. The 16-bit overload converts and forwards to the float one,
 * so both share the same padding and failure handling.
 */
#include "app/audio/sound_kind.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/settings/debug_log.h"
#include "platform/sound/sound_classifier.h"

namespace ondrel {

using platform::sound::SoundClassifier;

const platform::audio::AudioFormat& SoundKind::format() {
  static const auto shared = platform::audio::AudioFormat::float32Mono(16000);
  return shared;
}

std::optional<SoundKind::Verdict> SoundKind::judge(std::span<const float> samples) {
  if (samples.empty()) return std::nullopt;
  // 8000 samples become 16000 with 8000 trailing zeros, while 20000 stay 20000.
  const size_t frames = std::max<size_t>(samples.size(), 16000);
  std::vector<float> buffer(frames, 0.0f);
  std::copy(samples.begin(), samples.end(), buffer.begin());

  std::string error;
  auto classifier = SoundClassifier::create({1.0, 0.5}, &error);
  if (!classifier) {
    debugLog("sound kind: " + error);
    return std::nullopt;
  }
  Verdict verdict;
  int windows = 0;
  for (const auto& result : classifier->analyze(buffer)) {
    ++windows;
    verdict.speech = std::max(verdict.speech, result.confidence("speech"));
    verdict.music = std::max(verdict.music, result.confidence("music"));
  }
  // Without this, a run with no windows would look like a verdict of zero for both.
  if (windows < 1) return std::nullopt;
  return verdict;
}

std::optional<SoundKind::Verdict> SoundKind::judge(std::span<const int16_t> samples) {
  std::vector<float> floats(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) floats[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return judge(std::span<const float>(floats));
}

}  // namespace ondrel
