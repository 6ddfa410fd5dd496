#pragma once

#include <cstddef>
#include <vector>

namespace ondrel {

// 80-bin log-mel filterbank features of 16 kHz mono audio: 25 ms frames every 10 ms, DC removed,
// pre-emphasis 0.97, Povey window, 512-point FFT, 80 mel filters from 20 Hz to 8 kHz, log floored at the
// single-precision epsilon. Frame-major output, 80 values per frame.
struct Fbank {
  static constexpr int frameLength = 400;
  static constexpr int hop = 160;
  static constexpr int fftLength = 512;
  static constexpr int powerBins = 257;
  static constexpr int melBins = 80;
  static constexpr float floorLog = -15.942384719848633f;

  // Empty below 400 samples; else 1 + (n - 400) / 160 frames. Any thread.
  static std::vector<float> compute(const std::vector<float>& samples);
  static std::vector<float> compute(const float* samples, size_t count);

  // The one-time tables: 400 window values, 80 x 257 mel weights (row-major).
  static const std::vector<float>& window();
  static const std::vector<float>& melBanks();
};

}  // namespace ondrel
