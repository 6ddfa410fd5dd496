/*
 * Runs the speak-back test as a coroutine: start() spawns run(), which prepares the engine,
 * settles microphone permission, starts recording the virtual microphone, lets a sentence through
 * the engine and scores what was heard. The engine reports its progress through a SpeakProbe,
 * which watch() turns into published phases and stages. cancel() can step in at each wait, so
 * run() compares its generation number after a wait before it touches shared state. The recorder
 * and the probe must be in place before the sentence begins, and finish() publishes the outcome of
 * a run that was not cancelled.
 */
#include "app/speaktest/speak_tester.h"

#include <map>
#include <mutex>

#include "app/audio/audio_devices.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/localization.h"
#include "app/speaking/speak_engine.h"
#include "app/speaking/voice_catalog.h"
#include "platform/audio/speech_synthesizer.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::text::localized;
using Stage = SpeakTestResult::Stage;

std::shared_ptr<SpeakTester> SpeakTester::make(std::shared_ptr<SpeakEngine> speak, std::shared_ptr<RivoZuvizo> dora,
                                               AppSettings& settings) {
  return std::shared_ptr<SpeakTester>(new SpeakTester(std::move(speak), std::move(dora), settings));
}

SpeakTester::SpeakTester(std::shared_ptr<SpeakEngine> speak, std::shared_ptr<RivoZuvizo> dora, AppSettings& settings)
    : speak_(std::move(speak)), dora_(std::move(dora)), settings_(settings) {}

std::string SpeakTester::sampleSentence(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> sentences{
      {"zh", "我们下周三把方案定下来，然后再约一次评审。"},
      {"ja", "来週の水曜日に計画を決めて、もう一度レビューしましょう。"},
      {"ko", "다음 주 수요일에 계획을 확정하고 다시 검토합시다."},
      {"es", "Cerremos el plan el próximo miércoles y luego hagamos otra revisión."},
      {"fr", "Finalisons le plan mercredi prochain, puis refaisons une revue."},
      {"de", "Lass uns den Plan nächsten Mittwoch festlegen und dann noch einmal prüfen."},
      {"pt", "Vamos fechar o plano na próxima quarta e depois fazer outra revisão."},
  };
  const auto found = sentences.find(VoiceCatalog::key(code));
  // A key without an entry gets the English sentence, so a caller never receives an empty one.
  return found != sentences.end() ? found->second
                                  : "Let's finalize the plan next Wednesday, then set up another review.";
}

std::string SpeakTester::voiceLanguage(std::string_view locale) {
  // The result is compared for equality with a voice's language: "zh-TW" and "zh-Hans" both become
  // "zh-CN", while "en-US" stays as it is and does not match a voice listed as "en".
  return locale.starts_with("zh") ? "zh-CN" : std::string(locale);
}

// Turns the synthesizer's callback into something a coroutine can wait for: buffers gather in a
// shared list, and the null buffer that ends the rendering resolves the promise.
rt::Task<std::vector<PCMBufferPtr>> SpeakTester::synthesize(std::string text, std::string locale) {
  auto& synthesizer = platform::audio::SpeechSynthesizer::shared();
  const auto language = voiceLanguage(locale);
  std::optional<platform::audio::SpeechVoice> chosen;
  for (const auto& voice : synthesizer.voices()) {
    if (voice.language != language || voice.traits.novelty) continue;
    // The strict comparison keeps the first of equally good voices: with qualities 1, 2, 2 the
    // second voice is chosen.
    if (!chosen || voice.quality > chosen->quality) chosen = voice;
  }
  // This may leave the choice empty as well; write() then gets no identifier, only the language.
  if (!chosen) chosen = synthesizer.voiceForLanguage(language);
  struct Collected {
    std::mutex mutex;
    std::vector<PCMBufferPtr> buffers;
  };
  // The write callback holds its own reference, so the list outlives this coroutine if it is
  // dropped while buffers still arrive.
  auto collected = std::make_shared<Collected>();
  auto rendering = rt::makeAwaitable<void>([&](rt::Promise<void> done) {
    synthesizer.write(std::move(text), chosen ? std::optional<std::string>(chosen->identifier) : std::nullopt,
                      language, [collected, done](PCMBufferPtr buffer) {
                        if (!buffer) {
                          done.resolve();
                          return;
                        }
                        std::lock_guard lock(collected->mutex);
                        collected->buffers.push_back(std::move(buffer));
                      });
  });
  co_await std::move(rendering);
  std::lock_guard lock(collected->mutex);
  co_return std::move(collected->buffers);
}

