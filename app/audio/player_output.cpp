/*
 * Plays buffers without hardware by running a timer for each one's duration, one at a time.
 * Starting, playing and scheduling lead to startNext(), which acts only while the engine runs, the
 * node plays and no timer is active. The buffer being played stays at the front of the queue until
 * its timer fires.
 */
#include "app/audio/player_output.h"

#include <chrono>
#include <cmath>

namespace ondrel {

ClockedPlayerOutput::ClockedPlayerOutput(double outputRate, uint32_t outputChannels)
    : outputRate_(outputRate), outputChannels_(outputChannels) {}

std::optional<int32_t> ClockedPlayerOutput::setCurrentDevice(uint32_t deviceID) {
  device_ = deviceID;
  return 0;
}

void ClockedPlayerOutput::connect(const AudioFormat&) { connected_ = true; }
void ClockedPlayerOutput::disconnect() { connected_ = false; }

std::optional<std::string> ClockedPlayerOutput::start() {
  if (!connected_) return std::string("the player node is not connected");
  running_ = true;
  if (playing_) startNext();
  return std::nullopt;
}

void ClockedPlayerOutput::stop() {
  running_ = false;
  current_.cancel();
}

void ClockedPlayerOutput::play() {
  playing_ = true;
  startNext();
}

void ClockedPlayerOutput::stopNode() {
  playing_ = false;
  current_.cancel();
  // Taken out before completions run, so one that schedules again does not change the list being
  // walked.
  auto dropped = std::move(queue_);
  queue_.clear();
  for (auto& [buffer, completion] : dropped)
    if (completion) completion();
}

void ClockedPlayerOutput::schedule(PCMBufferPtr buffer, std::function<void()> completion) {
  queue_.emplace_back(std::move(buffer), std::move(completion));
  startNext();
}

void ClockedPlayerOutput::startNext() {
  if (!running_ || !playing_ || current_.isActive() || queue_.empty()) return;
  // 12000 frames at 24 kHz give 500000 microseconds.
  const auto micros = std::llround(queue_.front().first->duration() * 1e6);
  current_ = platform::runtime::Timer::after(std::chrono::microseconds(micros), [this] {
    auto [buffer, completion] = std::move(queue_.front());
    queue_.pop_front();
    played_.push_back(buffer);
    if (completion) completion();
    startNext();
  });
}

void ClockedPlayerOutput::simulateConfigurationChange() {
  // An engine stops itself when its configuration changes, then tells its observers.
  running_ = false;
  // The cut-off buffer stays queued and plays again from its beginning after a restart.
  current_.cancel();
  if (configurationHandler_) configurationHandler_();
}

}  // namespace ondrel
