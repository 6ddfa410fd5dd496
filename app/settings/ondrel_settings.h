#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/language.h"
#include "app/settings/setting.h"

namespace ondrel::platform::storage {
class Defaults;
}

namespace ondrel {

// The settings of live interpreting. Each property writes only its own "ondrel." key when assigned.
// Main thread only.
class OndrelSettings {
public:
    enum class Engine { interpret, onDevice };
    static const std::vector<Engine>& allEngines();
    static std::string rawValue(Engine engine);

    using LanguageList = std::function<std::vector<std::string>()>;

    // `onDevice`: whether the on-device engine may be chosen, fixed for the object's life.
    // `systemLanguages` stands for the system's preferred languages (default: the user's).
    OndrelSettings(platform::storage::Defaults& defaults, bool onDevice, LanguageList systemLanguages = {});
    OndrelSettings(const OndrelSettings&) = delete;
    OndrelSettings& operator=(const OndrelSettings&) = delete;

    platform::storage::Defaults& defaults() const { return defaults_; }
    bool onDevice() const { return onDevice_; }

    // Exchanges my language and theirs (theirs goes through its recent-list update).
    void swap();
    // Whether the on-device engine covers the current pair.
    bool freeCovers() const;

    static const std::vector<std::string>& freeTargets();
    static const std::vector<std::string>& freeHeard();
    static std::optional<std::string> onDeviceTarget(std::string_view code);
    static std::optional<Lang> onDeviceSource(std::string_view code);

private:
    platform::storage::Defaults& defaults_;
    bool onDevice_;
    LanguageList systemLanguages_;

    std::string loadMine() const;
    std::string loadTheirs() const;
    std::vector<std::string> loadRecent() const;
    Engine loadEngine() const;
    bool loadFlag(const char* key) const;
    void storeString(const char* key, const std::string& value);
    void theirsChanged(const std::string& value);
    void engineChanged(Engine value);

public:
    Setting<std::string> mine{loadMine(), [this](const std::string& v) { storeString("ondrel.mine", v); }};
    Setting<std::string> theirs{loadTheirs(), [this](const std::string& v) { theirsChanged(v); }};
    Setting<std::vector<std::string>> recentTheirs{loadRecent(), [this](const std::vector<std::string>& v) {
                                                       storeList("ondrel.recentTheirs", v);
                                                   }};
    Setting<Engine> engine{loadEngine(), [this](const Engine& v) { engineChanged(v); }};
    Setting<bool> remoteVoice{loadFlag("ondrel.remoteVoice"), [this](const bool& v) { storeFlag("ondrel.remoteVoice", v); }};
    Setting<bool> pushToTalk{loadFlag("ondrel.pushToTalk"), [this](const bool& v) { storeFlag("ondrel.pushToTalk", v); }};

private:
    void storeList(const char* key, const std::vector<std::string>& value);
    void storeFlag(const char* key, bool value);
};

}  // namespace ondrel
