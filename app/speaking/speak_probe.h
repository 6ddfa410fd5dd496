#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/audio/output_device.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace ondrel {

// The record of one speaking-test sentence: filled by the push-to-talk flow while the sentence runs, then
// finished once; the test waits for it. Main thread.
class SpeakProbe {
public:
  using Date = platform::runtime::Date;

  std::optional<Date> released;
  std::optional<std::string> pressWAV;
  std::string text;
  std::optional<Date> textAt;
  std::optional<std::string> translation;
  std::optional<Date> translatedAt;
  std::string via;
  std::string from;
  std::string to;
  std::optional<platform::runtime::MonoTime> firstAudioAt;
  std::string voice;
  std::optional<OutputDevice> device;

  // Idempotent; wakes every waiter in the order they came.
  void finish();
  bool isDone() const { return done_; }
  // Returns at once when finished, else when finish() is called.
  platform::runtime::Task<void> wait();

private:
  bool done_ = false;
  std::vector<platform::runtime::Promise<void>> waiters_;
};

}  // namespace ondrel
