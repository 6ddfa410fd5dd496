/*
 * Turns text into 16-bit mono PCM buffers with espeak-ng and lists its voices under prefixed
 * identifiers and BCP 47 language tags. The public methods hand their work to one serial queue:
 * the queries wait for the result, write() does not. On the queue, Impl starts espeak-ng once,
 * caches the voice list and picks a voice name; during synthesis a static callback passes each
 * chunk to the handler of the current write. render() is write() plus a wait for the closing null
 * buffer.
 */
#include "platform/audio/speech_synthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/runtime/lazy_library.h"
#include "platform/runtime/serial_queue.h"

// espeak-ng, opened at the first call (platform/runtime/lazy_library.h): a run that never speaks does not
// load it and its libraries.
#define ONDREL_ESPEAK_FUNCTIONS(X) \
  X(espeak_Initialize) X(espeak_ListVoices) X(espeak_SetSynthCallback) X(espeak_SetVoiceByName) X(espeak_Synth)

namespace ondrel::platform::audio {

namespace detail {

struct EspeakLibrary {
  ONDREL_ESPEAK_FUNCTIONS(ONDREL_LAZY_MEMBER)
  // Without the library a call fails as espeak-ng's own do: -1 (EE_INTERNAL_ERROR), or a null pointer.
  template <class R>
  static R failure() {
    // The -1 reads as a failure in start(), which wants a positive rate, and in write(), where
    // only EE_OK (0) passes.
    if constexpr (std::is_void_v<R>) return;
    else if constexpr (std::is_pointer_v<R>) return nullptr;
    else return R(-1);
  }
};

const EspeakLibrary* espeakLibrary() {
  ONDREL_LAZY_TABLE(EspeakLibrary, ONDREL_ESPEAK_FUNCTIONS, "libespeak-ng.so.1");
}

}  // namespace detail

#define ONDREL_ESPEAK_CALL(name) ONDREL_LAZY_CALL(detail::EspeakLibrary, detail::espeakLibrary, name)
ONDREL_ESPEAK_FUNCTIONS(ONDREL_ESPEAK_CALL)
#undef ONDREL_ESPEAK_CALL

namespace {

constexpr std::string_view kPrefix = "espeak-ng:";
// espeak-ng's language voices are male; this variant gives each of them a female voice.
constexpr std::string_view kFemaleVariant = "+f3";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string readableName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace

std::string languageTagFromEspeak(std::string_view espeakLanguage) {
  std::vector<std::string> parts;
  std::string lang = lower(espeakLanguage);
  size_t start = 0;
  while (start <= lang.size()) {
    size_t dash = lang.find('-', start);
    if (dash == std::string::npos) dash = lang.size();
    if (dash > start) parts.push_back(lang.substr(start, dash - start));
    start = dash + 1;
  }
  if (parts.empty()) return "";
  // Chinese voices are named by spoken language; the app asks for them by the written one and the region.
  if (parts[0] == "cmn" || parts[0] == "yue") {
    const bool mandarin = parts[0] == "cmn";
    parts[0] = "zh";
    // The region goes in right after the language and any further parts move back:
    // "cmn-latn-pinyin" becomes "zh-CN-latn-pinyin".
    parts.insert(parts.begin() + 1, mandarin ? "CN" : "HK");
  }
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string part = parts[i];
    // Only the second part is cased: two characters as a region ("en-GB-scotland"), four as a
    // script ("sr-Latn"). Other lengths, such as "419", stay as they are.
    if (i == 1 && part.size() == 2) part = upper(part);
    else if (i == 1 && part.size() == 4) part = upper(part.substr(0, 1)) + part.substr(1);
    out += "-" + part;
  }
  return out;
}

std::vector<SpeechVoice> voicesFromEspeak(const std::vector<EspeakVoiceEntry>& entries) {
  std::vector<SpeechVoice> out;
  for (const auto& entry : entries) {
    if (entry.file.empty() || entry.file.rfind("mb/", 0) == 0) continue;
    const std::string language = languageTagFromEspeak(entry.language);
    if (language.empty()) continue;
    const std::string name = readableName(entry.name);
    // The male voice goes first, so forLanguage(), which takes the first match, picks it over the
    // female variant.
    out.push_back({std::string(kPrefix) + entry.file, name, language, VoiceGender::male, VoiceQuality::standard, {}});
    out.push_back({std::string(kPrefix) + entry.file + std::string(kFemaleVariant), name + " (female)", language,
                   VoiceGender::female, VoiceQuality::standard, {}});
  }
  return out;
}

struct SpeechSynthesizer::Impl {
  runtime::SerialQueue queue{"app.ondrel.speech"};
  // Touched only on the queue.
  int rate = 0;
  // Set by the first attempt whatever its result, so a failed start is not tried again.
  bool started = false;
  std::optional<std::vector<SpeechVoice>> voices;
  // Points at the handler of the write() in progress and is null between writes; the handler
  // itself lives in that queue job.
  std::function<void(PCMBuffer::Ptr)>* current = nullptr;

  // Runs inside espeak_Synth(), whose last argument comes back as user_data. A null wav marks the
  // end of synthesis and is dropped here, since write() sends its own end. Returning 0 lets
  // synthesis go on.
  static int callback(short* wav, int samples, espeak_EVENT* events) {
    auto* self = events ? static_cast<Impl*>(events->user_data) : nullptr;
    if (!self || !self->current || !wav || samples <= 0) return 0;
    auto buffer = PCMBuffer::make(AudioFormat::int16Mono(self->rate), static_cast<uint32_t>(samples));
    std::memcpy(buffer->int16ChannelData(0), wav, static_cast<size_t>(samples) * sizeof(int16_t));
    buffer->setFrameLength(static_cast<uint32_t>(samples));
    (*self->current)(std::move(buffer));
    return 0;
  }

