#include "app/audio/device_player_output.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include "platform/audio/audio_converter.h"
#include "platform/runtime/run_loop.h"

namespace ondrel {

namespace pa = platform::audio;

namespace {

// Source frames handed to the converter at a time: small, so the converter's backlog stays short.
constexpr uint32_t kSlice = 256;
// Silence fed after the last buffer, so the converter gives out the end of the speech it holds.
constexpr uint32_t kTailFrames = 2048;
// Nothing to play for this long (in device frames at 48 kHz) and the IO proc is closed until the next
// buffer: an idle engine holds no stream on the sound server.
constexpr uint64_t kIdleFrames = 24000;

// A request from the main thread to the IO side.
struct Command {
  enum class Kind { schedule, play, stop } kind;
  PCMBufferPtr buffer;
  std::function<void()> completion;
  Command* next = nullptr;
};

}  // namespace

struct DevicePlayerOutput::Shared {
  // Main thread only.
  std::optional<uint32_t> chosen;
  uint32_t device = 0;
  bool connected = false;
  bool running = false;
  pa::IOProcID proc = 0;
  std::optional<pa::ListenerID> listener;
  std::function<void()> configuration;
  double deviceRate = 48000;

  // The hand-over: the main thread pushes, the IO side takes everything at the start of a cycle. While no
  // IO proc runs (`ioActive` false, changed by the main thread only) the main thread takes it itself.
  std::atomic<Command*> inbox{nullptr};
  std::atomic<bool> ioActive{false};
  // Running with the IO proc closed while nothing plays (main thread); the IO side asks for it once.
  bool parked = false;
  std::atomic<bool> parkAsked{false};
  uint64_t idleFrames = 0;  // IO side

  // The IO side's own state (the main thread touches it only while no IO proc runs).
  struct Stream {
    std::deque<std::pair<PCMBufferPtr, std::function<void()>>> queue;
    uint32_t position = 0;  // source frames of the front buffer fed to the converter
    bool playing = false;
    uint32_t tailOwed = 0;
    double rate = 48000;
    std::unique_ptr<pa::AudioConverter> converter;
    PCMBufferPtr slice, drained, empty, out;
  } stream;

  ~Shared() {
    for (Command* c = inbox.exchange(nullptr); c;) delete std::exchange(c, c->next);
  }

  void push(Command::Kind kind, PCMBufferPtr buffer = nullptr, std::function<void()> completion = nullptr) {
    auto* c = new Command{kind, std::move(buffer), std::move(completion)};
    c->next = inbox.load(std::memory_order_relaxed);
    while (!inbox.compare_exchange_weak(c->next, c, std::memory_order_release, std::memory_order_relaxed)) {
    }
    if (!ioActive.load(std::memory_order_acquire)) runCompletions(takeInbox());
  }

  // Applies the waiting commands in the order they were pushed; returns the completions now due.
  std::vector<std::function<void()>> takeInbox() {
    std::vector<std::function<void()>> done;
    Command* c = inbox.exchange(nullptr, std::memory_order_acquire);
    Command* ordered = nullptr;
    while (c) {
      Command* next = c->next;
      c->next = ordered;
      ordered = c;
      c = next;
    }
    while (ordered) {
      Command* command = ordered;
      ordered = ordered->next;
      switch (command->kind) {
        case Command::Kind::schedule:
          stream.queue.emplace_back(std::move(command->buffer), std::move(command->completion));
          break;
        case Command::Kind::play: stream.playing = true; break;
        case Command::Kind::stop:
          stream.playing = false;
          for (auto& item : stream.queue) done.push_back(std::move(item.second));
          stream.queue.clear();
          stream.position = 0;
          stream.tailOwed = 0;
          stream.converter.reset();  // the speech it holds is dropped too
          break;
      }
      delete command;
    }
    return done;
  }

  static void runCompletions(std::vector<std::function<void()>> done) {
    for (auto& f : done)
      if (f) f();
  }

