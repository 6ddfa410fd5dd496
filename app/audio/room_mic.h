#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/audio/echo_gate.h"
#include "app/audio/output_device.h"
#include "app/audio/system_audio_tap.h"
#include "platform/audio/audio_system.h"
#include "platform/runtime/clock.h"

namespace ondrel {

// The plain room microphone on an input unit: mono buffers, muted or gated by the echo gate, restarted
// once when it stays digitally silent for 5 s. Start/stop and restarts on the main thread.
class RoomMic final : public AudioSource {
 public:
  explicit RoomMic(std::optional<OutputDevice> device);
  ~RoomMic() override;

  static std::atomic<bool> simulateSilence;

  std::optional<AudioError> start() override;
  void stop() override;
  void setMuted(bool muted);
  bool muted() const;

  std::shared_ptr<EchoGate> echoGate;
  std::function<void()> onSilent;
  const std::optional<OutputDevice> device;
  int silentRestarts() const { return silentRestarts_; }
  // The input unit while it runs (for naming the device it records from).
  platform::audio::AudioUnitInstance* inputUnit() const { return unit_.get(); }

 private:
  static OSStatus render(void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*);
  void tapBuffer(const PCMBufferPtr& buffer);
  void restart(const std::string& reason);
  void teardown();

  struct Shared {
    std::atomic<bool> muted{false};  // read by the IO thread
    std::mutex lock;
    RoomMic* owner = nullptr;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<platform::audio::AudioUnitInstance> unit_;
  // The unit the IO thread renders from: set before it starts, cleared once it stopped.
  std::atomic<platform::audio::AudioUnitInstance*> rendering_{nullptr};
  std::optional<AudioFormat> format_;
  std::optional<platform::audio::ListenerID> defaultInputListener_;
  platform::runtime::MonoTime startedAt_{};
  // The silence watch, kept by the IO thread and reset by start() while no unit runs. Microseconds on the
  // loop's clock since the input has been digitally silent; -1 while it has not been.
  std::atomic<int64_t> silentSince_{-1};
  std::atomic<bool> silenceChecked_{false};
  int silentRestarts_ = 0;
  bool stopped_ = false;
};

}  // namespace ondrel
