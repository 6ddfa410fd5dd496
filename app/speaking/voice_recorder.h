#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/output_device.h"
#include "app/audio/pcm_converter.h"
#include "app/audio/system_audio_tap.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

namespace ondrel {

// Records a voice-clone reference for the clone sheet: 8 to 30 seconds from a microphone into a 16 kHz
// mono 16-bit WAV file, then checks that the reading was heard and is not too slow. Main thread.
class VoiceRecorder {
public:
  enum class PhaseKind { idle, recording, checking, ready, failed };
  struct Phase {
    PhaseKind kind = PhaseKind::idle;
    std::string message;  // for failed
    bool operator==(const Phase&) const = default;
  };
  using SourceFactory = std::function<std::unique_ptr<AudioSource>(const std::optional<OutputDevice>& device)>;
  // What was heard in a recording: its text (empty when nothing was heard), or why the hearing failed.
  struct Heard {
    std::string text;
    std::optional<std::string> failure;  // the message shown when the request itself failed
  };
  // Hears a WAV recording (seconds long, read in a locale).
  using Transcriber = std::function<platform::runtime::Task<Heard>(std::vector<uint8_t> wav, double seconds,
                                                                   std::string locale)>;

  // Without a transcriber nothing is ever heard.
  explicit VoiceRecorder(SourceFactory makeSource = roomMicSource(), Transcriber transcribe = {});
  ~VoiceRecorder();
  VoiceRecorder(const VoiceRecorder&) = delete;
  VoiceRecorder& operator=(const VoiceRecorder&) = delete;

  void start(std::string locale, std::optional<OutputDevice> device = std::nullopt);
  void finish();
  void cancel();

  const Phase& phase() const { return phase_; }
  double seconds() const { return seconds_; }
  float level() const { return level_; }
  const std::string& transcript() const { return transcript_; }
  const std::filesystem::path& url() const { return url_; }
  const std::string& locale() const { return locale_; }
  // Called on the main thread after any published property changed.
  std::function<void()> onChange;

  static SourceFactory roomMicSource();

private:
  void stopCapture();
  void publish();
  platform::runtime::Task<void> check(std::vector<uint8_t> wav, double seconds);

  SourceFactory makeSource_;
  Transcriber transcribe_;
  Phase phase_;
  double seconds_ = 0;
  float level_ = 0;
  std::string transcript_;
  std::filesystem::path url_;
  std::string locale_ = "zh-CN";
  std::unique_ptr<AudioSource> source_;
  platform::runtime::Timer timer_;
  platform::runtime::MonoTime started_{};

  // Filled on the capture thread.
  struct Capture {
    std::mutex lock;
    bool open = false;
    PCMConverter converter;
    std::vector<int16_t> samples;
  };
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondrel
