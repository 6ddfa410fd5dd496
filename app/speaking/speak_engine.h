#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/audio/audio_router.h"
#include "app/audio/output_device.h"
#include "app/audio/pcm_converter.h"
#include "app/audio/player_output.h"
#include "app/audio/system_audio_tap.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/settings/language.h"
#include "app/settings/timing.h"
#include "app/speaking/speak_output.h"
#include "app/speaking/speak_phase.h"
#include "app/speaking/speak_probe.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

namespace ondrel {

class AppSettings;
class VoiceMic;

// Push-to-talk: records one sentence while the talk key is held, has it interpreted at release and speaks
// the translation into the chosen output, normally the virtual microphone. Everything the interface shows
// of it reaches the coordinator through the hooks. Main thread; microphone audio is handled on the
// engine's own serial queue "app.ondrel.desktop.mic".
class SpeakEngine : public std::enable_shared_from_this<SpeakEngine> {
public:
  template <class T>
  using Task = platform::runtime::Task<T>;
  using Date = platform::runtime::Date;
  using MonoTime = platform::runtime::MonoTime;

  // Shared with the subtitle bar, which names the phases without linking the engine.
  using Phase = SpeakPhase;
  using VoiceRoute = SpeakOutput::VoiceRoute;
  using StreamRoute = SpeakOutput::StreamRoute;
  using SystemRoute = SpeakOutput::SystemRoute;
  using Interpretation = TranslationService::Interpretation;
  using Trace = std::shared_ptr<TranslateTrace>;

  // What the engine is built on; the defaults are the real ones, tests choose their own.
  struct Parts {
    // The output engine with its one player.
    std::function<std::unique_ptr<PlayerOutput>()> makeOutput;
    // The system voice's rendering of a text.
    SpeakOutput::Renderer render;
    // The plain microphone input on a device (none: the system default input).
    std::function<std::unique_ptr<AudioSource>(const std::optional<OutputDevice>&)> makeMic;
    // The recognition stream of one press over the prepared format.
    std::function<std::shared_ptr<RecognitionStream>(const AudioFormat&)> makePressStream;
    // The output devices, read afresh for every choice.
    std::function<std::vector<OutputDevice>()> outputs;
    std::function<std::optional<OutputDevice>()> defaultOutput;
  };
  static Parts realParts();

  static std::shared_ptr<SpeakEngine> create(AppSettings& settings, std::shared_ptr<VoiceMic> voiceMic, Parts parts = realParts());
  ~SpeakEngine();
  SpeakEngine(const SpeakEngine&) = delete;
  SpeakEngine& operator=(const SpeakEngine&) = delete;

  // Hooks the coordinator installs; a missing one skips its step (without `interpret` nothing is spoken).
  std::function<void(Phase, const std::string& text, const std::string& translation)> onLive;
  // The finished sentence; seconds from key down until its translation was ready.
  std::function<void(const std::string& text, const std::string& translation, const std::string& from,
                     const std::string& to, double seconds)>
      onUtterance;
  std::function<void(const std::string&)> onStatus;
  // WAV bytes of the press, from and to codes, the trace it records its tries in.
  std::function<Task<std::optional<Interpretation>>(std::string wav, std::string from, std::string to, Trace trace)>
      interpret;
  // Installed by the coordinator; no step of the press flow calls it.
  std::function<Task<std::optional<std::string>>(std::string text, std::string from, std::string to, Trace trace)>
      translate;
  std::function<void(const SentenceTiming&)> onTiming;
  // Seconds from key up until the first audio of the translation went to the output.
  std::function<void(double)> onLatency;
  std::function<std::optional<OutputDevice>()> inputDevice;
  std::function<std::optional<std::string>()> roomLanguage;
  std::function<bool()> micTaken;
  // The share of the span during which the Mac played sound, 0 to 1.
  std::function<double(Date from, Date to)> playedShare;
  // The voice for a target language; none: the system voice without an identifier.
  std::function<VoiceRoute(const std::string& language)> route;
  std::function<std::string()> streamName = [] { return std::string("zuzi"); };

  // Set by the speaking test before a press; taken and cleared when the press is closed.
  std::shared_ptr<SpeakProbe> probe;

  Phase phase() const { return phase_; }
  // The language the user's speech is translated into.
  std::string targetCode() const;

