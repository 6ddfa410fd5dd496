#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/audio/pcm_converter.h"
#include "platform/audio/audio_system.h"

namespace ondrel {

// A failed start: the status (or a small negative code of our own) and the message for the user.
struct AudioError {
  int32_t code = 0;
  std::string message;
  bool operator==(const AudioError&) const = default;
};

// Something that can be started and stopped and hands captured audio to one callback.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  std::function<void(PCMBufferPtr)> onAudio;
  virtual std::optional<AudioError> start() = 0;
  virtual void stop() = 0;
};

// Captures what the system plays, except this process, through a process tap inside a private aggregate
// device read by a HAL output unit; delivers mono float buffers on the IO thread. Start/stop: main thread.
class SystemAudioTap final : public AudioSource {
 public:
  SystemAudioTap();
  ~SystemAudioTap() override;

  std::function<void()> onRateChange;
  bool mutesOthers = false;

  std::optional<AudioError> start() override;
  void stop() override;

  uint32_t tapID() const { return tapID_; }
  uint32_t aggregateID() const { return aggregateID_; }
  bool isRunning() const { return unit_ != nullptr; }

 private:
  static OSStatus render(void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*);
  AudioError fail(int32_t code, const std::string& message);

  struct RateListener {
    uint32_t device;
    platform::audio::ListenerID id;
  };
  std::optional<RateListener> rateListener_;
  std::unique_ptr<platform::audio::AudioUnitInstance> unit_;
  uint32_t tapID_ = 0;
  uint32_t aggregateID_ = 0;
  std::optional<AudioFormat> clientFormat_;
  std::optional<AudioFormat> monoFormat_;
  PCMBufferPtr renderBuffer_;
  std::shared_ptr<SystemAudioTap*> self_;
};

// Whether the user allowed this application to capture system audio; none when that cannot be read. The
// desktop's sound server lets any program of the user record its outputs' monitors, so the answer here is
// granted, unless a test simulates another permission store.
namespace SystemAudioPermission {
enum class Status { granted, denied, unknown };
std::optional<Status> status();
// The simulated store's answers (none: the desktop's own again).
void simulate(std::function<std::optional<Status>()> store);
// The mapping of the permission store's answer.
Status fromPreflight(int result);
}  // namespace SystemAudioPermission

}  // namespace ondrel
