#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform::runtime {
class SerialQueue;
}

namespace ondrel {

class Voiceprints;

// Tells the other side's voices apart while a record is live: embeds each utterance and clusters it on
// its own serial queue, and reports voice indexes on the main thread. One per process.
class SpeakerTagger {
 public:
  // Loads the model (throws on failure); the default loads the application's own.
  using Loader = std::function<std::shared_ptr<Voiceprints>()>;
  static constexpr const char* queueLabel = "app.ondrel.desktop.voiceprint";

  explicit SpeakerTagger(Loader loader = nullptr);
  ~SpeakerTagger();
  SpeakerTagger(const SpeakerTagger&) = delete;
  SpeakerTagger& operator=(const SpeakerTagger&) = delete;

  // Installed by the coordinator: line id and voice, on the main thread.
  std::function<void(const std::string&, int64_t)> onVoice;

  // The voice of one utterance of 16 kHz mono samples, or nothing; `done` runs later on the main thread.
  void voice(std::vector<float> samples, std::function<void(std::optional<int64_t>)> done);
  // Identifies the voice behind a transcript line and hands it to onVoice; nothing once the tagger is gone.
  void tag(std::string lineID, std::vector<float> samples);
  // Both run after every request made before them.
  void reset();
  void merge(int64_t from, int64_t into);

  // Blocks until the queue has done everything asked so far (tests and benchmarks).
  void drain();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<platform::runtime::SerialQueue> queue_;
};

}  // namespace ondrel
