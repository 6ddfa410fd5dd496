#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/audio/output_device.h"
#include "app/audio/player_output.h"
#include "platform/audio/speech_synthesizer.h"
#include "platform/runtime/task.h"

namespace ondrel {

class SpeechStream;

// The speaking engine's output: speaks a text on one output device through a cloud voice's PCM stream or
// through a system voice, on one player that it reconfigures only when the format or the device changes.
// Main thread.
class SpeakOutput {
public:
  template <class T>
  using Task = platform::runtime::Task<T>;
  // The next chunk of little-endian 16-bit mono PCM at 24 kHz; nothing at the end; throws when it failed.
  using ChunkStream = std::function<Task<std::optional<std::string>>()>;
  struct StreamRoute {
    std::function<ChunkStream(const std::string& text)> make;
  };
  struct SystemRoute {
    std::optional<std::string> voice;  // a system voice identifier
  };
  using VoiceRoute = std::variant<StreamRoute, SystemRoute>;
  // Renders a text with a system voice (none: the language's voice) into PCM buffers.
  using Renderer = std::function<Task<std::vector<PCMBufferPtr>>(std::string text, std::optional<std::string> voice,
                                                                 std::string language)>;

  SpeakOutput(std::function<std::unique_ptr<PlayerOutput>()> makeOutput,
              std::function<std::optional<OutputDevice>()> outputDevice, Renderer render = systemRenderer());
  ~SpeakOutput();
  SpeakOutput(const SpeakOutput&) = delete;
  SpeakOutput& operator=(const SpeakOutput&) = delete;

  // Returns once the sentence has been played or given up.
  Task<void> speak(std::string text, std::string language, std::optional<OutputDevice> device = std::nullopt,
                   std::optional<VoiceRoute> route = std::nullopt);
  // Plays a chunk stream as it arrives; true when anything was scheduled.
  Task<bool> speakStream(ChunkStream stream, std::optional<OutputDevice> device);
  // Schedules the buffer and returns when it was played back or after `limit` seconds (then the output is
  // reset and the stall logged).
  Task<void> waitPlayed(PCMBufferPtr buffer, double limit);

  std::optional<OutputDevice> outputDevice() const { return outputDevice_(); }
  // Stops the output and forgets its configuration, so the next sentence reconnects and repoints it.
  void resetOutput();
  // A fresh output engine (after the voice microphone rebuilt its unit); postponed while speaking.
  void newOutputEngine();
  // Readies the output for a cloud voice while its text is still being worked out; a failed start is left
  // for the sentence to deal with.
  void prepareStream(const std::optional<OutputDevice>& device);

  // Hooks: the default voice route per language (none: the system voice), the cloud voice's name, whether
  // the engine is in its speaking phase.
  std::function<VoiceRoute(const std::string& language)> route;
  std::function<std::string()> streamName = [] { return std::string("zuzi"); };
  std::function<bool()> speaking = [] { return false; };

  // The last sentence: when its first audio went to the player, which voice and which device spoke it.
  std::optional<platform::runtime::MonoTime> firstAudioAt;
  std::string lastVoice;
  std::optional<OutputDevice> lastDevice;
  // While set, every system-voice sentence is also written to this file.
  std::optional<std::filesystem::path> debugOutputURL;

  PlayerOutput& output() { return *out_; }
  static const AudioFormat& streamFormat();
  // A speech request's audio as the chunks a cloud voice plays; its failure is thrown once the audio ends.
  static ChunkStream chunks(SpeechStream stream);
  // 16-bit buffers as floats, so the player is connected with one kind of format.
  static Renderer systemRenderer();
  // The voice for a language: the identifier when installed, else the best voice whose language begins with
  // the code, else the synthesiser's own voice for it.
  static std::optional<std::string> voiceFor(const std::string& language, const std::optional<std::string>& identifier,
                                             const std::vector<platform::audio::SpeechVoice>& installed);
  // Where a sentence goes when the caller names no device.
  static std::optional<OutputDevice> chooseOutputDevice(const std::vector<OutputDevice>& outputs,
                                                        const std::string& listenSource,
                                                        const std::string& speakOutput,
                                                        const std::optional<OutputDevice>& defaultOutput);

private:
  void wireOutput();
  void outputChanged();
  void configureOutput(const AudioFormat& format, const std::optional<OutputDevice>& device);

  std::function<std::unique_ptr<PlayerOutput>()> makeOutput_;
  std::function<std::optional<OutputDevice>()> outputDevice_;
  Renderer render_;
  std::unique_ptr<PlayerOutput> out_;
  std::optional<AudioFormat> outFormat_;
  std::optional<std::string> outDeviceUID_;
  bool playing_ = false;
  platform::runtime::Timer rebuildRetry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondrel
