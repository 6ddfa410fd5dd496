#pragma once

#include <memory>

namespace ondrel::platform::ml {

// Forward real transform of a fixed power-of-two size, single precision. One plan per object, made at
// construction; transforms may run on any number of threads at once.
class RealFFT {
 public:
  // Throws std::runtime_error when the plan cannot be made.
  explicit RealFFT(int size);
  ~RealFFT();
  RealFFT(const RealFFT&) = delete;
  RealFFT& operator=(const RealFFT&) = delete;

  int size() const { return size_; }
  int scratchSize() const { return 2 * size_ + 2; }
  // power[j] = |X_j|^2 of the unnormalised transform of `in` (size values), for j = 0 ... size / 2.
  // `scratch` holds scratchSize() floats.
  void power(const float* in, float* power, float* scratch) const;

 private:
  int size_;
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

}  // namespace ondrel::platform::ml