  // The converter for buffers of `format` to mono at the device rate (a new one when the format changes).
  bool converterFor(const AudioFormat& format) {
    auto& s = stream;
    if (s.converter && s.converter->inputFormat() == format && s.converter->outputFormat().sampleRate() == s.rate)
      return true;
    s.converter = pa::AudioConverter::create(format, AudioFormat::float32Mono(s.rate));
    if (!s.converter) return false;
    s.slice = PCMBuffer::make(format, kSlice);
    s.empty = PCMBuffer::make(format, 1);
    return s.slice && s.empty;
  }

  // Feeds the next slice of speech (or of the silence after it) to the converter; false when there is none.
  bool feed(std::vector<std::function<void()>>& done) {
    auto& s = stream;
    while (!s.queue.empty()) {
      auto& [buffer, completion] = s.queue.front();
      const uint32_t length = buffer ? buffer->frameLength() : 0;
      if (s.position >= length || !converterFor(buffer->format())) {
        done.push_back(std::move(completion));
        s.queue.pop_front();
        s.position = 0;
        continue;
      }
      const uint32_t n = std::min(kSlice, length - s.position);
      for (uint32_t c = 0; c < buffer->format().channelCount(); ++c)
        std::copy_n(buffer->floatChannelData(c) + s.position, n, s.slice->floatChannelData(c));
      s.slice->setFrameLength(n);
      s.position += n;
      if (s.position >= length) {
        done.push_back(std::move(completion));
        s.queue.pop_front();
        s.position = 0;
      }
      s.tailOwed = kTailFrames;
      s.converter->convert(*s.slice, *s.out);
      return true;
    }
    if (s.tailOwed == 0 || !s.converter) return false;
    const uint32_t n = std::min(kSlice, s.tailOwed);
    for (uint32_t c = 0; c < s.slice->format().channelCount(); ++c) std::fill_n(s.slice->floatChannelData(c), n, 0.f);
    s.slice->setFrameLength(n);
    s.tailOwed -= n;
    s.converter->convert(*s.slice, *s.out);
    return true;
  }

