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

 private:
  static OSStatus render(void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*);
  void tapBuffer(const PCMBufferPtr& buffer);
  void restart(const std::string& reason);
  void teardown();

  struct Shared {
    std::mutex lock;
    bool muted = false;
    RoomMic* owner = nullptr;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<platform::audio::AudioUnitInstance> unit_;
  std::optional<AudioFormat> format_;
  PCMBufferPtr scratch_;
  std::optional<platform::audio::ListenerID> defaultInputListener_;
  platform::runtime::MonoTime startedAt_{};
  std::optional<platform::runtime::MonoTime> silentSince_;
  bool silenceChecked_ = false;
  int silentRestarts_ = 0;
  bool stopped_ = false;
};

}  // namespace ondrel
