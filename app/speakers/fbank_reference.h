/*
 * Follows the recipe step by step for each frame, with tables only for the filter weights and for
 * one period of sine and cosine. Energies are returned before the logarithm, so that a caller can
 * set tolerances in linear terms. The work per frame grows with bins times samples, so inputs
 * should stay short.
 */
#pragma once

// A direct double-precision evaluation of the filterbank recipe (plain DFT, no FFT), against which the
// application's single-precision filterbank is checked and timed.

#include <cmath>
#include <cstddef>
#include <vector>

namespace ondrel::fbank_reference {

// Mel energies (not yet logged), frame-major, 80 per frame.
inline std::vector<double> energies(const std::vector<float>& samples) {
  constexpr int length = 400, hop = 160, n = 512, bins = 257, mels = 80;
  if (samples.size() < size_t(length)) return {};
  const size_t frames = 1 + (samples.size() - length) / hop;
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double low = mel(20), high = mel(8000), step = (high - low) / (mels + 1);
  std::vector<double> banks(size_t(mels) * bins, 0.0);
  for (int i = 0; i < mels; ++i)
    for (int j = 0; j < bins - 1; ++j) {
      const double m = mel(j * 31.25), l = low + i * step, c = l + step, r = c + step;
      const double w = std::min((m - l) / (c - l), (r - m) / (r - c));
      if (w > 0) banks[size_t(i) * bins + size_t(j)] = w;
    }
  std::vector<double> cosines(n), sines(n);
  for (int k = 0; k < n; ++k) {
    cosines[size_t(k)] = std::cos(2 * M_PI * k / n);
    sines[size_t(k)] = std::sin(2 * M_PI * k / n);
  }
  std::vector<double> out(frames * mels), x(length), power(bins);
  for (size_t f = 0; f < frames; ++f) {
    double mean = 0;
    // Stores the scaled sample and adds it to the sum in one expression.
    for (int t = 0; t < length; ++t) mean += (x[size_t(t)] = double(samples[f * hop + size_t(t)]) * 32768.0);
    mean /= length;
    for (auto& v : x) v -= mean;
    // Goes from the end down, since each step needs the previous sample unfiltered.
    for (int t = length - 1; t >= 1; --t) x[size_t(t)] -= 0.97 * x[size_t(t - 1)];
    x[0] -= 0.97 * x[0];
    for (int t = 0; t < length; ++t) x[size_t(t)] *= std::pow(0.5 - 0.5 * std::cos(2 * M_PI * t / (length - 1)), 0.85);
    for (int j = 0; j < bins; ++j) {
      double re = 0, im = 0;
      // Stops at 400, not 512: the padding zeros would add nothing to the sums.
      for (int t = 0; t < length; ++t) {
        // The angle repeats every 512 steps, so the product is reduced to a table index: bin 256
        // at sample 3 gives 768, which becomes 256.
        const size_t k = size_t(j) * size_t(t) % size_t(n);
        re += x[size_t(t)] * cosines[k];
        im -= x[size_t(t)] * sines[k];
      }
      power[size_t(j)] = re * re + im * im;
    }
    for (int i = 0; i < mels; ++i) {
      double e = 0;
      for (int j = 0; j < bins; ++j) e += banks[size_t(i) * bins + size_t(j)] * power[size_t(j)];
      out[f * mels + size_t(i)] = e;
    }
  }
  return out;
}

}  // namespace ondrel::fbank_reference
