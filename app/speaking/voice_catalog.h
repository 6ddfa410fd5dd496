#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/ai/ai_provider.h"
#include "platform/audio/speech_synthesizer.h"

namespace ondrel {

// One selectable speaking voice. Its id tells its kind: "zuzi:<voice>", "cloud:<id>", "system:<identifier>"
// or "clone".
struct VoiceOption {
  enum class KindCase { zuzi, cloud, system, clone };
  struct Kind {
    KindCase kind = KindCase::system;
    std::string value;  // the Dora voice, the service's voice id or the on-device identifier; empty for clone
    bool operator==(const Kind&) const = default;
  };

  std::string id;
  std::string name;
  std::vector<std::string> tags;
  Kind kind;
  bool operator==(const VoiceOption&) const = default;
};

// Which voices are offered per language, which is the default and what a preview says.
namespace VoiceCatalog {

// What the configured AI service offers for speech.
struct Zuzi {
  bool operator==(const Zuzi&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
struct Cloud {
  std::string label;
  std::vector<CloudVoice> voices;
  bool operator==(const Cloud&) const = default;
};
using Service = std::variant<Zuzi, Unavailable, Cloud>;

// Main thread. Zuzi at start; the coordinator sets it from serviceFor() whenever it applies the AI configuration.
Service service();
void setService(Service service);
// The service an effective AI configuration offers.
Service serviceFor(const AIConfig& config);

const VoiceOption& cloneOption();
// (language code, name) pairs the voice picker names languages by.
const std::vector<std::pair<std::string, std::string>>& languages();

std::string key(std::string_view code);
std::vector<VoiceOption> zuzi(std::string_view code);
std::vector<VoiceOption> remote(std::string_view code);
// At most two on-device voices: the best female one, then the best male one.
std::vector<VoiceOption> system(std::string_view code);
std::optional<std::string> defaultID(std::string_view code, bool hasKey);
std::string sample(std::string_view code);
std::optional<std::string> zuziLanguage(std::string_view code);

// The installed on-device voices system() chooses from; the system synthesiser's by default.
using VoiceSource = std::function<std::vector<platform::audio::SpeechVoice>()>;
void setVoiceSourceForTesting(VoiceSource source);  // nullptr restores the synthesiser

}  // namespace VoiceCatalog

}  // namespace ondrel
