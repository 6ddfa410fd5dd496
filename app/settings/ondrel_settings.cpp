/*
 * Loads the interpreting settings from the defaults store, writes changes back and decides whether
 * the on-device engine can handle a language pair. The load functions supply the initial values of
 * the Setting members, and the store and changed functions run as their callbacks. Interpreting
 * codes such as "zh-Hant" are mapped to the translation codes of the language tables before a pair
 * is judged.
 */
#include "app/settings/ondrel_settings.h"

#include <algorithm>

#include "app/settings/ondrel_languages.h"
#include "platform/storage/defaults.h"
#include "platform/text/localization.h"

namespace ondrel {

const std::vector<OndrelSettings::Engine>& OndrelSettings::allEngines() {
    static const std::vector<Engine> all = {Engine::interpret, Engine::onDevice};
    return all;
}

std::string OndrelSettings::rawValue(Engine engine) { return engine == Engine::onDevice ? "onDevice" : "interpret"; }

// Members are initialised in declaration order, and the Setting members come after these three
// because their load functions read them. mine must also stay ahead of theirs, since loadTheirs()
// looks at it.
OndrelSettings::OndrelSettings(platform::storage::Defaults& defaults, bool onDevice, LanguageList systemLanguages)
    : defaults_(defaults),
      onDevice_(onDevice),
      systemLanguages_(systemLanguages ? std::move(systemLanguages)
                                       : LanguageList([] { return platform::text::preferredLanguages(); })) {}

std::string OndrelSettings::loadMine() const {
    // A stored code counts only while the table has a row for it; otherwise the first system
    // language that maps to a row is used.
    if (auto stored = defaults_.string("ondrel.mine"); stored && OndrelLanguages::named(*stored)) return *stored;
    for (const std::string& l : systemLanguages_())
        if (auto code = OndrelLanguages::code(l)) return *code;
    return "en";
}

std::string OndrelSettings::loadTheirs() const {
    if (auto stored = defaults_.string("ondrel.theirs"); stored && OndrelLanguages::named(*stored)) return *stored;
    // The fallback differs from my language: "es" when mine is "en", otherwise "en".
    return mine.peek() == "en" ? "es" : "en";
}

std::vector<std::string> OndrelSettings::loadRecent() const {
    return defaults_.stringArray("ondrel.recentTheirs").value_or(std::vector<std::string>{});
}

OndrelSettings::Engine OndrelSettings::loadEngine() const {
    // A stored "onDevice" is ignored, not erased, when this object doesn't allow that engine.
    return onDevice_ && defaults_.string("ondrel.engine") == "onDevice" ? Engine::onDevice : Engine::interpret;
}

bool OndrelSettings::loadFlag(const char* key) const { return defaults_.boolean(key).value_or(false); }

void OndrelSettings::storeString(const char* key, const std::string& value) { defaults_.setString(key, value); }

void OndrelSettings::storeList(const char* key, const std::vector<std::string>& value) {
    defaults_.setStringArray(key, value);
}

void OndrelSettings::storeFlag(const char* key, bool value) { defaults_.setBool(key, value); }

void OndrelSettings::theirsChanged(const std::string& value) {
    storeString("ondrel.theirs", value);
    // The new value goes to the front and its older entry is skipped: choosing "ja" with [en, ja,
    // fr] stored gives [ja, en, fr]. The list is then cut to five, dropping the oldest.
    std::vector<std::string> recent{value};
    for (const std::string& code : recentTheirs.peek())
        if (code != value) recent.push_back(code);
    if (recent.size() > 5) recent.resize(5);
    recentTheirs.set(std::move(recent));
}

void OndrelSettings::engineChanged(Engine value) {
    if (value == Engine::onDevice && !onDevice_) {
        engine.set(Engine::interpret);
        // Returns before the write below, so the refused "onDevice" isn't stored.
        return;
    }
    storeString("ondrel.engine", rawValue(value));
}

void OndrelSettings::swap() {
    // Both values are copied first, because setting mine would otherwise lose the value that
    // theirs needs.
    std::string a = theirs.peek();
    std::string b = mine.peek();
    mine.set(std::move(a));
    theirs.set(std::move(b));
}

bool OndrelSettings::freeCovers() const {
    // Direction matters: their language is the one recognised, mine the one translated into.
    return onDeviceSource(theirs.peek()).has_value() && onDeviceTarget(mine.peek()).has_value();
}

const std::vector<std::string>& OndrelSettings::freeTargets() {
    static const std::vector<std::string> list = {"zh-Hans", "zh-Hant", "en", "ja",    "ko",
                                                  "es",      "fr",      "de", "pt-BR", "pt-PT"};
    return list;
}

const std::vector<std::string>& OndrelSettings::freeHeard() {
    static const std::vector<std::string> list = {"en", "ja", "zh-Hans", "zh-Hant", "ko",
                                                  "es", "fr", "de",      "pt-BR",   "pt-PT"};
    return list;
}

std::optional<std::string> OndrelSettings::onDeviceTarget(std::string_view code) {
    std::string mapped(code);
    // "zh-Hant" becomes "zh-TW" and "pt-PT" becomes "pt"; other codes must match a target row as
    // they are, so "it" gives nothing.
    if (code == "zh-Hans") mapped = "zh-CN";
    else if (code == "zh-Hant") mapped = "zh-TW";
    else if (code.starts_with("pt")) mapped = "pt";
    for (const Lang& l : targetLanguages())
        if (l.code == mapped) return mapped;
    return std::nullopt;
}

std::optional<Lang> OndrelSettings::onDeviceSource(std::string_view code) {
    std::string mapped(code);
    // Both Chinese scripts map to the one Chinese recognition row, unlike in onDeviceTarget(),
    // where they stay apart.
    if (code.starts_with("zh")) mapped = "zh-CN";
    else if (code.starts_with("pt")) mapped = "pt";
    for (const Lang& l : sourceLanguages())
        if (l.code == mapped) return l;
    return std::nullopt;
}

}  // namespace ondrel
