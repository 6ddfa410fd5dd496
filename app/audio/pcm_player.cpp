/*
 * Keeps one audio output per start, feeds it speech buffers and tracks how many frames still wait.
 * start() stops the previous output, then routes, connects, starts and plays a fresh one; a
 * configuration change repeats the last three steps on the same output. Each scheduled buffer adds
 * its frames to a shared counter, and its completion takes them off again. A backlog over the
 * limit empties the queue before the new buffer goes in.
 */
#include "app/audio/pcm_player.h"

#include <cmath>

#include "app/settings/debug_log.h"
#include "platform/text/number_text.h"

namespace ondrel {
namespace {

using platform::text::decimalText;

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

PCMPlayer::PCMPlayer(OutputFactory factory) : factory_(std::move(factory)) {}

PCMPlayer::~PCMPlayer() {
  *alive_ = false;
  stop();
}

std::string PCMPlayer::deviceName() const { return device_ ? device_->name : "default output"; }

std::optional<std::string> PCMPlayer::start(std::optional<OutputDevice> device) {
  stop();
  device_ = std::move(device);
  output_ = factory_();
  if (!output_) return std::string("no audio output");
  if (device_) {
    const auto status = output_->setCurrentDevice(device_->id);
    // A refused route is logged and does not end the start.
    if (status && *status != 0)
      debugLog("player: could not route to " + device_->name + " (" + std::to_string(*status) + ")");
  }
  output_->connect(format);
  std::weak_ptr<bool> alive = alive_;
  output_->setConfigurationHandler([this, alive] {
    if (alive.lock()) configurationChanged();
  });
  if (auto error = output_->start()) return error;
  output_->play();
  debugLog("player: playing on " + deviceName() + " (" +
           std::to_string(static_cast<int64_t>(output_->outputSampleRate())) + " Hz \u00d7 " +
           std::to_string(output_->outputChannelCount()) + ", running " + flag(output_->isRunning()) + ")");
  return std::nullopt;
}

void PCMPlayer::configurationChanged() {
  if (!output_) return;
  output_->disconnect();
  output_->connect(format);
  if (auto error = output_->start()) {
    debugLog("player: restart failed: " + *error);
    return;
  }
  output_->play();
  debugLog("player: configuration changed on " + deviceName() + ", running " + flag(output_->isRunning()));
}

void PCMPlayer::enqueue(const std::vector<float>& samples) {
  if (!output_ || !output_->isRunning() || samples.empty()) return;
  auto buffer = PCMBuffer::fromFloats(format.sampleRate(), samples);
  if (!buffer) return;
  // Measures what waits ahead of this buffer: 144000 frames at 24 kHz are exactly 6.0 s and pass,
  // 156000 are 6.5 s and flush.
  if (static_cast<double>(queuedFrames()) / format.sampleRate() > maxBacklog) {
    debugLog("player: backlog over " + decimalText(maxBacklog) + " s, dropping queued speech");
    flush();
  }
  const int64_t frames = buffer->frameLength();
  counter_->n.fetch_add(frames);
  // The completion owns a share of the counter and never touches the player, so it may run on
  // another thread or after the player is gone.
  output_->schedule(std::move(buffer), [counter = counter_, frames, generation = counter_->generation.load()] {
    if (counter->generation.load() != generation) return;
    int64_t n = counter->n.load();
    while (!counter->n.compare_exchange_weak(n, std::max<int64_t>(0, n - frames))) {
    }
  });
}

void PCMPlayer::flush() {
  // Raised before stopNode(), which runs the dropped buffers' completions: they see a newer
  // generation and leave the count alone.
  counter_->generation.fetch_add(1);
  output_->stopNode();
  counter_->n.store(0);
  if (output_->isRunning()) output_->play();
}

void PCMPlayer::stop() {
  if (output_) {
    output_->setConfigurationHandler(nullptr);
    output_->stopNode();
    output_->stop();
    output_.reset();
  }
  counter_->generation.fetch_add(1);
  counter_->n.store(0);
}

int64_t PCMPlayer::queuedFrames() const { return counter_->n.load(); }

}  // namespace ondrel
