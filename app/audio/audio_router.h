#pragma once

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/audio/meeting_recorder.h"
#include "app/audio/pcm_converter.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task.h"

namespace ondrel {

namespace Recognition {
// One recognition result. Times are seconds on the stream's audio clock (0 = its first appended sample).
struct Piece {
  std::string text;
  bool isFinal = false;  // false: volatile text that a later piece of the same utterance replaces
  double start = 0;
  double end = 0;
  std::optional<double> confidence;       // 0...1; absent for cloud pieces
  std::optional<std::string> language;    // the language the recogniser reports for the piece
  std::optional<std::string> translation; // a translation that came with the piece
};
}  // namespace Recognition

// A speech recogniser: audio buffers go in, recognised pieces come out on `results`, and the owner ends
// it gently (`finish`) or at once (`cancel`). Used for one run of audio, never restarted.
class RecognitionStream {
 public:
  virtual ~RecognitionStream() = default;
  // The format the stream wants its buffers in; owners convert before appending.
  virtual AudioFormat format() const = 0;
  // Unbounded; ends normally when the stream has finished or been cancelled, with an error when the
  // recogniser fails. Read by one task on the main loop.
  virtual platform::runtime::Channel<Recognition::Piece> results() const = 0;
  // From any thread; never blocks on recognition.
  virtual void append(PCMBufferPtr buffer) = 0;
  // Settles everything heard up to `through` seconds without waiting for more audio. May throw.
  virtual platform::runtime::Task<void> finalize(double through) = 0;
  // No more audio: flushes, waits (bounded) for outstanding results, delivers them and ends `results`.
  virtual platform::runtime::Task<void> finish() = 0;
  // Stops now: outstanding work is abandoned and `results` ends.
  virtual platform::runtime::Task<void> cancel() = 0;
};

// The RMS speech test: a fixed 0.01, or adaptive from the quietest level of each of the last 30 seconds.
struct VoiceGate {
  bool adaptive = false;
  std::vector<float> quietest;
  float second = std::numeric_limits<float>::infinity();
  double elapsed = 0;

  float threshold() const;
  bool voiced(float rms, double seconds);
};

struct VoiceActivity {
  struct Tuning {
    double onset = 0.03;
    float hold = 0.5f;
    bool operator==(const Tuning&) const = default;
  };
  struct Pause {
    double end = 0;
    double length = 0;
  };
  VoiceGate gate;
  Tuning tuning;
  double voicedTotal = 0;
  double silenceRun = 0;
  double sinceGap = 0;
  Pause pause;
  bool speaking = false;
  double pending = 0;
  double gap = 1.5;

  bool feed(std::span<const float> samples, double rate, double clock, bool pauses);
};

// Measures, tracks voice activity on, converts and fans out the buffers of one capture source.
class AudioRouter {
 public:
  struct Stats {
    double voicedTotal = 0, silenceRun = 0, sinceGap = 0, recentVoiced = 0;
  };
  struct Clock {
    double fed = 0;
    double silence = 0;
    VoiceActivity::Pause pause;
  };

  explicit AudioRouter(std::shared_ptr<const platform::runtime::Clock> clock = platform::runtime::SystemClock::shared());
  ~AudioRouter();

  void push(PCMBufferPtr buffer);
  void holdAudio(double seconds);
  void setVoiceCapture(bool on);
  void setRoomGate(bool on);
  void setOnLoud(std::function<void()> callback);

  void attach(std::shared_ptr<RecognitionStream> stream, double replaySeconds);
  void detach();
  void reset();
  void setRecording(std::optional<std::filesystem::path> url);
  Stats stats(double window);
  std::vector<PCMBufferPtr> snapshot(double seconds);
  std::optional<std::vector<float>> voiceSamples(double from, double to);
  float gateThreshold();
  float takeLevel();
  double fedSeconds();
  Clock clock();
  // Waits for the queued writes (tests).
  void drain();

 private:
  struct Entry {
    PCMBufferPtr buffer;
    double seconds;
    bool voiced;
  };
  void process(const PCMBufferPtr& buffer);
  void captureVoice(const PCMBufferPtr& buffer);
  void trimRing();

  std::shared_ptr<const platform::runtime::Clock> clock_;
  PCMConverter converter_;
  std::optional<AudioFormat> format_;
  std::shared_ptr<RecognitionStream> sink_;
  std::vector<Entry> ring_;
  double ringSeconds_ = 0;
  double ringLimit_ = 10;
  VoiceActivity activity_;
  PCMConverter voiceConverter_;
  const AudioFormat voiceFormat_ = AudioFormat::float32Mono(16000);
  bool voiceCapture_ = false;
  std::vector<float> voice_;
  double voiceStart_ = 0;
  std::function<void()> onLoud_;
  std::unique_ptr<MeetingRecorder> recorder_;
  float peak_ = 0;
  double fed_ = 0;
  std::unique_ptr<platform::runtime::SerialQueue> queue_;
};

}  // namespace ondrel
