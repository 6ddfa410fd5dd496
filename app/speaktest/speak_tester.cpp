#include "app/speaktest/speak_tester.h"

#include <map>
#include <mutex>

#include "app/settings/debug_log.h"
#include "app/speaking/voice_catalog.h"
#include "platform/audio/speech_synthesizer.h"

namespace ondrel {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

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
  return found != sentences.end() ? found->second
                                  : "Let's finalize the plan next Wednesday, then set up another review.";
}

std::string SpeakTester::voiceLanguage(std::string_view locale) {
  return locale.starts_with("zh") ? "zh-CN" : std::string(locale);
}

rt::Task<std::vector<PCMBufferPtr>> SpeakTester::synthesize(std::string text, std::string locale) {
  auto& synthesizer = platform::audio::SpeechSynthesizer::shared();
  const auto language = voiceLanguage(locale);
  std::optional<platform::audio::SpeechVoice> chosen;
  for (const auto& voice : synthesizer.voices()) {
    if (voice.language != language || voice.traits.novelty) continue;
    if (!chosen || voice.quality > chosen->quality) chosen = voice;
  }
  if (!chosen) chosen = synthesizer.voiceForLanguage(language);
  struct Collected {
    std::mutex mutex;
    std::vector<PCMBufferPtr> buffers;
  };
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
  playing.set(url);
  const auto length = std::chrono::duration_cast<rt::Duration>(
      std::chrono::duration<double>(player_ ? player_->duration() : 0.0) + 200ms);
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

}  // namespace ondrel
