#pragma once

#include "platform/net/url.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

using Url = platform::net::Url;

struct CloudVoice {
    std::string id;
    std::string gender;  // "女", "男" (localised), or empty for a custom service's voice
    bool operator==(const CloudVoice&) const = default;
};

struct AIProvider {
    enum class Kind { dora, openrouter, zenmux, openai, custom };

    struct Model {
        std::string id;
        std::string note;
        bool operator==(const Model&) const = default;
    };

    Kind id = Kind::dora;
    std::string name;
    std::optional<Url> base;  // always ends in "/"
    std::optional<Url> site;
    std::vector<Model> textModels;
    std::vector<Model> voiceModels;
    std::vector<CloudVoice> voices;
    bool clones = false;
    bool hearsAudio = false;
    double spacing = 0.1;  // seconds between two request starts

    bool operator==(const AIProvider&) const = default;

    static const std::vector<Kind>& allKinds();
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kind(std::string_view raw);

    static const AIProvider& dora();
    static const AIProvider& openrouter();
    static const AIProvider& zenmux();
    static const AIProvider& openai();
    static const AIProvider& custom();
    static const std::vector<CloudVoice>& gemini();
    static const std::vector<AIProvider>& all();
    static const AIProvider& of(Kind kind);

    // The entry whose raw identifier is exactly `id`; Dora for anything else.
    static const AIProvider& named(std::string_view id);
    // The normalised base URL of a custom service typed by the user, or nothing when unusable.
    static std::optional<Url> customBase(std::string_view typed);
    static std::string host(std::string_view address);
    // This machine or the local network.
    static bool isNearby(std::string_view address);
};

// The settings the effective configuration is computed from.
struct AISettingsValues {
    std::string aiProvider = "dora";
    std::string aiModel = "Dora-3.1-flash";
    std::map<std::string, std::string> aiModels;
    std::map<std::string, std::string> aiVoiceModels;
    std::string aiCustomBase;
    std::string aiCustomVoiceBase;
    std::string aiCustomVoice;
    std::string aiCustomHearModel;
    std::string aiCustomHearBase;
    bool aiCustomRecognize = false;
};

struct AIConfig {
    AIProvider provider = AIProvider::dora();
    std::optional<Url> base;
    std::string textModel;
    std::optional<std::string> voiceModel;
    std::optional<Url> voiceBase;
    std::optional<std::string> customVoice;
    std::optional<std::string> hearModel;
    std::optional<Url> hearBase;

    bool operator==(const AIConfig&) const = default;

    bool hasVoices() const { return voiceModel && voiceBase; }
    bool transcribes() const { return provider.id == AIProvider::Kind::custom && hearModel && hearBase; }
    std::vector<CloudVoice> voices() const;

    // The client's configuration before the coordinator installs its own.
    static AIConfig defaultConfig();
    // The effective configuration for these settings.
    static AIConfig from(const AISettingsValues& settings);

    // Adds the provider's output limit and reasoning switches to a chat body (a JSON object).
    void shape(nlohmann::json& body, int maxTokens, bool templateKwargs) const;
    // Whether a decoded chat completion shows that the model reasoned before answering.
    static bool thought(const nlohmann::json& reply);
    // The text models to offer from a "models" reply: the recommended ones first, then the rest sorted.
    static std::vector<std::string> textModels(std::string_view catalog, const std::vector<std::string>& recommended);
};

}  // namespace ondrel