  bool start() {
    if (started) return rate > 0;
    started = true;
    // Synchronous output keeps the callbacks inside espeak_Synth(), which write() relies on.
    // Without espeakINITIALIZE_DONT_EXIT, espeak-ng would end the process when its data is
    // missing. The result is the sample rate, or -1 on error.
    const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_DONT_EXIT);
    rate = r > 0 ? r : 0;
    if (rate > 0) espeak_SetSynthCallback(&Impl::callback);
    return rate > 0;
  }

  const std::vector<SpeechVoice>& listVoices() {
    if (voices) return *voices;
    std::vector<EspeakVoiceEntry> entries;
    if (start()) {
      for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v) {
        const espeak_VOICE* voice = *v;
        // languages: a priority byte, then a zero-terminated name; the first is the voice's own.
        const char* language = voice->languages && voice->languages[0] ? voice->languages + 1 : "";
        // Copies the strings, which belong to espeak-ng. Missing ones become empty, and
        // voicesFromEspeak() drops an entry without a file or a language.
        entries.push_back({voice->identifier ? voice->identifier : "", voice->name ? voice->name : "", language});
      }
    }
    voices = voicesFromEspeak(entries);
    return *voices;
  }

  std::optional<SpeechVoice> forLanguage(std::string_view code) {
    const auto& all = listVoices();
    for (const auto& v : all) {
      if (lower(v.language) == lower(code)) return v;
    }
    // Second pass, reached only when no voice equals the code: "en-AU" is cut to "en" and takes
    // the first English voice in list order. A code without a dash is kept whole.
    const std::string base = lower(code.substr(0, code.find('-')));
    for (const auto& v : all) {
      if (lower(v.language.substr(0, v.language.find('-'))) == base) return v;
    }
    return std::nullopt;
  }

  std::string espeakName(const std::optional<std::string>& identifier, std::string_view language) {
    if (identifier) {
      const auto& all = listVoices();
      // Only a listed identifier is used, so it is sure to carry the prefix that is cut off here;
      // an unknown one falls through to the language.
      if (std::any_of(all.begin(), all.end(), [&](const SpeechVoice& v) { return v.identifier == *identifier; })) {
        return identifier->substr(kPrefix.size());
      }
    }
    if (auto v = forLanguage(language)) return v->identifier.substr(kPrefix.size());
    return "en";
  }
};

SpeechSynthesizer& SpeechSynthesizer::shared() {
  static SpeechSynthesizer* instance = new SpeechSynthesizer();  // never destroyed: espeak-ng outlives exit
  return *instance;
}

SpeechSynthesizer::SpeechSynthesizer() : impl_(std::make_unique<Impl>()) {}
SpeechSynthesizer::~SpeechSynthesizer() = default;

std::vector<SpeechVoice> SpeechSynthesizer::voices() {
  // The lambda returns by value, so the caller gets a copy and not a reference to the list cached
  // on the queue.
  return impl_->queue.sync([this] { return impl_->listVoices(); });
}

std::optional<SpeechVoice> SpeechSynthesizer::voice(std::string_view identifier) {
  return impl_->queue.sync([&]() -> std::optional<SpeechVoice> {
    for (const auto& v : impl_->listVoices()) {
      if (v.identifier == identifier) return v;
    }
    return std::nullopt;
  });
}

std::optional<SpeechVoice> SpeechSynthesizer::voiceForLanguage(std::string_view code) {
  return impl_->queue.sync([&] { return impl_->forLanguage(code); });
}

double SpeechSynthesizer::sampleRate() {
  return impl_->queue.sync([this] { return impl_->start() ? static_cast<double>(impl_->rate) : 0.0; });
}

void SpeechSynthesizer::write(std::string text, std::optional<std::string> voiceIdentifier, std::string language,
                              std::function<void(PCMBuffer::Ptr)> onBuffer) {
  // The arguments move into the job because write() returns without waiting for it; mutable lets
  // current point at the captured handler as non-const.
  impl_->queue.async([this, text = std::move(text), id = std::move(voiceIdentifier), language = std::move(language),
                      onBuffer = std::move(onBuffer)]() mutable {
    Impl& impl = *impl_;
    if (impl.start() && !text.empty()) {
      const std::string name = impl.espeakName(id, language);
      if (espeak_SetVoiceByName(name.c_str()) == EE_OK) {
        impl.current = &onBuffer;
        // The size counts the terminating zero. All buffers have been delivered when this returns,
        // so current can be cleared right after.
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &impl);
        impl.current = nullptr;
      }
    }
    // Stands outside the conditions, so a failed start, an empty text or a refused voice still
    // ends with nullptr; otherwise render() would wait for ever.
    onBuffer(nullptr);
  });
}

std::vector<PCMBuffer::Ptr> SpeechSynthesizer::render(std::string text, std::optional<std::string> voiceIdentifier,
                                                      std::string language) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<PCMBuffer::Ptr> buffers;
  write(std::move(text), std::move(voiceIdentifier), std::move(language), [&](PCMBuffer::Ptr buffer) {
    std::lock_guard lock(m);
    if (buffer) {
      buffers.push_back(std::move(buffer));
    } else {
      done = true;
      // Notified with the lock held, so render() cannot wake, return and destroy cv while
      // notify_one() is still running.
      cv.notify_one();
    }
  });
  std::unique_lock lock(m);
  // The predicate also covers a job that finished before this wait began. On the synthesiser's own
  // queue the wait would block the very job it waits for.
  cv.wait(lock, [&] { return done; });
  return buffers;
}

}  // namespace ondrel::platform::audio