void SpeakTester::play(const std::optional<std::filesystem::path>& url) {
  if (!url) return;
  if (playing.peek() == url) {
    stopPlaying();
    return;
  }
  stopPlaying();
  std::string error;
  player_ = AudioFilePlayer::play(*url, &error);
  if (!player_) debugLog("speak test: cannot play " + url->string() + ": " + error);
  // Set even when no player could be opened: the length is then just the 200 ms margin, after
  // which the timer below clears it again. A recording of 3 s is shown as playing for 3.2 s.
  playing.set(url);
  const auto length = std::chrono::duration_cast<rt::Duration>(
      std::chrono::duration<double>(player_ ? player_->duration() : 0.0) + 200ms);
  // The timer holds the tester weakly, so a pending one does not keep it alive, and it leaves the
  // state alone if another recording is playing by then.
  rt::spawn([weak = weak_from_this(), url = *url, length]() -> rt::Task<void> {
    co_await rt::sleepFor(length);
    auto self = weak.lock();
    if (self && self->playing.peek() == url) self->playing.set(std::nullopt);
  });
}

void SpeakTester::stopPlaying() {
  if (player_) player_->stop();
  player_.reset();
  playing.set(std::nullopt);
}

void SpeakTester::start(Mode mode) {
  // The phase alone is not enough: finish() sets it to done while run() is still returning. A
  // cancelled task does not block, so a new run can start right after cancel() even if the old one
  // has yet to unwind.
  if (busy() || (running_ && !running_.isDone() && !running_.isCancelled())) return;
  this->mode.set(mode);
  stopPlaying();
  result.set(std::nullopt);
  reached.set(std::nullopt);
  // The increment makes earlier runs stale, and the shared pointer handed to run() keeps the
  // tester alive across its waits.
  running_ = rt::spawn(run(shared_from_this(), mode, ++generation_));
}

void SpeakTester::beginTalking() {
  if (phase.peek() != Phase::ready) return;
  // The phase changes before the engine is told, so a repeated press stops at the check above and
  // the engine gets one pressBegan().
  phase.set(Phase::talking);
  speak_->pressBegan();
}

void SpeakTester::endTalking() {
  if (phase.peek() != Phase::talking) return;
  phase.set(Phase::working);
  speak_->pressEnded();
}

void SpeakTester::cancel() {
  // A sample sentence still being fed is dropped like a held press, so it is never spoken afterwards.
  const bool feeding = phase.peek() == Phase::working && mode.peek() == Mode::sample && probe_ && !probe_->released;
  if (phase.peek() == Phase::talking || feeding) speak_->pressCancelled();
  speak_->probe.reset();
  // The members are emptied before finish() and stop() are called, so anything these set off no
  // longer finds the old probe or recorder here.
  if (auto probe = std::exchange(probe_, nullptr)) probe->finish();
  if (auto recorder = std::exchange(recorder_, nullptr)) recorder->stop();
  running_.cancel();
  // A run that resumes later fails current() on this number and publishes nothing.
  ++generation_;
  phase.set(Phase::idle);
  stopPlaying();
}

void SpeakTester::release(const std::shared_ptr<LoopbackRecorder>& recorder, const std::shared_ptr<SpeakProbe>& probe) {
  // cancel() may have stopped this recorder already, so stop() has to bear a second call.
  if (recorder) recorder->stop();
  // Compared first, because a newer run may have put its own recorder and probe here while the old
  // one was waiting.
  if (recorder_ == recorder) recorder_.reset();
  if (speak_->probe == probe) speak_->probe.reset();
  if (probe_ == probe) probe_.reset();
}

