// Echo cancellation of a microphone signal against what the speakers played (the far end), mono float,
// processed in 10 ms frames; a remainder waits for the next call.
#pragma once

#include <memory>
#include <span>
#include <vector>

namespace ondrel::platform::audio {

class EchoCanceller {
 public:
  explicit EchoCanceller(int sampleRate = 16000);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  bool isValid() const { return apm_ != nullptr; }
  // Cancels `far` (what played while `near` was captured) out of `near`; returns as many processed samples
  // as whole frames allow (the rest comes with the next call).
  std::vector<float> process(std::span<const float> near, std::span<const float> far);

 private:
  void* apm_ = nullptr;
  int rate_;
  size_t frame_;
  std::vector<float> nearPending_, farPending_;
};

}  // namespace ondrel::platform::audio
