#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/language.h"
#include "app/settings/setting.h"
#include "app/settings/shortcut.h"

namespace ondrel::platform::storage {
class Defaults;
}

namespace ondrel {

// Every persisted user setting, one defaults key each (the key is the property's name). Loading never
// fails: a missing key or a value of another type gives the default. Every assignment publishes, then
// rewrites all keys. Main thread only.
class AppSettings {
public:
    using StringMap = std::map<std::string, std::string>;
    using LanguageList = std::function<std::vector<std::string>()>;

    // The standard defaults, this build's development marker and the user's preferred languages.
    AppSettings();
    // `development` decides the default of `diagnostics`; `systemLanguages` stands for the system's
    // preferred languages, read whenever a rule needs them.
    AppSettings(platform::storage::Defaults& defaults, bool development, LanguageList systemLanguages);
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    platform::storage::Defaults& defaults() const { return defaults_; }

    // Writes all settings (keys()), whether they changed or not.
    void save();
    // The stored keys, in load and write order.
    static const std::vector<std::string>& keys();

    // `target`, or the system's language when it is "system".
    std::string myLanguage() const;
    // `target`, or the target that follows the system languages for the heard language `source`.
    std::string resolvedTarget(const std::optional<std::string>& source) const;
    // The recognition row of `speakFrom`, else English.
    Lang speakFromLang() const;
    bool hearsBoth() const { return listenSource.peek() == "both"; }

private:
    platform::storage::Defaults& defaults_;
    bool development_;
    LanguageList systemLanguages_;

    template <class T>
    std::function<void(const T&)> saver() {
        return [this](const T&) { save(); };
    }
    std::optional<std::string> text(const char* key) const;
    std::string text(const char* key, const char* fallback) const;
    bool flag(const char* key, bool fallback) const;
    bool flagOrFalse(const char* key) const;
    double number(const char* key, double fallback) const;
    StringMap map(const char* key) const;
    Shortcut shortcut(const char* key, Shortcut fallback) const;
    SourceMode loadSourceMode() const;
    std::string loadSpeakFrom() const;
    bool loadSpeakConfirmed() const;
    bool loadSpeakerVoices() const;

public:
    // In load order; the key of each is its name.
    Setting<SourceMode> sourceMode{loadSourceMode(), saver<SourceMode>()};
    Setting<std::string> target{text("target", "system"), saver<std::string>()};
    Setting<std::string> subtitles{text("subtitles", "both"), saver<std::string>()};
    Setting<std::string> notesLanguage{text("notesLanguage", "mine"), saver<std::string>()};
    Setting<bool> speakEnabled{flagOrFalse("speakEnabled"), saver<bool>()};
    Setting<bool> speakConfirmed{loadSpeakConfirmed(), saver<bool>()};
    Setting<std::string> speakFrom{loadSpeakFrom(), saver<std::string>()};
    Setting<std::string> speakTo{text("speakTo", "room"), saver<std::string>()};
    Setting<std::string> speakOutput{text("speakOutput", ""), saver<std::string>()};
    Setting<bool> autoSystemMic{flag("autoSystemMic", true), saver<bool>()};
    Setting<std::string> speakMic{text("speakMic", ""), saver<std::string>()};
    Setting<std::string> savedSystemInput{text("savedSystemInput", ""), saver<std::string>()};
    Setting<bool> recordAudio{flag("recordAudio", true), saver<bool>()};
    Setting<std::string> importLanguage{text("importLanguage", "auto"), saver<std::string>()};
    Setting<bool> importNotes{flag("importNotes", true), saver<bool>()};
    Setting<bool> overlayAuto{flag("overlayAuto", true), saver<bool>()};
    Setting<double> overlayHideAfter{number("overlayHideAfter", 4.0), saver<double>()};
    Setting<Shortcut> talkKey{shortcut("talkKey", Shortcut(61, 0)), saver<Shortcut>()};
    Setting<Shortcut> toggleKey{shortcut("toggleKey", Shortcut(1, 6144)), saver<Shortcut>()};
    Setting<std::string> aiModel{text("aiModel", "Dora-3.1-flash"), saver<std::string>()};
    Setting<std::string> aiProvider{text("aiProvider", "dora"), saver<std::string>()};
    Setting<StringMap> aiModels{map("aiModels"), saver<StringMap>()};
    Setting<StringMap> aiVoiceModels{map("aiVoiceModels"), saver<StringMap>()};
    Setting<std::string> aiCustomBase{text("aiCustomBase", ""), saver<std::string>()};
    Setting<std::string> aiCustomVoiceBase{text("aiCustomVoiceBase", ""), saver<std::string>()};
    Setting<std::string> aiCustomVoice{text("aiCustomVoice", ""), saver<std::string>()};
    Setting<std::string> aiCustomHearModel{text("aiCustomHearModel", ""), saver<std::string>()};
    Setting<std::string> aiCustomHearBase{text("aiCustomHearBase", ""), saver<std::string>()};
    Setting<bool> aiCustomRecognize{flagOrFalse("aiCustomRecognize"), saver<bool>()};
    Setting<bool> aiCustomOnly{flagOrFalse("aiCustomOnly"), saver<bool>()};
    Setting<std::string> displayMode{text("displayMode").value_or("") == "bar" ? "bar" : "notes", saver<std::string>()};
    Setting<StringMap> speakVoices{map("speakVoices"), saver<StringMap>()};
    Setting<bool> endWithApp{flag("endWithApp", true), saver<bool>()};
    Setting<std::string> silenceEnd{text("silenceEnd", "prompt"), saver<std::string>()};
    Setting<double> silenceMinutes{number("silenceMinutes", 10.0), saver<double>()};
    Setting<std::string> listenSource{loadListenSource(), saver<std::string>()};
    Setting<bool> diagnostics{flag("diagnostics", development_), saver<bool>()};
    Setting<bool> notesCapturable{flagOrFalse("notesCapturable"), saver<bool>()};
    Setting<bool> speakerVoices{loadSpeakerVoices(), saver<bool>()};

private:
    std::string loadListenSource() const;
};

}  // namespace ondrel
