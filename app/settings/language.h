#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

// One language: its own name, a recognition locale ("en-US"; for target rows the script-style code such
// as "zh-Hans") and a translation code ("en", "zh-CN", "zh-TW").
struct Lang {
    std::string name;
    std::string locale;
    std::string code;

    bool operator==(const Lang&) const = default;
};

// Recognise one fixed language, or detect it.
class SourceMode {
public:
    static SourceMode automatic() { return SourceMode(); }
    static SourceMode fixed(Lang lang) { return SourceMode(std::move(lang)); }

    bool isAuto() const { return !lang_.has_value(); }
    // The fixed language; nullptr for automatic detection.
    const Lang* fixedLang() const { return lang_ ? &*lang_ : nullptr; }

    bool operator==(const SourceMode&) const = default;

private:
    SourceMode() = default;
    explicit SourceMode(Lang lang) : lang_(std::move(lang)) {}
    std::optional<Lang> lang_;
};

// The 8 recognisable languages and the 9 translation targets, in picker order.
const std::vector<Lang>& sourceLanguages();
const std::vector<Lang>& targetLanguages();

// Translation code of one system language identifier ("en-GB" -> "en", "zh-HK" -> "zh-TW").
std::string translationCode(std::string_view systemLanguage);
// The user's own language as a translation code; a Chinese entry anywhere in the list wins.
std::string myLanguage(const std::vector<std::string>& systemLanguages);
// The translation target when the target setting follows the system, for the heard language `source`.
std::string followSystemTarget(const std::optional<std::string>& source,
                               const std::vector<std::string>& systemLanguages);
// Recognition languages most likely to be heard, most likely first; never empty, always holds English.
std::vector<Lang> likelySourceLanguages(const std::optional<std::string>& last,
                                        const std::vector<std::string>& systemLanguages);
// Recognition locale for a translation code.
std::string speakLocale(std::string_view code);

// Display name of a translation code.
std::string targetName(std::string_view code);

// The text helpers of the translation service (TranslationService inherits them).
struct TranslationTexts {
    // English name of a language code, for prompts.
    static std::string englishName(std::string_view code);
    // A model's translation line cleaned of reasoning, commentary and wrapping quotes; none when nothing
    // usable is left, when it only echoes the request to translate, or when it is in the wrong script for
    // `target`.
    static std::optional<std::string> cleanTranslation(std::string_view text, std::string_view target);
    // The request to translate in several languages, lower case.
    static const std::set<std::string>& instructionEchoes();
};

// Parts of a locale identifier as the language rules read them; fields are empty when absent.
struct LocaleParts {
    std::string language;  // lower case
    std::string script;    // title case ("Hant")
    std::string region;    // upper case ("TW") or three digits
};
LocaleParts parseLocaleIdentifier(std::string_view identifier);

}  // namespace ondrel
