/*
 * Turns utterances into voice indexes on a serial queue and hands the results back on the main
 * loop. The queue's jobs share State, which holds the model and the clusters, and they run in the
 * order requested, so a reset or merge falls exactly between the utterances around it. The model
 * is loaded by the first utterance, not by the constructor.
 */
#include "app/speakers/speaker_tagger.h"

#include <exception>

#include "app/settings/debug_log.h"
#include "app/speakers/voice_clusterer.h"
#include "app/speakers/voiceprints.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"

namespace ondrel {

namespace rt = platform::runtime;

// Touched only on the queue.
struct SpeakerTagger::State {
  Loader loader;
  std::shared_ptr<Voiceprints> model;
  // Set once loading fails, so later utterances give nothing without trying again.
  bool loadFailed = false;
  VoiceClusterer clusterer;
  std::weak_ptr<rt::detail::LoopCore> main;

  std::optional<int64_t> identify(const std::vector<float>& samples, double seconds) {
    if (!model && !loadFailed) {
      try {
        model = loader();
      } catch (const std::exception& e) {
        loadFailed = true;
        debugLog(std::string("voiceprint model failed to load: ") + e.what());
      }
      // A loader that returns null without throwing counts as a failure too.
      if (!model) loadFailed = true;
    }
    if (!model) return std::nullopt;
    auto embedding = model->embed(samples);
    if (!embedding) return std::nullopt;
    return clusterer.label(*embedding, seconds);
  }
};

SpeakerTagger::SpeakerTagger(Loader loader)
    : state_(std::make_shared<State>()), queue_(std::make_unique<rt::SerialQueue>(queueLabel)) {
  state_->loader = loader ? std::move(loader) : Loader([] { return Voiceprints::load(); });
  state_->main = rt::RunLoop::main().core();
}

SpeakerTagger::~SpeakerTagger() = default;

void SpeakerTagger::voice(std::vector<float> samples, std::function<void(std::optional<int64_t>)> done) {
  // 48000 samples make 3 seconds.
  const double seconds = double(samples.size()) / 16000.0;
  // Jobs hold the state and not the tagger, so one still running does not depend on the tagger's
  // lifetime.
  queue_->async([state = state_, samples = std::move(samples), seconds, done = std::move(done)]() mutable {
    auto result = state->identify(samples, seconds);
    rt::detail::postToCore(state->main, [done = std::move(done), result] {
      if (done) done(result);
    });
  });
}

void SpeakerTagger::tag(std::string lineID, std::vector<float> samples) {
  // A weak token, tested before the callback touches this.
  std::weak_ptr<bool> alive = alive_;
  voice(std::move(samples), [this, alive, lineID = std::move(lineID)](std::optional<int64_t> v) {
    // The tagger lives on the main thread: while its token exists, so does it.
    if (!v || alive.expired()) return;
    if (onVoice) onVoice(lineID, *v);
  });
}

void SpeakerTagger::reset() {
  queue_->async([state = state_] { state->clusterer = VoiceClusterer{}; });
}

void SpeakerTagger::merge(int64_t from, int64_t into) {
  queue_->async([state = state_, from, into] { state->clusterer.merge(from, into); });
}

void SpeakerTagger::drain() { queue_->drain(); }

}  // namespace ondrel
