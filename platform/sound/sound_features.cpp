/*
 * Reduces audio to a handful of numbers per window. Each 40 ms frame, taken every 10 ms, yields
 * level, flatness, harmonicity and pitch through one forward and one inverse FFT; summarize() then
 * condenses a run of frames into WindowFeatures. FrameTrack measures its frames up front and
 * serves windows on the 10 ms grid as slices of them, measuring anew only off that grid. It refers
 * to the caller's samples without copying them, so they must outlive it.
 */
#include "platform/sound/sound_features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace ondrel::platform::sound {
namespace {

constexpr int kFrame = 640;  // 40 ms: two periods of a 50 Hz voice
constexpr int kHop = 160;    // 10 ms
// fft() needs a power of two. The zero padding also keeps the circular autocorrelation from
// wrapping into the lags in use: at lag 268 the wrapped part would be lag 756, longer than a
// frame.
constexpr int kFft = 1024;
constexpr int kMinLag = 32;   // 500 Hz
constexpr int kMaxLag = 267;  // 60 Hz
constexpr double kRate = 16000;

using Complex = std::complex<double>;

// In-place radix-2 transform; the size must be a power of two. The inverse is not divided by n,
// which cancels out here because the caller divides by lag 0.
void fft(std::vector<Complex>& a, bool inverse) {
  const size_t n = a.size();
  // Reorders by bit-reversed index, with j counting in reversed bits. For n = 8, index 1 swaps
  // with 4; i < j keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

struct Tables {
  std::array<double, kFrame> window{};
  std::vector<double> windowAcf;  // autocorrelation of the window itself, to undo its taper
  Tables() {
    // A Hann window sampled at half steps, so it is symmetric and no weight is zero.
    for (int i = 0; i < kFrame; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / kFrame);
    // Two entries more than kMaxLag, since the peak search reads one neighbour past the longest
    // lag.
    windowAcf.assign(kMaxLag + 2, 0);
    for (int lag = 0; lag < kMaxLag + 2; ++lag)
      for (int i = 0; i + lag < kFrame; ++i) windowAcf[lag] += window[i] * window[i + lag];
  }
};

const Tables& tables() {
  // Built on first use, and only once even when several threads arrive together.
  static const Tables t;
  return t;
}

}  // namespace

// Outside the unnamed namespace because the header declares this type for FrameTrack's vector.
struct FrameMeasure {
  double db = -120;
  double flatness = 0;
  double harmonicity = 0;
  double pitch = 0;  // Hz, 0 when unvoiced
};

namespace {
using Frame = FrameMeasure;

// Reads kFrame samples from the pointer without a check, so callers must make sure that many
// remain.
Frame measureFrame(const float* samples) {
  const Tables& t = tables();
  Frame f;
  double energy = 0;
  // Scratch reused from frame to frame: a piece has hundreds of frames.
  thread_local std::vector<Complex> spectrum, acf;
  thread_local std::vector<double> power, r;
  // Must be cleared each time: the last transform ran in place and left its output in the padding
  // after the frame.
  spectrum.assign(kFft, Complex(0));
  for (int i = 0; i < kFrame; ++i) {
    energy += static_cast<double>(samples[i]) * samples[i];
    spectrum[i] = samples[i] * t.window[i];
  }
  // Level of the frame before windowing. The small term keeps the logarithm finite and puts
  // digital silence at -120 dB.
  f.db = 10 * std::log10(energy / kFrame + 1e-12);
  fft(spectrum, false);
  power.resize(kFft / 2 + 1);
  for (int k = 0; k <= kFft / 2; ++k) power[k] = std::norm(spectrum[k]);

  // Flatness over 250 Hz – 5 kHz, where both voices and noise have their energy.
  double logSum = 0, sum = 0;
  // Bins are 15.625 Hz apart, so 16 is 250 Hz and 320, which is excluded, is 5 kHz.
  const int lo = 16, hi = 320;
  for (int k = lo; k < hi; ++k) {
    logSum += std::log(power[k] + 1e-12);
    sum += power[k] + 1e-12;
  }
  // Geometric over arithmetic mean: 1 for equal bins, near 0 when one bin dominates. Summing logs
  // avoids the underflow a product of 304 powers could hit.
  f.flatness = std::exp(logSum / (hi - lo)) / (sum / (hi - lo));

  // Autocorrelation through the power spectrum, corrected for the window's taper.
  acf.resize(kFft);
  for (int k = 0; k <= kFft / 2; ++k) acf[k] = power[k];
  // A real signal has a mirrored spectrum, so the upper half is filled from the lower one.
  for (int k = kFft / 2 + 1; k < kFft; ++k) acf[k] = power[kFft - k];
  fft(acf, true);
  const double r0 = acf[0].real();
  // An all-zero frame has no autocorrelation to normalize; harmonicity and pitch stay 0.
  if (r0 <= 0) return f;
  r.resize(kMaxLag + 2);
  for (int lag = 0; lag < kMaxLag + 2; ++lag) r[lag] = (acf[lag].real() / r0) / (t.windowAcf[lag] / t.windowAcf[0]);
  int best = 0;
  double bestValue = 0;
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    if (r[lag] > r[lag - 1] && r[lag] >= r[lag + 1] && r[lag] > bestValue) {
      bestValue = r[lag];
      best = lag;
    }
  }
  // Prefer the shortest lag that is nearly as strong, so a period is not mistaken for its double.
  for (int lag = kMinLag; lag < best; ++lag)
    if (r[lag] > r[lag - 1] && r[lag] >= r[lag + 1] && r[lag] > 0.9 * bestValue) {
      // A 200 Hz voice peaks at lags 80, 160 and 240. If 240 came out a little stronger, its pitch
      // would read 67 Hz; taking 80 restores it.
      best = lag;
      bestValue = r[lag];
      break;
    }
  f.harmonicity = std::clamp(bestValue, 0.0, 1.0);
  if (best > 0 && bestValue > 0.5) {
    const double a = r[best - 1], b = r[best], c = r[best + 1];
    const double denom = a - 2 * b + c;
    // Puts a parabola through the peak and its neighbours to find the pitch between whole lags.
    // Values 0.8, 1.0, 0.9 give an offset of 0.17, so lag 80 becomes 80.17, or 199.6 Hz.
    const double offset = denom != 0 ? 0.5 * (a - c) / denom : 0;
    f.pitch = kRate / (best + std::clamp(offset, -0.5, 0.5));
  }
  return f;
}

}  // namespace