  // The talk key: down, up (the press closes 0.25 s later), pressed together with another key.
  void pressBegan();
  void pressEnded();
  void pressCancelled();
  // Readies the press stream's format for the speak-from language.
  Task<void> prepare();
  Task<void> teardownAnalyzer();
  bool isPrepared() const { return analyzerFormat_.has_value(); }
  // Opens a press (none while not prepared) and closes it; also used by the recorded-audio feed.
  std::shared_ptr<RecognitionStream> beginUtterance();
  void finishUtterance();

  // The meeting's microphone recording ("mic.m4a"; press audio goes to its "aac" sibling), none to close it.
  void setRecording(std::optional<std::filesystem::path> url);
  bool echoCancel() const { return echoCancel_; }
  void setEchoCancel(bool on);
  // The device the plain input records from: its name, else its id; "-" when unavailable.
  std::string micDeviceName() const;

  // Speaks a text (none: the engine's own device choice and the route hook's voice); returns once played.
  Task<void> speak(std::string text, std::string language, std::optional<OutputDevice> device = std::nullopt,
                   std::optional<VoiceRoute> route = std::nullopt);
  std::optional<OutputDevice> outputDevice() const;
  void resetOutput();
  void newOutputEngine();
  // While set, every system-voice sentence is also written to this file.
  const std::optional<std::filesystem::path>& debugOutputURL() const { return output_->debugOutputURL; }
  void setDebugOutputURL(std::optional<std::filesystem::path> url) { output_->debugOutputURL = std::move(url); }
  // The last sentence: when its first audio went to the player, which voice and which device spoke it.
  std::optional<MonoTime> firstAudioAt() const { return output_->firstAudioAt; }
  const std::string& lastVoice() const { return output_->lastVoice; }
  const std::optional<OutputDevice>& lastDevice() const { return output_->lastDevice; }
  SpeakOutput& output() { return *output_; }

  // Recorded audio as a press: fed at speaking speed, then closed as a key release would; false when the
  // engine was not ready.
  Task<bool> speakBuffers(std::vector<PCMBufferPtr> buffers);
  // Reads an audio file and feeds it through speakBuffers.
  void speakFile(const std::filesystem::path& path);
  // A file's audio in buffers of up to 4096 frames, as far as it reads; none when it cannot be opened.
  static std::optional<std::vector<PCMBufferPtr>> readAudio(const std::filesystem::path& path);

  // The 44-byte-header WAV of 16 kHz mono samples.
  static std::string pressWAV(const std::vector<int16_t>& samples);
  static const AudioFormat& pressFormat();
  static constexpr size_t pressSampleCap = 960000;  // 60 s at 16 kHz
  static constexpr size_t pressMinimum = 4000;      // 0.25 s

private:
  struct MicSide;
  struct Open {
    std::shared_ptr<RecognitionStream> input;
    std::shared_ptr<platform::runtime::Future<std::string>> text;
  };
  // A moment on both clocks: dates for the hooks, steady time for the intervals.
  struct Moment {
    Date date;
    MonoTime mono;
    static Moment now();
  };
  struct Sentence;

  SpeakEngine(AppSettings& settings, std::shared_ptr<VoiceMic> voiceMic, Parts parts);

  void live(Phase phase, const std::string& text, const std::string& translation);
  void status(const std::string& text);
  std::string currentText() const;
  std::optional<uint32_t> echoInput() const;
  void prepareVoiceMic();

  // The press microphone.
  void startMic(const AudioFormat& format, std::shared_ptr<RecognitionStream> input);
  void stopMic();
  // Drops the open press: the microphone stops, the stream is cancelled, the displays go idle.
  void cancelPress();
  std::pair<std::optional<std::string>, bool> takePressWAV();

  static Task<void> runSentence(std::shared_ptr<SpeakEngine> self, std::shared_ptr<Sentence> sentence);

  AppSettings& settings_;
  // Shared: tasks may hold this engine past its owner, and its teardown detaches from the microphone.
  std::shared_ptr<VoiceMic> voiceMic_;
  Parts parts_;
  Phase phase_ = Phase::idle;
  bool echoCancel_ = true;
  bool pressPlain_ = false;
  std::optional<AudioFormat> analyzerFormat_;
  std::string analyzerLocale_;
  std::vector<std::string> finals_;
  std::string volatile_;
  Moment pressStarted_;
  std::optional<Moment> releasedAt_;
  std::optional<Open> utterance_;
  std::unique_ptr<AudioSource> mic_;
  std::string micLabel_ = "-";
  std::shared_ptr<MicSide> micSide_;
  std::unique_ptr<SpeakOutput> output_;
  platform::runtime::Timer closeTimer_;
};

}  // namespace ondrel