rt::Task<void> SpeakTester::run(std::shared_ptr<SpeakTester> self, Mode mode, uint64_t generation) {
  if (!self->current(generation)) co_return;
  auto& speak = *self->speak_;
  self->phase.set(Phase::preparing);
  SpeakTestResult result;
  result.sample = mode == Mode::sample;

  auto preparing = speak.prepare();
  co_await std::move(preparing);
  if (!self->current(generation)) co_return;

  using Authorization = platform::system::MicrophoneAuthorization;
  const auto access = self->microphone;
  auto authorization = access->status();
  if (authorization == Authorization::notDetermined) {
    auto asking = rt::makeAwaitable<bool>([access](rt::Promise<bool> answer) {
      access->request([answer](bool granted) { answer.resolve(granted); });
    });
    try {
      (void)co_await std::move(asking);
    } catch (const rt::BrokenPromise&) {
      // Never answered: the status read below decides.
    }
    if (!self->current(generation)) co_return;
    // The answer itself is ignored; the status read again here decides, whether the request was
    // granted, refused or abandoned.
    authorization = access->status();
  }
  if (authorization != Authorization::authorized) {
    self->finish(std::move(result), Stage::mic, localized("试音要用麦克风权限，请在系统设置里允许") + appDisplayName());
    co_return;
  }

  const auto virtualMic = AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
  if (!virtualMic) {
    self->finish(std::move(result), Stage::room, localized("还没有虚拟麦克风，先在上面装好它"));
    co_return;
  }
  const auto output = speak.outputDevice();
  result.outputName = output ? output->name : localized("默认输出");
  // False when the engine has no output device of its own, since there is no uid to compare.
  result.outputIsVirtualMic = output && output->uid == virtualMic->uid;

  auto recorder = LoopbackRecorder::make();
  // Recording starts before the phase allows talking or the sample is fed, so the start of the
  // voice is not lost.
  if (!recorder->start(virtualMic->id)) {
    recorder->stop();
    self->finish(std::move(result), Stage::room, localized("打不开虚拟麦克风，点“让系统认出它”后再试"));
    co_return;
  }
  self->recorder_ = recorder;
  auto probe = std::make_shared<SpeakProbe>();
  self->probe_ = probe;
  speak.probe = probe;
  // From here on a run that is no longer current lets go of what it still holds.
  auto stale = [&] {
    if (self->current(generation)) return false;
    self->release(recorder, probe);
    return true;
  };

  if (mode == Mode::sample) {
    self->phase.set(Phase::working);
    const auto language = self->settings_.speakFromLang();
    auto rendering = self->sampleSpeech(sampleSentence(language.code), language.locale);
    auto audio = co_await std::move(rendering);
    if (stale()) co_return;
    // Stays false both when synthesis gave no audio and when the engine refuses it; the two end in
    // the same message.
    bool taken = false;
    if (!audio.empty()) {
      auto feeding = speak.speakBuffers(std::move(audio));
      taken = co_await std::move(feeding);
      if (stale()) co_return;
    }
    if (!taken) {
      // finish() does not stop the recorder, so it has to be released first.
      self->release(recorder, probe);
      self->finish(std::move(result), Stage::mic, localized("语音识别还没准备好，请稍后再试"));
      co_return;
    }
  } else {
    self->phase.set(Phase::ready);
  }

  auto watching = self->watch(probe, generation);
  co_await std::move(watching);
  if (stale() || self->phase.peek() == Phase::idle) co_return;
  // The last of the voice still travels through the virtual microphone.
  co_await rt::sleepFor(600ms);
  if (stale()) co_return;

  auto heard = recorder->stop();
  // From here cancel() has no recorder to stop; the local pointer still serves the rate and start
  // time below.
  self->recorder_.reset();
  self->phase.set(Phase::scoring);
  const double rate = recorder->sampleRate();
  std::optional<rt::Date> startedAt;
  {
    std::lock_guard lock(recorder->lock);
    startedAt = recorder->firstAt;
  }
  auto scoring = self->score(*probe, std::move(heard), rate, startedAt, result);
  co_await std::move(scoring);
  if (stale()) co_return;
  self->finish(std::move(result), std::nullopt, std::nullopt);
}

rt::Task<void> SpeakTester::watch(std::shared_ptr<SpeakProbe> probe, uint64_t generation) {
  auto watcher = rt::spawn([weak = weak_from_this(), probe, generation]() -> rt::Task<void> {
    while (!rt::isCancelled() && !probe->isDone()) {
      {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) co_return;
        const auto phase = self->phase.peek();
        // A press made directly on the engine never passes beginTalking(), so the phase can still
        // be ready when the release shows up in the probe.
        if (probe->released && (phase == Phase::talking || phase == Phase::ready)) self->phase.set(Phase::working);
        std::optional<Stage> stage;
        // Tested from the last stage back to the first, so the furthest one wins: with text and a
        // translation but no audio yet, the stage is translate.
        if (probe->firstAudioAt) stage = Stage::voice;
        else if (probe->translation) stage = Stage::translate;
        else if (probe->textAt) stage = Stage::recognize;
        else if (probe->released) stage = Stage::mic;
        self->reached.set(stage);
      }
      co_await rt::sleepFor(100ms);
    }
  });
  auto waiting = probe->wait();
  co_await std::move(waiting);
  watcher.cancel();
  // The poll runs at 100 ms intervals and may have missed audio that began just before the probe
  // finished.
  if (probe->firstAudioAt && generation == generation_) reached.set(Stage::voice);
}

void SpeakTester::finish(SpeakTestResult result, std::optional<Stage> broken, std::optional<std::string> problem) {
  if (broken) {
    result.broken = broken;
    result.problem = std::move(problem);
  }
  speak_->probe.reset();
  // Published before the phase turns to done, so whoever reacts to done already finds the result.
  this->result.set(result);
  phase.set(Phase::done);
  probe_.reset();
  if (result.firstHeard && !result.broken && onLatency) onLatency(*result.firstHeard);
}

rt::Task<void> SpeakTester::score(const SpeakProbe& probe, std::vector<PCMBufferPtr> heard, double rate,
                                  std::optional<rt::Date> startedAt, SpeakTestResult& result) {
  // The scoring object lives in this coroutine's frame, so it must be awaited here rather than
  // returned as a task that would outlive it.
  SpeakTestScoring scoring{dora_, settings_, speak_->targetCode(), translate};
  auto scored = scoring.score(probe, std::move(heard), rate, startedAt, result);
  co_await std::move(scored);
}

}  // namespace ondrel
