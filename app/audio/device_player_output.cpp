#include "app/audio/device_player_output.h"

#include <vector>

namespace ondrel {

namespace pa = platform::audio;

struct DevicePlayerOutput::Shared {
  std::mutex lock;
  std::optional<uint32_t> chosen;
  uint32_t device = 0;
  bool connected = false;
  bool running = false;
  bool playing = false;
  pa::IOProcID proc = 0;
  std::optional<pa::ListenerID> listener;
  std::function<void()> configuration;
  std::deque<std::pair<PCMBufferPtr, std::function<void()>>> queue;
  double position = 0;  // source frames into the front buffer
  double deviceRate = 48000;

  // Fills `frames` device frames; returns the completions of the buffers that finished.
  std::vector<std::function<void()>> pull(float* out, UInt32 frames, UInt32 channels) {
    std::vector<std::function<void()>> done;
    std::lock_guard guard(lock);
    if (!playing) return done;
    for (UInt32 i = 0; i < frames && !queue.empty(); ++i) {
      auto& [buffer, completion] = queue.front();
      const double step = buffer->format().sampleRate() / deviceRate;
      const float* samples = buffer->floatChannelData(0);
      const auto at = static_cast<uint32_t>(position);
      const float v = (samples && at < buffer->frameLength()) ? samples[at] : 0.f;
      for (UInt32 c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = v;
      position += step;
      if (position >= buffer->frameLength()) {
        done.push_back(std::move(completion));
        queue.pop_front();
        position = 0;
      }
    }
    return done;
  }
};

DevicePlayerOutput::DevicePlayerOutput() : shared_(std::make_shared<Shared>()) {}

DevicePlayerOutput::~DevicePlayerOutput() {
  stop();
  auto& sys = pa::AudioSystem::shared();
  if (shared_->listener)
    sys.removePropertyListener(pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice),
                               *shared_->listener);
}

std::optional<int32_t> DevicePlayerOutput::setCurrentDevice(uint32_t deviceID) {
  auto streams = pa::readObjectList(pa::AudioSystem::shared(), deviceID,
                                    pa::propertyAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput));
  if (streams.empty()) return static_cast<int32_t>(kAudioHardwareBadObjectError);
  std::lock_guard guard(shared_->lock);
  shared_->chosen = deviceID;
  return 0;
}

void DevicePlayerOutput::connect(const AudioFormat&) { shared_->connected = true; }
void DevicePlayerOutput::disconnect() { shared_->connected = false; }

std::optional<std::string> DevicePlayerOutput::start() {
  auto& sys = pa::AudioSystem::shared();
  if (!shared_->connected) return std::string("the player node is not connected");
  uint32_t device = 0;
  if (shared_->chosen) {
    device = *shared_->chosen;
  } else {
    UInt32 id = 0;
    pa::readUInt32(sys, pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice), id);
    device = id;
  }
  if (device == 0) return std::string("no output device");
  Float64 rate = 48000;
  if (pa::readFloat64(sys, device, pa::propertyAddress(kAudioDevicePropertyNominalSampleRate), rate) != 0 || !(rate > 0)) rate = 48000;
  std::weak_ptr<Shared> weak = shared_;
  pa::IOProcID proc = 0;
  auto status = sys.createIOProc(device, pa::Dispatch::main(),
                                 [weak](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
                                        const AudioTimeStamp*) {
                                   auto s = weak.lock();
                                   if (!s || !output || output->mNumberBuffers == 0 || !output->mBuffers[0].mData) return;
                                   const UInt32 channels = std::max<UInt32>(1, output->mBuffers[0].mNumberChannels);
                                   const UInt32 frames = output->mBuffers[0].mDataByteSize / 4 / channels;
                                   for (auto& done : s->pull(static_cast<float*>(output->mBuffers[0].mData), frames, channels))
                                     if (done) done();
                                 },
                                 &proc);
  if (status != 0) return "could not open the output (" + std::to_string(status) + ")";
  if ((status = sys.deviceStart(device, proc)) != 0) {
    sys.destroyIOProc(device, proc);
    return "could not start the output (" + std::to_string(status) + ")";
  }
  {
    std::lock_guard guard(shared_->lock);
    shared_->device = device;
    shared_->proc = proc;
    shared_->deviceRate = rate;
    shared_->running = true;
  }
  if (!shared_->chosen && !shared_->listener) {
    // Following the default output: a new default stops the engine and tells the handler.
    pa::ListenerID id = 0;
    if (sys.addPropertyListener(pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice),
                                pa::Dispatch::main(),
                                [weak, this](const auto&) {
                                  auto s = weak.lock();
                                  if (!s || !s->running) return;
                                  stop();
                                  if (s->configuration) s->configuration();
                                },
                                &id) == 0)
      shared_->listener = id;
  }
  return std::nullopt;
}

bool DevicePlayerOutput::isRunning() const {
  std::lock_guard guard(shared_->lock);
  return shared_->running;
}

void DevicePlayerOutput::stop() {
  uint32_t device;
  pa::IOProcID proc;
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->running) return;
    shared_->running = false;
    device = shared_->device;
    proc = shared_->proc;
  }
  auto& sys = pa::AudioSystem::shared();
  sys.deviceStop(device, proc);
  sys.destroyIOProc(device, proc);
}

void DevicePlayerOutput::play() {
  std::lock_guard guard(shared_->lock);
  shared_->playing = true;
}

void DevicePlayerOutput::stopNode() {
  std::deque<std::pair<PCMBufferPtr, std::function<void()>>> dropped;
  {
    std::lock_guard guard(shared_->lock);
    shared_->playing = false;
    dropped.swap(shared_->queue);
    shared_->position = 0;
  }
  for (auto& [buffer, completion] : dropped)
    if (completion) completion();
}

void DevicePlayerOutput::schedule(PCMBufferPtr buffer, std::function<void()> completion) {
  std::lock_guard guard(shared_->lock);
  shared_->queue.emplace_back(std::move(buffer), std::move(completion));
}

double DevicePlayerOutput::outputSampleRate() const {
  std::lock_guard guard(shared_->lock);
  return shared_->deviceRate;
}

uint32_t DevicePlayerOutput::outputChannelCount() const {
  uint32_t device;
  {
    std::lock_guard guard(shared_->lock);
    device = shared_->device;
  }
  std::vector<uint8_t> bytes(256);
  UInt32 size = static_cast<UInt32>(bytes.size());
  if (pa::AudioSystem::shared().getPropertyData(device, pa::propertyAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput),
                                                0, nullptr, &size, bytes.data()) != 0)
    return 0;
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  uint32_t channels = 0;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
  return channels;
}

void DevicePlayerOutput::setConfigurationHandler(std::function<void()> handler) { shared_->configuration = std::move(handler); }

uint32_t DevicePlayerOutput::device() const {
  std::lock_guard guard(shared_->lock);
  return shared_->device;
}

}  // namespace ondrel
