/*
 * Queues interleaved stereo per leg and sums the legs one block at a time. write() appends at the
 * back, mix() consumes from the front, and trimBacklog() shortens a queue that has grown too long.
 * All of them take the same mutex, so a writer can run beside the mixing thread. Limits are in
 * frames but the queues count floats, hence the factors of two.
 */
#include "platform/audio/tap_mix.h"

#include <algorithm>
#include <cmath>

namespace ondrel::platform::audio {

void TapMix::write(uint32_t leg, const float* stereo, size_t frames) {
  std::lock_guard guard(mutex_);
  auto& ring = rings_[leg];
  ring.samples.insert(ring.samples.end(), stereo, stereo + frames * 2);
  if (ring.samples.size() > cap_ * 2)
    ring.samples.erase(ring.samples.begin(), ring.samples.end() - static_cast<std::ptrdiff_t>(cap_ * 2));
}

void TapMix::keepOnly(const std::function<bool(uint32_t)>& keep) {
  std::lock_guard guard(mutex_);
  // The callback runs with the mutex held, so it must not call back into this object.
  std::erase_if(rings_, [&](const auto& entry) { return !keep(entry.first); });
}

void TapMix::mix(std::vector<float>& left, std::vector<float>& right) {
  left.assign(block_, 0.f);
  right.assign(block_, 0.f);
  std::lock_guard guard(mutex_);
  for (auto& [leg, ring] : rings_) {
    // Only a leg that has not started waits for the reserve; once primed it plays on below it, and
    // must fill up again only after a mix finds it empty.
    if (!ring.primed && ring.samples.size() < reserve_ * 2) continue;
    ring.primed = true;
    const size_t frames = std::min<size_t>(block_, ring.samples.size() / 2);
    for (size_t i = 0; i < frames; ++i) {
      left[i] += ring.samples[2 * i];
      right[i] += ring.samples[2 * i + 1];
    }
    ring.samples.erase(ring.samples.begin(), ring.samples.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    if (frames == 0) ring.primed = false;
  }
}

void TapMix::trimBacklog() {
  std::lock_guard guard(mutex_);
  const size_t blockSamples = size_t(block_) * 2;
  for (auto& [leg, ring] : rings_) {
    auto& s = ring.samples;
    if (s.size() <= reserve_ * 4) continue;
    size_t excess = s.size() - reserve_ * 2;
    // Keeps every loud block in order and drops quiet ones, oldest first, until the excess is gone.
    size_t kept = 0;
    for (size_t at = 0; at < s.size(); at += blockSamples) {
      const size_t end = std::min(s.size(), at + blockSamples);
      const bool quiet = std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(end),
                                     [](float v) { return std::abs(v) < kQuietPeak; });
      // A quiet block larger than the remaining excess stays, so trimming never goes below the
      // reserve.
      if (quiet && excess >= end - at) {
        excess -= end - at;
        continue;
      }
      if (kept != at) std::copy(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(end),
                                s.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += end - at;
    }
    s.resize(kept);
  }
}

}  // namespace ondrel::platform::audio
