/*
 * Sums the squares in one pass, with empty input returning 0 before the division.
 */
#include "app/audio/feed_level.h"

#include <cmath>

namespace ondrel {

float feedRms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  float sum = 0;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace ondrel
