#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ondrel {

// Online clustering of unit voice embeddings into voices numbered from 0 in the order they were opened.
struct VoiceClusterer {
  static constexpr float threshold = 0.5f;   // least cosine that joins a voice
  static constexpr double openSeconds = 2.0;  // least length that opens one

  // Element-wise sum of every embedding given to each voice; a merged-away voice keeps a zero vector.
  std::vector<std::vector<float>> sums;

  // The voice of one utterance, or nothing when it matches no voice and is too short to open one. An
  // embedding of another length than the voices held is never labelled.
  std::optional<int64_t> label(const std::vector<float>& embedding, double seconds);
  // Folds `from` into `into`; out-of-range or equal indexes, or voices of other lengths, change nothing.
  void merge(int64_t from, int64_t into);
};

}  // namespace ondrel
