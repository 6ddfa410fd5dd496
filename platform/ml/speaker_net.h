#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::ml {

// A model file that cannot be used: truncated, foreign, of another version, wrong shapes or values.
struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Tensor {
  std::string name;
  std::vector<uint32_t> shape;
  std::vector<float> data;
};

using Digest = std::array<uint8_t, 32>;

// The speaker-embedding network: two context layers over the filterbank frames, a frame layer, mean and
// deviation pooling, a projection, and a calibration that sets the cosine scale of the output.
//
// Weights file ("ODSPKNET", version 1, little-endian): u32 version, u32 tensor count, then per tensor
// u32 name length, the name, u32 rank, u32 dimensions, float32 values. Tensors: "l1.w" [h1, 5 * 80],
// "l1.b" [h1], "l2.w" [h2, 3 * h1], "l2.b" [h2], "l3.w" [h3, h2], "l3.b" [h3], "proj.w" [e, 2 * h3],
// "proj.b" [e], "calib" [2] (scale a, offset b with a > 0, b >= 0, a^2 + b^2 = 1). The output is
// a * unit(projection) followed by b: e + 1 values of unit length.
//
// Ready form ("ODSPKRDY", version 1): the SHA-256 of the weights file it was made from, the byte length
// of the weights, then the weights file itself, already checked.
class SpeakerNet {
 public:
  static constexpr int bins = 80;
  static constexpr int context1 = 5;     // frames t ... t + 4
  static constexpr int context2 = 3;     // frames t, t + 2, t + 4 of the first layer
  static constexpr int minFrames = 9;    // one frame left after both context layers
  static constexpr float varianceFloor = 1e-5f;

  // Both throw ModelError.
  static SpeakerNet fromWeights(std::string_view bytes);
  static SpeakerNet fromReady(std::string_view bytes, const Digest& expected);

  static std::string encodeWeights(const std::vector<Tensor>& tensors);
  // Throws ModelError when the weights do not make a model.
  static std::string readyForm(std::string_view weights, const Digest& digest);

  int outputSize() const { return e_ + 1; }
  const std::vector<Tensor>& tensors() const { return tensors_; }

  // `frames` rows of 80 features; nothing when fewer than minFrames.
  std::optional<std::vector<float>> run(const float* features, int frames) const;

 private:
  SpeakerNet() = default;
  int h1_ = 0, h2_ = 0, h3_ = 0, e_ = 0;
  float a_ = 1, b_ = 0;
  // Input-major copies of the weight matrices: output loops run over contiguous memory.
  std::vector<float> w1t_, w2t_, w3t_, wpt_;
  std::vector<float> b1_, b2_, b3_, bp_;
  std::vector<Tensor> tensors_;
};

}  // namespace ondrel::platform::ml
