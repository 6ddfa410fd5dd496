/*
 * Loads the user settings from the defaults store and writes them back as a whole. The setting
 * members are initialised through the typed readers and load rules here, which replace absent or
 * unusable values with a fallback; the constructor body then runs a one-time migration. From then
 * on an assignment to a setting calls save(), which rewrites the full set from memory. Languages
 * that depend on the system are worked out on request, not stored in a resolved form.
 */
#include "app/settings/app_settings.h"

#include "app/settings/dev_build.h"
#include "platform/storage/defaults.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace {

// Marks the migration as done. It is no setting: keys() does not list it and save() does not write
// it.
constexpr const char* migrationKey = "speakerVoicesRegular";

}  // namespace

AppSettings::AppSettings()
    : AppSettings(platform::storage::Defaults::standard(), DevBuild::isDevelopment(),
                  [] { return platform::text::preferredLanguages(); }) {}

// The store, the development flag and the language source are declared before the settings, so
// they are ready when the settings' initialisers read through them.
AppSettings::AppSettings(platform::storage::Defaults& defaults, bool development, LanguageList systemLanguages)
    : defaults_(defaults), development_(development), systemLanguages_(std::move(systemLanguages)) {
    // The members have loaded themselves; the one-time migration turns speaker numbering on once.
    if (!defaults_.boolValue(migrationKey)) {
        // Written straight to the store, so no full save follows. The member already holds true,
        // because loadSpeakerVoices() found no marker either.
        defaults_.setBool("speakerVoices", true);
        // Set after the value, so a run that ends between the two writes migrates again instead of
        // skipping it.
        defaults_.setBool(migrationKey, true);
    }
}

// Must match the calls in save(), name by name and in the same order; a new setting needs an entry
// in both.
const std::vector<std::string>& AppSettings::keys() {
    static const std::vector<std::string> list = {
        "sourceMode",      "target",           "subtitles",         "notesLanguage",     "speakEnabled",
        "speakConfirmed",  "speakFrom",        "speakTo",           "speakOutput",       "autoSystemMic",
        "speakMic",        "savedSystemInput", "recordAudio",       "importLanguage",    "importNotes",
        "overlayAuto",     "overlayHideAfter", "talkKey",           "toggleKey",         "aiModel",
        "aiProvider",      "aiModels",         "aiVoiceModels",     "aiCustomBase",      "aiCustomVoiceBase",
        "aiCustomVoice",   "aiCustomHearModel", "aiCustomHearBase", "aiCustomRecognize", "aiCustomOnly",
        "displayMode",     "speakVoices",      "endWithApp",        "silenceEnd",        "silenceMinutes",
        "listenSource",    "diagnostics",      "notesCapturable",   "speakerVoices",
    };
    return list;
}

// Also stores values that were only defaults until now. After the first save, `diagnostics` no
// longer follows the build and `speakFrom` no longer follows the system languages.
void AppSettings::save() {
    auto& d = defaults_;
    const SourceMode& mode = sourceMode.peek();
    // fixedLang() is dereferenced only when the mode is not automatic. The locale is stored, such
    // as `ja-JP`, since loadSourceMode() compares locales.
    d.setString("sourceMode", mode.isAuto() ? std::string("auto") : mode.fixedLang()->locale);
    d.setString("target", target.peek());
    d.setString("subtitles", subtitles.peek());
    d.setString("notesLanguage", notesLanguage.peek());
    d.setBool("speakEnabled", speakEnabled.peek());
    d.setBool("speakConfirmed", speakConfirmed.peek());
    d.setString("speakFrom", speakFrom.peek());
    d.setString("speakTo", speakTo.peek());
    d.setString("speakOutput", speakOutput.peek());
    d.setBool("autoSystemMic", autoSystemMic.peek());
    d.setString("speakMic", speakMic.peek());
    d.setString("savedSystemInput", savedSystemInput.peek());
    d.setBool("recordAudio", recordAudio.peek());
    d.setString("importLanguage", importLanguage.peek());
    d.setBool("importNotes", importNotes.peek());
    d.setBool("overlayAuto", overlayAuto.peek());
    d.setDouble("overlayHideAfter", overlayHideAfter.peek());
    // A shortcut is stored as two numbers in one text, such as `49:256`.
    d.setString("talkKey", talkKey.peek().stored());
    d.setString("toggleKey", toggleKey.peek().stored());
    d.setString("aiModel", aiModel.peek());
    d.setString("aiProvider", aiProvider.peek());
    d.setStringMap("aiModels", aiModels.peek());
    d.setStringMap("aiVoiceModels", aiVoiceModels.peek());
    d.setString("aiCustomBase", aiCustomBase.peek());
    d.setString("aiCustomVoiceBase", aiCustomVoiceBase.peek());
    d.setString("aiCustomVoice", aiCustomVoice.peek());
    d.setString("aiCustomHearModel", aiCustomHearModel.peek());
    d.setString("aiCustomHearBase", aiCustomHearBase.peek());
    d.setBool("aiCustomRecognize", aiCustomRecognize.peek());
    d.setBool("aiCustomOnly", aiCustomOnly.peek());
    d.setString("displayMode", displayMode.peek());
    d.setStringMap("speakVoices", speakVoices.peek());
    d.setBool("endWithApp", endWithApp.peek());
    d.setString("silenceEnd", silenceEnd.peek());
    d.setDouble("silenceMinutes", silenceMinutes.peek());
    d.setString("listenSource", listenSource.peek());
    d.setBool("diagnostics", diagnostics.peek());
    d.setBool("notesCapturable", notesCapturable.peek());
    d.setBool("speakerVoices", speakerVoices.peek());
}

