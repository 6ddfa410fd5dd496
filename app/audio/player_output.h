#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "app/audio/pcm_converter.h"
#include "platform/runtime/timer.h"

namespace ondrel {

// One engine with one player node, as the player drives it. A fresh one is made for every start.
// Completions of scheduled buffers may run on any thread; the configuration handler runs on the main loop.
class PlayerOutput {
public:
  virtual ~PlayerOutput() = default;

  // Points the engine's output unit at a device: nullopt when there is no unit, else the status (0 = ok).
  virtual std::optional<int32_t> setCurrentDevice(uint32_t deviceID) = 0;
  // Connects the node to the main mixer with `format` / disconnects it.
  virtual void connect(const AudioFormat& format) = 0;
  virtual void disconnect() = 0;
  // Prepares and starts the engine; the error's description on failure.
  virtual std::optional<std::string> start() = 0;
  virtual bool isRunning() const = 0;
  // Engine stop.
  virtual void stop() = 0;
  // Node: start playing / stop, which drops every scheduled buffer (their completions still run).
  virtual void play() = 0;
  virtual void stopNode() = 0;
  virtual void schedule(PCMBufferPtr buffer, std::function<void()> completion) = 0;
  // The output's hardware format (bus 0).
  virtual double outputSampleRate() const = 0;
  virtual uint32_t outputChannelCount() const = 0;
  // Called when the engine's configuration changed (device unplugged, format change); empty removes it.
  virtual void setConfigurationHandler(std::function<void()> handler) = 0;
};

// An output without hardware: it plays each scheduled buffer for its duration on the main loop's clock.
// It stands in until real devices are wired, and lets the player be driven on a virtual clock.
class ClockedPlayerOutput : public PlayerOutput {
public:
  explicit ClockedPlayerOutput(double outputRate = 48000, uint32_t outputChannels = 2);

  std::optional<int32_t> setCurrentDevice(uint32_t deviceID) override;
  void connect(const AudioFormat& format) override;
  void disconnect() override;
  std::optional<std::string> start() override;
  bool isRunning() const override { return running_; }
  void stop() override;
  void play() override;
  void stopNode() override;
  void schedule(PCMBufferPtr buffer, std::function<void()> completion) override;
  double outputSampleRate() const override { return outputRate_; }
  uint32_t outputChannelCount() const override { return outputChannels_; }
  void setConfigurationHandler(std::function<void()> handler) override { configurationHandler_ = std::move(handler); }

  // For tests and simulations: what has played, and a configuration change as the engine reports it.
  const std::vector<PCMBufferPtr>& played() const { return played_; }
  size_t queuedCount() const { return queue_.size(); }
  bool isPlaying() const { return playing_; }
  bool isConnected() const { return connected_; }
  std::optional<uint32_t> currentDevice() const { return device_; }
  void simulateConfigurationChange();

protected:
  void startNext();

  double outputRate_;
  uint32_t outputChannels_;
  bool running_ = false;
  bool playing_ = false;
  bool connected_ = false;
  std::optional<uint32_t> device_;
  std::deque<std::pair<PCMBufferPtr, std::function<void()>>> queue_;
  std::vector<PCMBufferPtr> played_;
  platform::runtime::Timer current_;
  std::function<void()> configurationHandler_;
};

}  // namespace ondrel