  // One IO cycle: `frames` interleaved device frames of `channels` channels.
  std::vector<std::function<void()>> pull(float* out, UInt32 frames, UInt32 channels) {
    std::vector<std::function<void()>> done = takeInbox();
    auto& s = stream;
    UInt32 filled = 0;
    if (s.playing) {
      if (!s.out || s.out->frameCapacity() != frames) s.out = PCMBuffer::make(AudioFormat::float32Mono(s.rate), frames);
      if (s.out) {
        s.out->setFrameLength(0);
        while (s.out->frameLength() < frames) {
          if (s.converter) s.converter->convert(*s.empty, *s.out);  // what the converter already holds
          if (s.out->frameLength() >= frames || !feed(done)) break;
        }
        filled = s.out->frameLength();
        const float* mono = s.out->floatChannelData(0);
        for (UInt32 i = 0; i < filled; ++i)
          for (UInt32 c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = mono[i];
      }
    }
    std::fill(out + static_cast<size_t>(filled) * channels, out + static_cast<size_t>(frames) * channels, 0.f);
    idleFrames = filled > 0 || !s.queue.empty() ? 0 : idleFrames + static_cast<uint64_t>(frames * 48000 / s.rate);
    if (idleFrames >= kIdleFrames && !parkAsked.exchange(true)) {
      std::weak_ptr<Shared> weak = self;
      platform::runtime::RunLoop::main().post([weak] {
        if (auto shared = weak.lock()) shared->park();
      });
    }
    return done;
  }

  // Main thread: the IO proc on `device`, started.
  std::optional<std::string> open() {
    auto& sys = pa::AudioSystem::shared();
    std::weak_ptr<Shared> weak = self;
    pa::IOProcID id = 0;
    auto status = sys.createIOProc(device, pa::Dispatch::main(),
                                   [weak](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
                                          const AudioTimeStamp*) {
                                     auto s = weak.lock();
                                     if (!s || !output || output->mNumberBuffers == 0 || !output->mBuffers[0].mData) return;
                                     const UInt32 channels = std::max<UInt32>(1, output->mBuffers[0].mNumberChannels);
                                     const UInt32 frames = output->mBuffers[0].mDataByteSize / 4 / channels;
                                     runCompletions(s->pull(static_cast<float*>(output->mBuffers[0].mData), frames, channels));
                                   },
                                   &id);
    if (status != 0) return "could not open the output (" + std::to_string(status) + ")";
    // Only the output is played: the input side of a loopback pair stays closed.
    (void)pa::setIOProcStreamUsage(sys, device, id, kAudioObjectPropertyScopeInput, false);
    idleFrames = 0;
    parkAsked = false;
    ioActive.store(true, std::memory_order_release);
    if ((status = sys.deviceStart(device, id)) != 0) {
      sys.destroyIOProc(device, id);
      ioActive.store(false, std::memory_order_release);
      return "could not start the output (" + std::to_string(status) + ")";
    }
    proc = id;
    parked = false;
    return std::nullopt;
  }

  // Main thread: stops and closes the IO proc; the stream state is the main thread's again.
  void close() {
    auto& sys = pa::AudioSystem::shared();
    sys.deviceStop(device, proc);  // returns once no call of the proc runs
    sys.destroyIOProc(device, proc);
    ioActive.store(false, std::memory_order_release);
    runCompletions(takeInbox());
  }

  // Main thread: closes the idle IO proc, unless something came to play meanwhile.
  void park() {
    if (!running || parked) return;
    close();
    parked = true;
    resume();
  }

  // Main thread: a parked engine opens its IO proc again when there is something to play.
  void resume() {
    if (!running || !parked || !stream.playing || (stream.queue.empty() && stream.tailOwed == 0)) return;
    if (auto error = open()) {
      // The device went away while idle: as when it goes while playing, the owner rebuilds.
      running = false;
      parked = false;
      runCompletions(takeInbox());
      if (configuration) configuration();
    }
  }

  std::weak_ptr<Shared> self;
};

DevicePlayerOutput::DevicePlayerOutput() : shared_(std::make_shared<Shared>()) { shared_->self = shared_; }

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
  shared_->chosen = deviceID;
  return 0;
}

void DevicePlayerOutput::connect(const AudioFormat&) { shared_->connected = true; }
void DevicePlayerOutput::disconnect() { shared_->connected = false; }

std::optional<std::string> DevicePlayerOutput::start() {
  auto& sys = pa::AudioSystem::shared();
  if (!shared_->connected) return std::string("the player node is not connected");
  stop();  // one IO proc at a time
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
  // No IO proc runs yet: the stream is the main thread's to set up.
  shared_->deviceRate = rate;
  if (shared_->stream.rate != rate) {
    shared_->stream.rate = rate;
    shared_->stream.converter.reset();
  }
  shared_->device = device;
  if (auto error = shared_->open()) return error;
  shared_->running = true;
  std::weak_ptr<Shared> weak = shared_;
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

bool DevicePlayerOutput::isRunning() const { return shared_->running; }

void DevicePlayerOutput::stop() {
  if (!shared_->running) return;
  shared_->running = false;
  if (shared_->parked) {
    shared_->parked = false;
    return;
  }
  shared_->close();
}

void DevicePlayerOutput::play() {
  shared_->push(Command::Kind::play);
  shared_->resume();
}

void DevicePlayerOutput::stopNode() { shared_->push(Command::Kind::stop); }

void DevicePlayerOutput::schedule(PCMBufferPtr buffer, std::function<void()> completion) {
  shared_->push(Command::Kind::schedule, std::move(buffer), std::move(completion));
  shared_->resume();
}

double DevicePlayerOutput::outputSampleRate() const { return shared_->deviceRate; }

uint32_t DevicePlayerOutput::outputChannelCount() const {
  std::vector<uint8_t> bytes(256);
  UInt32 size = static_cast<UInt32>(bytes.size());
  if (pa::AudioSystem::shared().getPropertyData(shared_->device, pa::propertyAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput),
                                                0, nullptr, &size, bytes.data()) != 0)
    return 0;
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  uint32_t channels = 0;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
  return channels;
}

void DevicePlayerOutput::setConfigurationHandler(std::function<void()> handler) { shared_->configuration = std::move(handler); }

uint32_t DevicePlayerOutput::device() const { return shared_->device; }

}  // namespace ondrel
