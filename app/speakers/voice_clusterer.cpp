/*
 * Groups speech embeddings into voices by comparing each with the running sum of every voice so
 * far. A match is added to its sum, and a label is an index into `sums`, so entries must keep
 * their places.
 */
#include "app/speakers/voice_clusterer.h"

#include <cmath>
#include <limits>

namespace ondrel {

std::optional<int64_t> VoiceClusterer::label(const std::vector<float>& embedding, double seconds) {
  for (const auto& s : sums)
    if (s.size() != embedding.size()) return std::nullopt;
  float best = -1;
  std::optional<size_t> bestIndex;
  for (size_t i = 0; i < sums.size(); ++i) {
    const auto& s = sums[i];
    float dot = 0, squares = 0;
    for (size_t k = 0; k < embedding.size(); ++k) {
      dot += embedding[k] * s[k];
      squares += s[k] * s[k];
    }
    const float norm = std::sqrt(squares);
    // A voice emptied by `merge` has norm 0 and scores 0, without a division by zero.
    const float score = norm > std::numeric_limits<float>::epsilon() ? dot / norm : dot * 8388608.0f;
    if (score > best) {
      best = score;
      bestIndex = i;
    }
  }
  if (bestIndex && best >= threshold) {
    auto& s = sums[*bestIndex];
    for (size_t k = 0; k < embedding.size(); ++k) s[k] += embedding[k];
    return int64_t(*bestIndex);
  }
  // An unmatched segment that is too short gets no label and changes no sum.
  if (seconds >= openSeconds) {
    sums.push_back(embedding);
    return int64_t(sums.size() - 1);
  }
  return std::nullopt;
}

void VoiceClusterer::merge(int64_t from, int64_t into) {
  const auto count = int64_t(sums.size());
  if (from < 0 || into < 0 || from >= count || into >= count || from == into) return;
  auto& target = sums[size_t(into)];
  auto& source = sums[size_t(from)];
  if (source.size() != target.size()) return;
  for (size_t k = 0; k < target.size(); ++k) target[k] += source[k];
  // Zeroed, not erased: after merging 0 into 2, voice 1 is still index 1.
  source.assign(source.size(), 0.0f);
}

}  // namespace ondrel
