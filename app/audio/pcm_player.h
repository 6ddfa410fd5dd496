#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/output_device.h"
#include "app/audio/pcm_converter.h"
#include "app/audio/player_output.h"

namespace ondrel {

// Plays 24 kHz mono float speech on a chosen output device as soon as it arrives, dropping everything
// queued when more than `maxBacklog` seconds wait, so speech never lags far behind. Main thread only.
class PCMPlayer {
public:
  using OutputFactory = std::function<std::unique_ptr<PlayerOutput>()>;

  // Frames scheduled and not yet played; completions touch it from the engine's threads, which never wait
  // for the main thread. A flush starts a new generation: completions of older buffers leave it alone.
  struct QueueCounter {
    std::atomic<int64_t> n{0};
    std::atomic<uint64_t> generation{0};
  };

  explicit PCMPlayer(OutputFactory factory = [] { return std::make_unique<ClockedPlayerOutput>(); });
  ~PCMPlayer();

  // Plays on `device` (nullopt: the default output). The engine's start error comes back as its text.
  std::optional<std::string> start(std::optional<OutputDevice> device);
  void enqueue(const std::vector<float>& samples);
  void stop();

  const AudioFormat format = AudioFormat::float32Mono(24000);
  const double maxBacklog = 6.0;

  const std::optional<OutputDevice>& device() const { return device_; }
  int64_t queuedFrames() const;
  PlayerOutput* output() const { return output_.get(); }

  PCMPlayer(const PCMPlayer&) = delete;
  PCMPlayer& operator=(const PCMPlayer&) = delete;

private:
  void flush();
  void configurationChanged();
  std::string deviceName() const;

  OutputFactory factory_;
  std::unique_ptr<PlayerOutput> output_;
  std::optional<OutputDevice> device_;
  std::shared_ptr<QueueCounter> counter_ = std::make_shared<QueueCounter>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondrel
