// The mixing side of a process tap: per-leg rings of interleaved stereo, written as the server delivers
// and summed into fixed blocks by a paced thread. Any thread; its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace ondrel::platform::audio {

class TapMix {
 public:
  // `reserveFrames`: what a leg holds before it plays, against the jitter of its fragments (at least one
  // fragment and a block). `capFrames`: what a leg may hold while the mixer is held up; beyond it the
  // oldest go.
  TapMix(uint32_t blockFrames, size_t reserveFrames, size_t capFrames)
      : block_(blockFrames), reserve_(reserveFrames), cap_(capFrames) {}

  void write(uint32_t leg, const float* stereo, size_t frames);
  // Forgets the legs `keep` refuses.
  void keepOnly(const std::function<bool(uint32_t)>& keep);
  // The next block (zeros where no leg has sound).
  void mix(std::vector<float>& left, std::vector<float>& right);
  // Once the blocks due were mixed: a leg still holding more than twice its reserve (a burst at its start,
  // or what the server delivered late at once after a stall) gives up its oldest quiet blocks, down to the
  // reserve, so its latency does not stay. Sound is never cut: a burst of speech plays whole and the delay
  // goes in its next pause. A late mixer catches up first, so nothing it owes is cut.
  void trimBacklog();

  // The peak under which a block is quiet enough to drop (-60 dBFS, below any speech gate).
  static constexpr float kQuietPeak = 0.001f;

 private:
  struct Ring {
    std::deque<float> samples;  // interleaved stereo
    bool primed = false;
  };
  const uint32_t block_;
  const size_t reserve_, cap_;
  std::mutex mutex_;
  std::map<uint32_t, Ring> rings_;
};

}  // namespace ondrel::platform::audio
