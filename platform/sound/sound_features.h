#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ondrel::platform::sound {

// Frame measurements of one analysis window (exposed for tests and tuning).
struct WindowFeatures {
  double levelDb = -120;      // loudest 40 ms frame
  double modulationDb = 0;    // spread of the frame levels (syllables and pauses)
  double syllabicShare = 0;   // share of envelope modulation at 2-9 Hz
  double voicedShare = 0;     // active frames with a clear pitch
  double pitchGlide = 0;      // mean pitch change between voiced frames, semitones
  double steadyShare = 0;     // voiced frame pairs whose pitch holds still (notes)
  double flatness = 0;        // mean spectral flatness of active frames (noise is near 1)
  double harmonicity = 0;     // mean autocorrelation peak of active frames
  double unvoicedActive = 0;  // active frames without pitch (consonants, noise)
};

WindowFeatures measureWindow(std::span<const float> window);

struct FrameMeasure;

// Frame measurements of a whole piece, taken once, so that overlapping windows share them.
class FrameTrack {
public:
  explicit FrameTrack(std::span<const float> samples);
  ~FrameTrack();
  // The features of the window [start, start + length) in samples; start should be a multiple of the
  // 10 ms hop (160 samples), otherwise the window is measured afresh.
  WindowFeatures window(size_t start, size_t length) const;

private:
  std::span<const float> samples_;
  std::vector<FrameMeasure> frames_;
};

}  // namespace ondrel::platform::sound
