/*
 * Turns samples into log-mel rows, one frame at a time. compute() first obtains the shared
 * transform and the two tables, which are built on first use and only read afterwards. It then
 * conditions each frame in a working buffer, takes its power spectrum and weighs that with the mel
 * filters. The working buffers are local to the call, so concurrent calls share nothing they write
 * to.
 */
#include "app/speakers/fbank.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/ml/fft.h"

namespace ondrel {

namespace {

// Brings samples in -1 to 1 up to the range of 16-bit integers: 0.5 becomes 16384. The floor below
// applies to energies at this scale.
constexpr float kScale = 32768.0f;
constexpr float kPreemphasis = 0.97f;
// Its natural logarithm is floorLog, about -15.9424, so the two constants must change together.
constexpr float kEpsilon = 1.1920929e-7f;

double mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

// Made once and never freed; nullptr when the transform could not be set up, and every computation then
// gives no frames (so no voice is identified) instead of taking the process down.
const platform::ml::RealFFT* fft() {
  static const platform::ml::RealFFT* setup = [] {
    try {
      return new platform::ml::RealFFT(Fbank::fftLength);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "filterbank: %s\n", e.what());
      return static_cast<platform::ml::RealFFT*>(nullptr);
    }
  }();
  return setup;
}

}  // namespace

const std::vector<float>& Fbank::window() {
  static const std::vector<float> w = [] {
    std::vector<float> v(frameLength);
    for (int j = 0; j < frameLength; ++j)
      v[size_t(j)] = std::pow(0.5f - 0.5f * std::cos(6.283185f * float(j) / float(frameLength - 1)), 0.85f);
    return v;
  }();
  return w;
}

const std::vector<float>& Fbank::melBanks() {
  static const std::vector<float> banks = [] {
    std::vector<float> m(size_t(melBins) * powerBins, 0.0f);
    const double low = mel(20), high = mel(8000);
    // 80 overlapping triangles need 82 evenly spaced points, hence 81 steps: filter i rises from
    // point i to i + 1 and falls to i + 2.
    const double step = (high - low) / (melBins + 1);
    for (int i = 0; i < melBins; ++i) {
      const double left = low + i * step, centre = low + (i + 1) * step, right = low + (i + 2) * step;
      // Bins are 16000 / 512 = 31.25 Hz apart, so bin 32 is 1000 Hz. The last bin, 8 kHz, is the
      // upper edge and keeps weight 0.
      for (int j = 0; j < powerBins - 1; ++j) {
        const double m0 = mel(j * 31.25);
        const double weight = std::min((m0 - left) / (centre - left), (right - m0) / (right - centre));
        if (weight > 0) m[size_t(i) * powerBins + size_t(j)] = float(weight);
      }
    }
    return m;
  }();
  return banks;
}

std::vector<float> Fbank::compute(const std::vector<float>& samples) {
  return compute(samples.data(), samples.size());
}

std::vector<float> Fbank::compute(const float* samples, size_t count) {
  const auto* transform = fft();
  // The length check must come before the subtraction below, which is unsigned and would wrap
  // around.
  if (count < size_t(frameLength) || !transform) return {};
  // Only whole frames count: 559 samples give 1, 560 give 2, and a remainder is dropped.
  const size_t frames = 1 + (count - frameLength) / hop;
  const auto& w = window();
  const auto& banks = melBanks();
  std::vector<float> out(frames * melBins, 0.0f);
  std::vector<float> x(fftLength), power(powerBins), scratch(size_t(transform->scratchSize()));
  for (size_t k = 0; k < frames; ++k) {
    const float* frame = samples + k * hop;
    float mean = 0;
    for (int t = 0; t < frameLength; ++t) {
      x[size_t(t)] = frame[t] * kScale;
      mean += x[size_t(t)];
    }
    mean /= float(frameLength);
    for (int t = 0; t < frameLength; ++t) x[size_t(t)] -= mean;
    // Runs backwards so that x[t - 1] still holds its unfiltered value. The first sample has no
    // predecessor and uses itself.
    for (int t = frameLength - 1; t >= 1; --t) x[size_t(t)] -= kPreemphasis * x[size_t(t - 1)];
    x[0] -= kPreemphasis * x[0];
    for (int t = 0; t < frameLength; ++t) x[size_t(t)] *= w[size_t(t)];
    for (int t = frameLength; t < fftLength; ++t) x[size_t(t)] = 0;
    transform->power(x.data(), power.data(), scratch.data());
    float* row = &out[k * melBins];
    for (int i = 0; i < melBins; ++i) {
      const float* bank = &banks[size_t(i) * powerBins];
      float e = 0;
      for (int j = 0; j < powerBins; ++j) e += bank[j] * power[size_t(j)];
      // The floor also keeps a silent frame from producing the logarithm of zero.
      row[i] = e > kEpsilon ? std::log(e) : floorLog;
    }
  }
  return out;
}

}  // namespace ondrel