namespace {
WindowFeatures summarize(std::span<const Frame> frames) {
  WindowFeatures w;
  if (frames.empty()) return w;
  for (const Frame& f : frames) w.levelDb = std::max(w.levelDb, f.db);
  // For a peak of -20 dB the envelope is cut off at -60 and frames count as active above -50.
  // Without the cutoff, digitally silent pauses would inflate the spread.
  const double floor = std::max(-85.0, w.levelDb - 40);
  const double activeFloor = std::max(-72.0, w.levelDb - 30);

  // Energy envelope: spread and the share of its modulation at syllable rates.
  std::vector<double> env(frames.size());
  double mean = 0;
  for (size_t i = 0; i < frames.size(); ++i) mean += env[i] = std::max(frames[i].db, floor);
  mean /= static_cast<double>(frames.size());
  double var = 0;
  for (double e : env) var += (e - mean) * (e - mean);
  w.modulationDb = std::sqrt(var / static_cast<double>(env.size()));
  {
    const double frameRate = kRate / kHop;
    double syllabic = 0, total = 1e-9;
    const size_t n = env.size();
    // A plain Fourier sum over the envelope. One second has 97 frames, so bins lie 1.03 Hz apart
    // and bins 2 to 8 count as syllabic.
    for (int bin = 1; bin <= static_cast<int>(n / 2); ++bin) {
      const double hz = bin * frameRate / static_cast<double>(n);
      if (hz > 20) break;
      Complex s = 0;
      for (size_t i = 0; i < n; ++i)
        s += (env[i] - mean) * std::polar(1.0, -2 * std::numbers::pi * bin * static_cast<double>(i) / static_cast<double>(n));
      const double p = std::norm(s);
      total += p;
      if (hz >= 2 && hz <= 9) syllabic += p;
    }
    w.syllabicShare = syllabic / total;
  }

  int active = 0, voiced = 0, unvoiced = 0, pairs = 0, steady = 0;
  double glide = 0, flat = 0, harm = 0;
  const Frame* previous = nullptr;
  for (const Frame& f : frames) {
    const bool isActive = f.db > activeFloor;
    if (!isActive) {
      // Forget the last pitch, so that no pair spans a pause.
      previous = nullptr;
      continue;
    }
    ++active;
    flat += f.flatness;
    harm += f.harmonicity;
    if (f.pitch > 0) {
      ++voiced;
      if (previous) {
        const double semis = std::abs(12 * std::log2(f.pitch / previous->pitch));
        if (semis < 2) {  // larger jumps are note changes or octave slips, not glides
          glide += semis;
          ++pairs;
          // 0.03 semitones is about 0.35 Hz at 200 Hz.
          if (semis < 0.03) ++steady;
        }
      }
      previous = &f;
    } else {
      ++unvoiced;
      previous = nullptr;
    }
  }
  if (active > 0) {
    w.voicedShare = static_cast<double>(voiced) / active;
    w.unvoicedActive = static_cast<double>(unvoiced) / active;
    w.flatness = flat / active;
    w.harmonicity = harm / active;
  }
  if (pairs > 0) {
    w.pitchGlide = glide / pairs;
    w.steadyShare = static_cast<double>(steady) / pairs;
  }
  return w;
}
}  // namespace

// Frame i starts at sample i * kHop, which window() relies on. A tail shorter than a frame is not
// measured.
FrameTrack::FrameTrack(std::span<const float> samples) : samples_(samples) {
  for (size_t at = 0; at + kFrame <= samples.size(); at += kHop) frames_.push_back(measureFrame(samples.data() + at));
}

// Defined here, where FrameMeasure is complete, as destroying the vector requires.
FrameTrack::~FrameTrack() = default;

WindowFeatures FrameTrack::window(size_t start, size_t length) const {
  // The defaults returned here carry a level of -120 dB, which the classifier scores as silence.
  if (length < static_cast<size_t>(kFrame) || start + length > samples_.size()) return {};
  const size_t count = (length - kFrame) / kHop + 1;
  if (start % kHop != 0) {
    std::vector<Frame> frames;
    for (size_t i = 0; i < count; ++i) frames.push_back(measureFrame(samples_.data() + start + i * kHop));
    return summarize(frames);
  }
  // Start 8000 with length 16000 takes 97 frames from index 50; the last one ends at sample 24000,
  // exactly the window's end.
  return summarize(std::span<const Frame>(frames_).subspan(start / kHop, count));
}

WindowFeatures measureWindow(std::span<const float> window) { return FrameTrack(window).window(0, window.size()); }

}  // namespace ondrel::platform::sound
