/*
 * Turns a sentence into audio on one player, from a streamed cloud voice or a rendered system
 * voice. speak() picks the route; a stream that puts no audio on the player falls back to the
 * system renderer. Both paths go through configureOutput(), and once audio is queued both finish
 * in waitPlayed(), which bounds the wait. playing_, outFormat_ and outDeviceUID_ describe the
 * current player and are cleared together when it is reset or replaced. Callbacks that may outlive
 * the object first lock a weak pointer to alive_.
 */
#include "app/speaking/speak_output.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "app/audio/audio_devices.h"
#include "app/audio/audio_file_writer.h"
#include "app/audio/device_player_output.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/settings/debug_log.h"
#include "app/speaking/speak_timing.h"

namespace ondrel {

namespace rt = platform::runtime;
using platform::audio::PCMBuffer;
using platform::audio::SpeechSynthesizer;
using platform::audio::SpeechVoice;
using speak_timing::seconds;
using speak_timing::twoDecimals;

namespace {

PCMBufferPtr asFloats(const PCMBufferPtr& buffer) {
  // Float buffers pass through uncopied; other formats are rebuilt from channel 0 at the same
  // sample rate.
  if (buffer->format().commonFormat() == platform::audio::CommonFormat::float32) return buffer;
  const auto samples = buffer->channelSamples(0);
  return PCMBuffer::fromFloats(buffer->format().sampleRate(), samples);
}

// A plain coroutine, not a capturing coroutine lambda: the frame holds the stream, so a chunk still
// awaited when the chunk stream goes reads no freed capture.
SpeakOutput::Task<std::optional<std::string>> nextChunk(std::shared_ptr<SpeechStream> stream) {
  auto chunk = co_await stream->next();
  // A missing chunk means either the end or a failure, and only error() tells them apart. Throwing
  // here lets speakStream() handle both kinds of stream failure in one catch.
  if (!chunk && stream->error()) throw std::runtime_error(stream->error()->description);
  co_return chunk;
}

}  // namespace

const AudioFormat& SpeakOutput::streamFormat() {
  static const AudioFormat format = AudioFormat::float32Mono(24000);
  return format;
}

SpeakOutput::ChunkStream SpeakOutput::chunks(SpeechStream stream) {
  // std::function needs a copyable callable, so the stream moves into a shared pointer, and every
  // copy reads on from the same position.
  auto shared = std::make_shared<SpeechStream>(std::move(stream));
  return [shared] { return nextChunk(shared); };
}

SpeakOutput::Renderer SpeakOutput::systemRenderer() {
  return [](std::string text, std::optional<std::string> voice, std::string language) -> Task<std::vector<PCMBufferPtr>> {
    auto& synth = SpeechSynthesizer::shared();
    const auto chosen = voiceFor(language, voice, synth.voices());
    auto buffers = std::make_shared<std::vector<PCMBufferPtr>>();
    // The coroutine resumes when the synthesiser passes a null buffer, its end mark. Buffers with
    // no frames are neither stored nor taken for the end.
    co_await rt::makeAwaitable<void>([&](rt::Promise<void> done) {
      synth.write(std::move(text), chosen, language, [buffers, done](PCMBufferPtr buffer) {
        if (buffer && buffer->frameLength() > 0) buffers->push_back(asFloats(buffer));
        else if (!buffer) done.resolve();
      });
    });
    co_return std::move(*buffers);
  };
}

std::optional<std::string> SpeakOutput::voiceFor(const std::string& language, const std::optional<std::string>& identifier,
                                                 const std::vector<SpeechVoice>& installed) {
  if (identifier &&
      std::any_of(installed.begin(), installed.end(), [&](const SpeechVoice& v) { return v.identifier == *identifier; })) {
    return identifier;
  }
  const SpeechVoice* best = nullptr;
  for (const auto& v : installed) {
    // A prefix match lets "en" accept both "en-US" and "en-GB". The strict comparison keeps the
    // earlier voice when two have equal quality.
    if (v.language.rfind(language, 0) == 0 && (!best || v.quality > best->quality)) best = &v;
  }
  if (best) return best->identifier;
  if (auto own = SpeechSynthesizer::shared().voiceForLanguage(language)) return own->identifier;
  return std::nullopt;
}

std::optional<OutputDevice> SpeakOutput::chooseOutputDevice(const std::vector<OutputDevice>& outputs,
                                                            const std::string& listenSource,
                                                            const std::string& speakOutput,
                                                            const std::optional<OutputDevice>& defaultOutput) {
  const auto chosen = std::find_if(outputs.begin(), outputs.end(), [&](const OutputDevice& d) { return d.uid == speakOutput; });
  // In room mode the sentence must be audible in the room, so a chosen virtual microphone is
  // passed over for the default output, as is a device that is no longer listed.
  if (listenSource == "room") {
    if (chosen != outputs.end() && !chosen->isVirtualMic()) return *chosen;
    return defaultOutput;
  }
  // In the other modes a listed choice wins, virtual or not. Without one the result comes from the
  // virtual devices and may be empty; the default output is not used here.
  if (!speakOutput.empty() && chosen != outputs.end()) return *chosen;
  return AudioDevices::preferredVirtual(outputs);
}

SpeakOutput::SpeakOutput(std::function<std::unique_ptr<PlayerOutput>()> makeOutput,
                         std::function<std::optional<OutputDevice>()> outputDevice, Renderer render)
    : makeOutput_(std::move(makeOutput)), outputDevice_(std::move(outputDevice)), render_(std::move(render)) {
  out_ = makeOutput_();
  wireOutput();
}

SpeakOutput::~SpeakOutput() {
  *alive_ = false;
  // The handler captures this, so it is detached while the player still exists.
  out_->setConfigurationHandler(nullptr);
}

void SpeakOutput::wireOutput() {
  // The handler holds no ownership. Once alive_ is destroyed with the object the lock fails, and
  // this is not touched.
  std::weak_ptr<bool> alive = alive_;
  out_->setConfigurationHandler([this, alive] {
    if (alive.lock()) outputChanged();
  });
}

void SpeakOutput::outputChanged() {
  // Before the first configureOutput() there is no format to reconnect with, and the next sentence
  // will set everything up anyway.
  if (!outFormat_) return;
  const bool wasPlaying = playing_;
  out_->disconnect();
  out_->connect(*outFormat_);
  if (auto error = out_->start()) {
    debugLog("voice output restart failed: " + *error);
    return;
  }
  if (wasPlaying) out_->play();
  debugLog(std::string("voice output: configuration changed, engine restarted (playing=") +
           (wasPlaying ? "true" : "false") + ")");
}

void SpeakOutput::newOutputEngine() {
  // Replacing the player now would cut off the sentence, so the call repeats itself every second
  // until speaking() is false.
  if (speaking()) {
    std::weak_ptr<bool> alive = alive_;
    rebuildRetry_ = rt::Timer::after(std::chrono::seconds(1), [this, alive] {
      if (alive.lock()) newOutputEngine();
    });
    return;
  }
  // Detached before the teardown, so that stopping the old player cannot call outputChanged() and
  // start it again.
  out_->setConfigurationHandler(nullptr);
  out_->stopNode();
  out_->stop();
  playing_ = false;
  out_ = makeOutput_();
  // The new player has no connection or device yet. Forgetting the old values keeps
  // configureOutput() from taking its early return.
  outFormat_.reset();
  outDeviceUID_.reset();
  wireOutput();
  debugLog("voice output: new engine after the voice mic changed");
}

void SpeakOutput::resetOutput() {
  out_->stopNode();
  out_->stop();
  playing_ = false;
  outFormat_.reset();
  outDeviceUID_.reset();
}

void SpeakOutput::prepareStream(const std::optional<OutputDevice>& device) {
  // When speakStream() later asks for the same format and device, its configureOutput() returns at
  // once and the first chunk need not wait for a start.
  configureOutput(streamFormat(), device);
  if (!out_->isRunning()) (void)out_->start();
}

void SpeakOutput::configureOutput(const AudioFormat& format, const std::optional<OutputDevice>& device) {
  // The shortcut needs a known device on both sides. With no device the player is reconfigured
  // each time, since there is no identifier to compare.
  if (outFormat_ && *outFormat_ == format && outDeviceUID_ && device && *outDeviceUID_ == device->uid) return;
  out_->stopNode();
  out_->stop();
  // A stopped node needs a new play() call, and speakStream() makes one only while this flag is
  // false.
  playing_ = false;
  if (device) (void)out_->setCurrentDevice(device->id);
  out_->disconnect();
  out_->connect(format);
  outFormat_ = format;
  outDeviceUID_ = device ? std::optional<std::string>(device->uid) : std::nullopt;
}

SpeakOutput::Task<void> SpeakOutput::waitPlayed(PCMBufferPtr buffer, double limit) {
  // Taken before the suspension, because this object may be destroyed while the coroutine waits.
  std::weak_ptr<bool> alive = alive_;
  rt::Timer timer;
  const bool played = co_await rt::makeAwaitable<bool>([&](rt::Promise<bool> done) {
    // The promise settles once: whichever of the completion and the timer comes first wins.
    out_->schedule(std::move(buffer), [done] { done.resolve(true); });
    timer = rt::Timer::after(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(limit)),
                             [done] { done.resolve(false); });
  });
  // From here on members may be gone, so nothing of this object is read until the lock succeeds.
  if (!alive.lock()) co_return;
  if (!played) {
    debugLog(std::string("voice output stalled (engine running=") + (out_->isRunning() ? "true" : "false") +
             "), rebuilt");
    // Also clears the remembered format and device, so the next sentence sets the player up from
    // scratch.
    resetOutput();
  }
}