std::string AppSettings::myLanguage() const {
    const std::string& t = target.peek();
    // The qualified name picks the free function, not this method. The system's list is read on
    // each call, so a change to it takes effect without a restart.
    return t == "system" ? ondrel::myLanguage(systemLanguages_()) : t;
}

// Only the `system` target takes the heard language into account; a fixed target is returned even
// when it equals `source`.
std::string AppSettings::resolvedTarget(const std::optional<std::string>& source) const {
    const std::string& t = target.peek();
    return t == "system" ? followSystemTarget(source, systemLanguages_()) : t;
}

// The stored locale is not checked on load, so one without a row, such as `it-IT`, ends up as
// English here.
Lang AppSettings::speakFromLang() const {
    for (const Lang& l : sourceLanguages())
        if (l.locale == speakFrom.peek()) return l;
    return {"English", "en-US", "en"};
}

std::optional<std::string> AppSettings::text(const char* key) const { return defaults_.string(key); }

std::string AppSettings::text(const char* key, const char* fallback) const {
    return defaults_.string(key).value_or(fallback);
}

// Strict: a stored text such as `NO` is not a flag and gives the fallback.
bool AppSettings::flag(const char* key, bool fallback) const { return defaults_.boolean(key).value_or(fallback); }

// Forgiving: a stored text such as `YES` counts as true, and an absent key as false.
bool AppSettings::flagOrFalse(const char* key) const { return defaults_.boolValue(key); }

double AppSettings::number(const char* key, double fallback) const { return defaults_.number(key).value_or(fallback); }

// One entry that is not text spoils the whole map: a model name beside the number 4 loads as an
// empty map.
AppSettings::StringMap AppSettings::map(const char* key) const { return defaults_.stringMap(key).value_or(StringMap{}); }

// Text that does not parse, such as `abc` or a lone `61`, gives the fallback.
Shortcut AppSettings::shortcut(const char* key, Shortcut fallback) const {
    return Shortcut::fromStored(defaults_.string(key)).value_or(fallback);
}

// Matches whole locales only: `ja-JP` gives a fixed mode, while `ja` falls back to automatic.
SourceMode AppSettings::loadSourceMode() const {
    auto stored = defaults_.string("sourceMode");
    if (stored && *stored != "auto")
        for (const Lang& l : sourceLanguages())
            if (l.locale == *stored) return SourceMode::fixed(l);
    return SourceMode::automatic();
}

// A stored text wins even if no language row matches it; speakFromLang() deals with that case.
std::string AppSettings::loadSpeakFrom() const {
    if (auto stored = defaults_.string("speakFrom")) return *stored;
    return speakLocale(ondrel::myLanguage(systemLanguages_()));
}

// Without an answer of its own, it takes over the stored `speakEnabled`, so someone already using
// speech counts as confirmed.
bool AppSettings::loadSpeakConfirmed() const {
    if (auto stored = defaults_.boolean("speakConfirmed")) return *stored;
    return defaults_.boolValue("speakEnabled");
}

// Only the exact texts `room` and `both` are taken; `Room` or `mic` gives `system`.
std::string AppSettings::loadListenSource() const {
    auto stored = defaults_.string("listenSource");
    if (stored && (*stored == "room" || *stored == "both")) return *stored;
    return "system";
}

// Runs before the constructor body sets the marker, so it must reach the migration's result by
// itself. Once migrated, an absent key means off.
bool AppSettings::loadSpeakerVoices() const {
    // Before the migration has run, numbering starts on whatever was stored.
    if (!defaults_.boolValue(migrationKey)) return true;
    return defaults_.boolValue("speakerVoices");
}

}  // namespace ondrel
