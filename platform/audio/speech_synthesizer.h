#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/pcm_buffer.h"

namespace ondrel::platform::audio {

enum class VoiceGender { unspecified, female, male };
// Ordered: a higher value is a better voice.
enum class VoiceQuality { standard = 1, enhanced = 2, premium = 3 };

struct VoiceTraits {
  bool novelty = false;   // comic or effect voices
  bool personal = false;  // a voice made from the user's own recordings
  bool operator==(const VoiceTraits&) const = default;
};

// One installed voice of the system synthesiser.
struct SpeechVoice {
  std::string identifier;  // stable across runs, e.g. "espeak-ng:gmw/en-US+f3"
  std::string name;
  std::string language;  // BCP 47, e.g. "en-US", "zh-CN"
  VoiceGender gender = VoiceGender::unspecified;
  VoiceQuality quality = VoiceQuality::standard;
  VoiceTraits traits;
  bool operator==(const SpeechVoice&) const = default;
};

// espeak-ng's language names as BCP 47 tags: "en-us" -> "en-US", "cmn" -> "zh-CN", "yue" -> "zh-HK".
std::string languageTagFromEspeak(std::string_view espeakLanguage);

// The voices offered for espeak-ng's language voices: each one as it is (male) and with a female variant, so
// every language has both genders. `entries` are (voice file id, voice name, first language) in espeak-ng's
// order; mbrola voices are left out (they need separately installed data).
struct EspeakVoiceEntry {
  std::string file;
  std::string name;
  std::string language;
};
std::vector<SpeechVoice> voicesFromEspeak(const std::vector<EspeakVoiceEntry>& entries);

// The system speech synthesiser on espeak-ng. espeak-ng keeps global state, so there is one per process and
// every call into it runs on its own serial queue.
class SpeechSynthesizer {
public:
  static SpeechSynthesizer& shared();

  // Installed voices in the synthesiser's order (read once).
  std::vector<SpeechVoice> voices();
  std::optional<SpeechVoice> voice(std::string_view identifier);
  // The synthesiser's own voice for a language code: the first voice whose language equals it, else the
  // first of its base language; none when it has no such voice.
  std::optional<SpeechVoice> voiceForLanguage(std::string_view code);

  // Renders `text` with the voice (none: the voice for `language`, else espeak-ng's default) on the
  // synthesiser's queue. `onBuffer` runs there for every 16-bit mono buffer in order and once with nullptr at
  // the end (also when nothing could be rendered).
  void write(std::string text, std::optional<std::string> voiceIdentifier, std::string language,
             std::function<void(PCMBuffer::Ptr)> onBuffer);
  // The same, waiting for the whole utterance. Not from the synthesiser's queue.
  std::vector<PCMBuffer::Ptr> render(std::string text, std::optional<std::string> voiceIdentifier,
                                     std::string language);

  // Sample rate of the rendered audio (0 when espeak-ng could not start).
  double sampleRate();

  SpeechSynthesizer(const SpeechSynthesizer&) = delete;
  SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;

private:
  SpeechSynthesizer();
  ~SpeechSynthesizer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel::platform::audio