SpeakOutput::Task<bool> SpeakOutput::speakStream(ChunkStream stream, std::optional<OutputDevice> device) {
  const auto started = rt::RunLoop::main().now();
  std::string carry;
  int count = 0;
  double total = 0;
  std::optional<double> latency;
  while (true) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await stream();
    } catch (const std::exception& error) {
      debugLog(std::string("zuzi voice failed: ") + error.what());
      // With nothing queued yet, false lets speak() use the system voice. After the first chunk
      // the loop ends normally instead and the result is true, so the listener does not hear the
      // sentence twice.
      if (count == 0) co_return false;
      break;
    }
    if (!chunk) break;
    std::string bytes = carry + *chunk;
    carry.clear();
    // Chunks may split a sample. An odd last byte is held back and put before the next chunk: 3
    // bytes then 1 byte give one frame each time. A byte left at the end of the stream is dropped.
    if (bytes.size() % 2 == 1) {
      carry = bytes.substr(bytes.size() - 1);
      bytes.pop_back();
    }
    if (bytes.size() < 2) continue;
    const auto frames = static_cast<uint32_t>(bytes.size() / 2);
    auto buffer = PCMBuffer::make(streamFormat(), frames);
    if (!buffer) continue;
    buffer->setFrameLength(frames);
    float* samples = buffer->floatChannelData(0);
    for (uint32_t i = 0; i < frames; ++i) {
      const auto lo = static_cast<uint8_t>(bytes[2 * i]);
      const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
      // The low byte comes first. Bytes 00 80 form 0x8000, which reads as -32768 and becomes -1.0;
      // dividing by 32768 keeps every sample from -1.0 up to just below 1.0.
      samples[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
    }
    // The output is touched only once there is audio to play, so a stream that fails early leaves
    // it as it was.
    if (count == 0) {
      const auto now = rt::RunLoop::main().now();
      latency = seconds(now - started);
      firstAudioAt = now;
      configureOutput(streamFormat(), device);
      if (!out_->isRunning()) {
        if (auto error = out_->start()) {
          debugLog("zuzi voice failed: " + *error);
          co_return false;
        }
      }
    }
    out_->schedule(buffer, nullptr);
    if (!playing_) {
      out_->play();
      playing_ = true;
    }
    ++count;
    // Seconds of audio queued so far: 12000 frames at 24000 Hz add 0.5.
    total += frames / streamFormat().sampleRate();
  }
  if (count == 0) co_return false;
  // 240 frames are 10 ms of silence. Chunks are queued without completions, so this last buffer is
  // the one whose playback marks the end of the sentence.
  auto tail = PCMBuffer::make(streamFormat(), 240);
  if (tail && firstAudioAt) {
    tail->zero();
    tail->setFrameLength(240);
    const double elapsed = seconds(rt::RunLoop::main().now() - *firstAudioAt);
    // Only the unplayed rest counts: 5 s queued with 2 s elapsed gives a limit of 3 + 2 = 5 s. The
    // clamp covers chunks that arrived more slowly than they play.
    co_await waitPlayed(tail, std::max(0.0, total - elapsed) + 2);
  }
  debugLog("spoke zuzi " + std::to_string(count) + " chunks to " + (device ? device->name : "default output") +
           " first audio " + twoDecimals(latency.value_or(0)) + " s");
  co_return true;
}

