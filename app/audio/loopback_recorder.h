#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/output_device.h"
#include "app/audio/pcm_converter.h"
#include "platform/audio/audio_system.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task.h"

namespace ondrel {

// Records one device's input through an IO proc on its own queue. Call stop() after a successful start().
class LoopbackRecorder : public std::enable_shared_from_this<LoopbackRecorder> {
 public:
  static std::shared_ptr<LoopbackRecorder> make();
  ~LoopbackRecorder();

  bool start(uint32_t deviceID);
  // The recording as one mono float buffer at sampleRate(), or none when nothing arrived.
  std::vector<PCMBufferPtr> stop();
  static std::vector<float> levels(const std::vector<PCMBufferPtr>& buffers, int bars);

  double sampleRate() const { return sampleRate_; }
  std::mutex lock;
  // When the first recorded sample arrived: the first callback's time less its buffer's duration; read
  // under `lock`.
  std::optional<platform::runtime::Date> firstAt;

 private:
  LoopbackRecorder();
  std::vector<float> samples_;
  uint32_t device_ = 0;
  std::optional<platform::audio::IOProcID> proc_;
  double sampleRate_ = 48000;
  std::unique_ptr<platform::runtime::SerialQueue> queue_;
};

struct TestResult {
  bool heard = false;
  std::string text;
  std::vector<float> levels;
  std::optional<std::string> problem;
  bool operator==(const TestResult&) const = default;
};

namespace LoopbackTest {
platform::runtime::Task<TestResult> run(OutputDevice device, std::string phrase,
                                        std::function<platform::runtime::Task<void>()> play);
}

}  // namespace ondrel
