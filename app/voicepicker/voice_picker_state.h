#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai/ai_provider.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/speaking/voice_catalog.h"

namespace ondrel {

// What the voice section reads of the AI client, taken once per drawing; the section's rules as members.
struct VoicePickerState {
    using KeyState = RivoZuvizo::KeyState;

    std::optional<std::string> key;
    KeyState keyState;
    bool relay = false;
    AIConfig config;

    static VoicePickerState of(const RivoZuvizo& dora);

    bool usableKey() const { return key && !keyState.is(KeyState::Kind::invalid); }
    bool missingKey() const { return (!relay && !key) || keyState.is(KeyState::Kind::invalid); }
    const AIProvider& provider() const { return config.provider; }
    bool cloningUsable() const { return usableKey() && provider().clones; }
    // A voice can be chosen and previewed: the Mac's own always, the service's with a usable key and voices.
    bool usable(const VoiceOption& option) const;
    std::string detail(const VoiceOption& option) const;
    static std::string speedNote(const VoiceOption& option);
    static std::string summary(const VoiceOption& option);
    std::string footnote() const;
    std::string nudge() const;
};

// The language a key stands for in the catalogue: "zh" is spoken as "zh-CN".
std::string voiceLanguage(std::string_view key);
// The title of a language key in the picker, else the language's own name.
std::string voiceLanguageTitle(std::string_view key);
// The tab row: its headline, the menu's value and its options (key, title).
struct LanguageTabs {
    std::string headline;
    std::string value;
    std::vector<std::pair<std::string, std::string>> options;
};
LanguageTabs languageTabs(std::string_view tabKey, std::string_view targetKey);
// The note beside a saved clone: how well it fits the tab's language.
std::string cloneNote(bool savedIsSlow, std::string_view speakFromKey, std::string_view tabKey);
// Seconds to the nearest whole number, halves away from zero.
long long wholeSeconds(double seconds);

// The paragraph the clone sheet asks the user to read, by the language the user speaks.
std::string readingParagraph(std::string_view speakFromKey);
// The reference a cloned-voice request carries: the recording as a WAV data address, and its transcript.
RivoZuvizo::Reference cloneReference(std::string_view wav, std::string transcript);
// The cloned voice can be produced: a stored key that is not refused, on a service that clones.
bool canClone(const RivoZuvizo& dora);

}  // namespace ondrel
