#pragma once

#include <memory>

#include "app/audio/player_output.h"
#include "platform/audio/audio_system.h"

namespace ondrel {

// The player's engine on a real device of the audio system: an IO proc on the chosen device (or on the
// default output, followed when it changes) pulls the scheduled buffers, resampled to the device's rate as
// one continuous stream. The IO proc never waits for the main thread: buffers, play and stop reach it
// through a lock-free hand-over, and completions run on the IO proc's thread.
class DevicePlayerOutput : public PlayerOutput {
 public:
  DevicePlayerOutput();
  ~DevicePlayerOutput() override;

  std::optional<int32_t> setCurrentDevice(uint32_t deviceID) override;
  void connect(const AudioFormat& format) override;
  void disconnect() override;
  std::optional<std::string> start() override;
  bool isRunning() const override;
  void stop() override;
  void play() override;
  void stopNode() override;
  void schedule(PCMBufferPtr buffer, std::function<void()> completion) override;
  double outputSampleRate() const override;
  uint32_t outputChannelCount() const override;
  void setConfigurationHandler(std::function<void()> handler) override;

  uint32_t device() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ondrel