SpeakOutput::Task<void> SpeakOutput::speak(std::string text, std::string language, std::optional<OutputDevice> device,
                              std::optional<VoiceRoute> chosenRoute) {
  firstAudioAt.reset();
  lastDevice = device;
  if (!lastDevice) lastDevice = outputDevice();
  // The caller's route comes first, then the installed hook, then the system voice.
  VoiceRoute voiceRoute = chosenRoute ? *chosenRoute : route ? route(language) : VoiceRoute(SystemRoute{});
  std::optional<std::string> voice;
  if (auto* stream = std::get_if<StreamRoute>(&voiceRoute)) {
    const std::string name = streamName();
    lastVoice = name;
    // Locals, not temporaries, inside co_await: GCC 12 destroys such temporaries twice.
    std::optional<OutputDevice> target = device;
    if (!target) target = outputDevice();
    ChunkStream chunks = stream->make(text);
    const bool spoke = co_await speakStream(std::move(chunks), std::move(target));
    if (spoke) co_return;
    // voice stays empty on this path, so the renderer picks one for the language.
    lastVoice = "system (" + name + " failed)";
  } else {
    lastVoice = "system";
    voice = std::get<SystemRoute>(voiceRoute).voice;
  }

  auto buffers = co_await render_(text, voice, language);
  if (buffers.empty()) co_return;
  if (debugOutputURL) {
    // The copy is optional: if the file can't be opened, the sentence is still played.
    if (auto copy = AudioFileWriter::open(*debugOutputURL, buffers.front()->format())) {
      for (const auto& b : buffers) (void)copy->write(*b);
    }
  }
  std::optional<OutputDevice> target = device;
  if (!target) target = outputDevice();
  configureOutput(buffers.front()->format(), target);
  if (!out_->isRunning()) {
    if (auto error = out_->start()) {
      debugLog("voice output failed: " + *error);
      co_return;
    }
  }
  // The last buffer is left out because waitPlayed() schedules it itself, with the completion that
  // ends the wait. A single buffer makes this loop do nothing.
  for (size_t i = 0; i + 1 < buffers.size(); ++i) out_->schedule(buffers[i], nullptr);
  firstAudioAt = rt::RunLoop::main().now();
  out_->play();
  playing_ = true;
  double total = 0;
  for (const auto& b : buffers) total += b->duration();
  // Two buffers of half a second give a limit of 3 s.
  co_await waitPlayed(buffers.back(), total + 2);
  uint32_t readback = 0;
  // Other player types have no device to read back, so the log then shows 0.
  if (auto* real = dynamic_cast<DevicePlayerOutput*>(out_.get())) readback = real->device();
  debugLog("spoke " + std::to_string(buffers.size()) + " buffers to " + (target ? target->name : "default output") +
           " id=" + std::to_string(target ? target->id : 0) + " readback=" + std::to_string(readback));
}

}  // namespace ondrel
