#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/audio/output_device.h"
#include "app/audio/pcm_converter.h"
#include "app/audio/system_audio_tap.h"
#include "platform/audio/audio_system.h"
#include "platform/runtime/serial_queue.h"

namespace ondrel {

// The one echo-cancelling microphone: a voice-processing unit bound to an input and the default output,
// delivering 16 kHz mono float buffers to named consumers while at least one is attached.
class VoiceMic {
 public:
  using Consumer = std::function<void(PCMBufferPtr)>;
  using Pair = std::pair<uint32_t, uint32_t>;  // input, output

  VoiceMic();
  ~VoiceMic();

  static const AudioFormat& format();

  void prepare(uint32_t input, std::function<void(bool)> then);
  bool attach(const std::string& name, uint32_t input, Consumer onAudio);
  void detach(const std::string& name);
  void release();
  bool inUse() const;
  std::function<void()> onUnitChanged;

  std::optional<Pair> builtFor() const;

 private:
  static OSStatus render(void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*);
  void build(Pair pair);
  std::unique_ptr<platform::audio::AudioUnitInstance> makeUnit(Pair pair);

  mutable std::mutex lock_;
  std::unique_ptr<platform::audio::AudioUnitInstance> unit_;
  std::optional<Pair> builtFor_;
  bool building_ = false;
  bool running_ = false;
  std::map<std::string, Consumer> consumers_;
  // Each waiter is answered by a build of its own device pair.
  std::vector<std::pair<Pair, std::function<void(bool)>>> waiting_;
  std::vector<float> scratch_ = std::vector<float>(8192);
  std::unique_ptr<platform::runtime::SerialQueue> queue_;
};

// The room microphone on the shared voice microphone (consumer "room").
class EchoCancelledRoomMic final : public AudioSource {
 public:
  EchoCancelledRoomMic(std::shared_ptr<VoiceMic> mic, OutputDevice device);
  ~EchoCancelledRoomMic() override;
  std::function<void()> onFailed;
  std::optional<AudioError> start() override;
  void stop() override;
  void setMuted(bool muted);
  bool muted() const;
  const OutputDevice& device() const { return device_; }

 private:
  std::shared_ptr<VoiceMic> mic_;
  OutputDevice device_;
  struct Shared {
    std::mutex lock;
    bool muted = false;
    bool stopped = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace ondrel
