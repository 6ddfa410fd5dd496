/*
 * Holds the table of AI services and turns the user's settings into the configuration that
 * requests use. Each service is a static entry built on first use; a configuration copies one
 * entry and adds the chosen models and addresses. The same configuration then shapes chat bodies,
 * because services differ in how an output limit is set and reasoning is switched off. Replies are
 * read defensively: a field with an unexpected type is passed over or leads to a fallback instead
 * of an exception.
 */
#include "app/ai/ai_provider.h"

#include "platform/text/localization.h"
#include "platform/text/unicode.h"
#include "platform/storage/json_coding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace ondrel {

using nlohmann::json;
using platform::text::localized;

namespace {

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative char values, which
    // bytes of UTF-8 text can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    // The size check comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Dereferences the result unchecked, so it is meant only for literal addresses that are known to
// parse.
Url url(const char* text) { return *Url::parse(text); }

// Arguments are positional, and neighbours share types: swapping text with voice, or clones with
// hears, still compiles.
AIProvider make(AIProvider::Kind id, std::string name, std::optional<Url> base, std::optional<Url> site,
                std::vector<AIProvider::Model> text, std::vector<AIProvider::Model> voice, std::vector<CloudVoice> voices,
                bool clones, bool hears, double spacing) {
    AIProvider p;
    p.id = id;
    p.name = std::move(name);
    p.base = std::move(base);
    p.site = std::move(site);
    p.textModels = std::move(text);
    p.voiceModels = std::move(voice);
    p.voices = std::move(voices);
    p.clones = clones;
    p.hearsAudio = hears;
    p.spacing = spacing;
    return p;
}

}  // namespace

const std::vector<AIProvider::Kind>& AIProvider::allKinds() {
    static const std::vector<Kind> kinds{Kind::dora, Kind::openrouter, Kind::zenmux, Kind::openai, Kind::custom};
    return kinds;
}

// These strings are also the keys of the per-service model maps in the settings, so changing one
// would orphan the choices stored under it.
std::string_view AIProvider::rawValue(Kind kind) {
    switch (kind) {
        case Kind::dora: return "dora";
        case Kind::openrouter: return "openrouter";
        case Kind::zenmux: return "zenmux";
        case Kind::openai: return "openai";
        case Kind::custom: return "custom";
    }
    // Reached only by a value outside the enum.
    return "dora";
}

std::optional<AIProvider::Kind> AIProvider::kind(std::string_view raw) {
    for (Kind k : allKinds())
        if (rawValue(k) == raw) return k;
    // Unknown text gives no value here, whereas named() falls back to Dora.
    return std::nullopt;
}

const std::vector<CloudVoice>& AIProvider::gemini() {
    // The labels are localised once, when the list is first built, and keep that language for the
    // rest of the run.
    static const std::vector<CloudVoice> voices{
        {"Kore", localized("女")}, {"Aoede", localized("女")}, {"Charon", localized("男")}, {"Puck", localized("男")}};
    return voices;
}

// The vendors' hosts are configuration of the outside services; the Dora host is a placeholder of ours.
const AIProvider& AIProvider::dora() {
    static const AIProvider p = make(Kind::dora, "Dora", url("https://api.dora.example/v1/"),
                                     url("https://dora.example/platform/api"),
                                     {{"Dora-3.1-flash", localized("更准")}, {"Dora-3.0-flash", localized("更快、更省")}},
                                     {{"Zuzi-3.0-tts-0.5B", ""}}, {}, true, true, 0.6);
    return p;
}

const AIProvider& AIProvider::openrouter() {
    static const AIProvider p = make(
        Kind::openrouter, "OpenRouter", url("https://openrouter.ai/api/v1/"), url("https://openrouter.ai/settings/keys"),
        {{"inclusionai/dora-3.1-flash", localized("和 Dora 同款")}, {"qwen/qwen3.8-flash", localized("中文好")}},
        {{"google/gemini-3.8-flash-tts", localized("效果和价格最均衡")},
         {"google/gemini-3.8-flash-lite-tts", localized("更省")}},
        gemini(), false, false, 0.1);
    return p;
}

const AIProvider& AIProvider::zenmux() {
    static const AIProvider p = make(
        Kind::zenmux, "ZenMux", url("https://zenmux.ai/api/v1/"), url("https://zenmux.ai/settings/keys"),
        {{"inclusionai/dora-3.0-flash", localized("和 Dora 同款")}, {"qwen/qwen3.8-flash", localized("中文好")}},
        {{"google/gemini-3.8-flash-tts", localized("效果和价格最均衡")},
         {"google/gemini-3.8-flash-lite-tts", localized("更省")}},
        gemini(), false, false, 0.1);
    return p;
}

const AIProvider& AIProvider::openai() {
    // The voice model list is empty, so AIConfig::from leaves voiceModel unset and hasVoices() is
    // false for this service.
    static const AIProvider p = make(Kind::openai, "OpenAI", url("https://api.openai.com/v1/"),
                                     url("https://platform.openai.com/api-keys"), {{"gpt-5.4-nano", localized("够用、更省")}},
                                     {}, {}, false, false, 0.1);
    return p;
}

const AIProvider& AIProvider::custom() {
    // Has no address or models of its own; AIConfig::from takes them from what the user typed.
    static const AIProvider p =
        make(Kind::custom, localized("自定义服务"), std::nullopt, std::nullopt, {}, {}, {}, false, false, 0.1);
    return p;
}

const std::vector<AIProvider>& AIProvider::all() {
    // The list holds copies, so its entries have other addresses than the objects returned by
    // dora() and its siblings. Compare entries by id or value, not by pointer.
    static const std::vector<AIProvider> list{dora(), openrouter(), zenmux(), openai(), custom()};
    return list;
}

const AIProvider& AIProvider::of(Kind kind) {
    for (const auto& p : all())
        if (p.id == kind) return p;
    return dora();
}

const AIProvider& AIProvider::named(std::string_view id) {
    for (const auto& p : all())
        if (rawValue(p.id) == id) return p;
    return dora();
}

std::string AIProvider::host(std::string_view address) {
    std::string text = platform::text::trimWhitespace(address);
    std::optional<Url> u = text.find("://") == std::string::npos ? Url::parse("http://" + text) : Url::parse(text);
    std::string h = (u && !u->host().empty()) ? u->host() : text;
    while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
    while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
    return h;
}

bool AIProvider::isNearby(std::string_view address) {
    std::string h = lower(host(address));
    if (h == "localhost" || h == "127.0.0.1" || h == "::1" || endsWith(h, ".local")) return true;
    std::vector<std::string> pieces;
    size_t start = 0;
    // Splits at dots and drops empty pieces, so a trailing dot does not matter: "10.0.0.5." still
    // yields four pieces.
    while (start <= h.size()) {
        size_t dot = h.find('.', start);
        std::string piece = h.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::vector<long> numbers;
    for (const auto& p : pieces) {
        // Nine digits at most, so the largest number is 999999999, which fits even a 32-bit long
        // and keeps stol from throwing.
        bool digits = !p.empty() && p.size() <= 9 &&
                      std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); });
        if (digits) numbers.push_back(std::stol(p));
    }
    // Both counts must be four. "10.0.0.5.example" has four numbers but five pieces, so it is a
    // name and not an IPv4 address.
    if (numbers.size() == 4 && pieces.size() == 4 &&
        std::all_of(numbers.begin(), numbers.end(), [](long n) { return n >= 0 && n <= 255; })) {
        long a = numbers[0], b = numbers[1];
        if (a == 10) return true;
        if (a == 100 && b >= 64 && b <= 127) return true;
        if (a == 169 && b == 254) return true;
        if (a == 172 && b >= 16 && b <= 31) return true;
        if (a == 192 && b == 168) return true;
        return false;
    }
    // The colon is required first; otherwise a host name that merely begins with "fd" or "fc"
    // would pass for a private IPv6 address.
    if (h.find(':') != std::string::npos) return startsWith(h, "fc") || startsWith(h, "fd") || startsWith(h, "fe80");
    return false;
}

std::optional<Url> AIProvider::customBase(std::string_view typed) {
    std::string text = platform::text::trimWhitespaceAndNewlines(typed);
    if (text.empty()) return std::nullopt;
    if (text.find("://") == std::string::npos) text = (isNearby(text) ? "http://" : "https://") + text;
    // Keeps the rule that a base address ends in a slash.
    if (!endsWith(text, "/")) text += "/";
    auto u = Url::parse(text);
    if (!u || u->host().empty()) return std::nullopt;
    if (u->scheme() == "https") return u;
    if (u->scheme() == "http" && isNearby(u->host())) return u;
    return std::nullopt;
}

std::vector<CloudVoice> AIConfig::voices() const {
    // An empty result does not prove that speech is unavailable: Dora has a voice model but no
    // listed voices. hasVoices() answers that question.
    if (!voiceModel || !voiceBase) return {};
    if (provider.id == AIProvider::Kind::custom) {
        if (!customVoice) return {};
        return {CloudVoice{*customVoice, ""}};
    }
    return provider.voices;
}

AIConfig AIConfig::defaultConfig() {
    AIConfig c;
    c.provider = AIProvider::dora();
    c.base = c.provider.base;
    c.voiceBase = c.provider.base;
    // Both model names must match the first entries in dora(). With default settings, from() then
    // gives the same configuration as this.
    c.textModel = "Dora-3.1-flash";
    c.voiceModel = "Zuzi-3.0-tts-0.5B";
    return c;
}

AIConfig AIConfig::from(const AISettingsValues& s) {
    AIConfig c;
    // An unknown service name becomes Dora, and the map key below is taken from the resolved
    // entry, not from the raw setting.
    c.provider = AIProvider::named(s.aiProvider);
    const std::string key(AIProvider::rawValue(c.provider.id));
    // Tells a missing entry from an empty one: value_or replaces only the former, so a stored
    // empty string is kept as the model name.
    auto lookup = [](const std::map<std::string, std::string>& m, const std::string& k) -> std::optional<std::string> {
        auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        return it->second;
    };
    switch (c.provider.id) {
        case AIProvider::Kind::dora:
            c.base = c.provider.base;
            // Dora's text model has its own setting; the per-service map is not consulted.
            c.textModel = s.aiModel;
            c.voiceModel = c.provider.voiceModels.front().id;
            c.voiceBase = c.provider.base;
            break;
        case AIProvider::Kind::openrouter:
        case AIProvider::Kind::zenmux:
        case AIProvider::Kind::openai:
            c.base = c.provider.base;
            c.textModel = lookup(s.aiModels, key).value_or(c.provider.textModels.empty() ? "" : c.provider.textModels.front().id);
            if (!c.provider.voiceModels.empty())
                c.voiceModel = lookup(s.aiVoiceModels, key).value_or(c.provider.voiceModels.front().id);
            c.voiceBase = c.provider.base;
            break;
        case AIProvider::Kind::custom: {
            c.base = AIProvider::customBase(s.aiCustomBase);
            c.textModel = lookup(s.aiModels, "custom").value_or("");
            std::string voice = platform::text::trimWhitespace(lookup(s.aiVoiceModels, "custom").value_or(""));
            if (!voice.empty()) c.voiceModel = voice;
            // A blank voice address means the chat address. One that is filled in but unusable
            // gives no address at all instead of falling back, so hasVoices() is then false.
            c.voiceBase = s.aiCustomVoiceBase.empty() ? c.base : AIProvider::customBase(s.aiCustomVoiceBase);
            std::string customVoice = platform::text::trimWhitespace(s.aiCustomVoice);
            if (!customVoice.empty()) c.customVoice = customVoice;
            std::string hear = platform::text::trimWhitespace(s.aiCustomHearModel);
            // Both the switch and a model name are needed; otherwise the two fields stay unset and
            // transcribes() is false.
            if (s.aiCustomRecognize && !hear.empty()) {
                c.hearModel = hear;
                c.hearBase = s.aiCustomHearBase.empty() ? c.base : AIProvider::customBase(s.aiCustomHearBase);
            }
            break;
        }
    }
    return c;
}

// Sets fields by assignment, so existing values of the same name are replaced and the rest of the
// body is left alone.
void AIConfig::shape(json& body, int maxTokens, bool templateKwargs) const {
    switch (provider.id) {
        case AIProvider::Kind::dora:
            body["max_tokens"] = maxTokens;
            body["temperature"] = 0.2;
            body["thinking"] = json{{"type", "disabled"}};
            break;
        case AIProvider::Kind::openrouter:
        case AIProvider::Kind::zenmux:
            body["max_tokens"] = maxTokens;
            body["temperature"] = 0.2;
            body["reasoning"] = json{{"enabled", false}};
            break;
        case AIProvider::Kind::openai:
            // This service gets a different name for the limit and, unlike the others, no
            // temperature.
            body["max_completion_tokens"] = maxTokens;
            body["reasoning_effort"] = "none";
            break;
        case AIProvider::Kind::custom:
            body["max_tokens"] = maxTokens;
            body["temperature"] = 0.2;
            // Sent only when the caller asks for it, so the same custom service can also be called
            // without this field.
            if (templateKwargs) body["chat_template_kwargs"] = json{{"enable_thinking", false}};
            break;
    }
}

// Looks for three signs in turn: reasoning text, a count of reasoning tokens, and a "<think>" tag
// in the answer. With a count of 0 and the content "<think>hm</think>4", the first two find
// nothing and the tag decides.
bool AIConfig::thought(const json& reply) {
    const json* message = nullptr;
    if (reply.is_object()) {
        auto choices = reply.find("choices");
        if (choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
            auto m = (*choices)[0].find("message");
            // Points into reply and owns nothing; it stays null when the reply has no usable first
            // choice, and the checks on the message are then skipped.
            if (m != (*choices)[0].end() && m->is_object()) message = &*m;
        }
    }
    if (message) {
        for (const char* field : {"reasoning_content", "reasoning"}) {
            auto it = message->find(field);
            if (it != message->end() && it->is_string()) {
                if (!platform::text::trimWhitespaceAndNewlines(it->get<std::string>()).empty()) return true;
                // A blank reasoning_content therefore hides a filled reasoning field, and the
                // token count is looked at next. A null value is not text, so there the loop goes
                // on.
                break;  // the first text found decides
            }
        }
    }
    if (reply.is_object()) {
        auto usage = reply.find("usage");
        if (usage != reply.end() && usage->is_object()) {
            auto details = usage->find("completion_tokens_details");
            if (details != usage->end() && details->is_object()) {
                auto tokens = details->find("reasoning_tokens");
                if (tokens != details->end() && tokens->is_number_integer() && tokens->get<long long>() >= 1) return true;
            }
        }
    }
    if (message) {
        auto content = message->find("content");
        if (content != message->end() && content->is_string())
            return content->get<std::string>().find("<think>") != std::string::npos;
    }
    return false;
}

// Anything but an object with a "data" array of objects returns the recommended models alone.
// Otherwise, with "m" recommended and a catalog of "b", "m", "a", the result is "m", "a", "b".
std::vector<std::string> AIConfig::textModels(std::string_view catalog, const std::vector<std::string>& recommended) {
    json doc = platform::storage::decodeJsonOrDiscarded(catalog);
    if (doc.is_discarded() || !doc.is_object()) return recommended;
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_array()) return recommended;
    for (const auto& entry : *data)
        if (!entry.is_object()) return recommended;
    // Model ids are outside input of any length: plain substring search, no regular expression.
    static constexpr std::string_view nonText[] = {"embed", "whisper", "tts",      "asr",        "transcribe", "dall-e",
                                                   "image", "moderation", "realtime", "audio", "sora", "search"};
    std::vector<std::string> rest;
    for (const auto& entry : *data) {
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        std::string model = id->get<std::string>();
        if (endsWith(model, ":batch")) continue;
        const json* modalities = nullptr;
        // The field on the entry itself takes precedence; the one under "architecture" is read
        // only when the first is absent.
        if (auto m = entry.find("output_modalities"); m != entry.end()) {
            modalities = &*m;
        } else if (auto a = entry.find("architecture"); a != entry.end() && a->is_object()) {
            if (auto m2 = a->find("output_modalities"); m2 != a->end()) modalities = &*m2;
        }
        // An empty list also counts as a list of strings, and since it does not contain "text",
        // the model is dropped.
        bool textList = modalities && modalities->is_array() &&
                        std::all_of(modalities->begin(), modalities->end(), [](const json& v) { return v.is_string(); });
        bool survives;
        if (textList) {
            survives = std::any_of(modalities->begin(), modalities->end(), [](const json& v) { return v == "text"; });
        } else {
            // Without a usable list the name decides: "text-embedding-3-small" contains "embed"
            // and is dropped. The match is case-sensitive.
            survives = std::none_of(std::begin(nonText), std::end(nonText),
                                    [&](std::string_view word) { return model.find(word) != std::string::npos; });
        }
        if (!survives) continue;
        // Recommended models already open the result, so they are skipped here to avoid listing
        // them twice.
        if (std::find(recommended.begin(), recommended.end(), model) != recommended.end()) continue;
        rest.push_back(model);
    }
    std::sort(rest.begin(), rest.end());
    // Recommended models are kept in their given order, even when the catalog does not mention
    // them.
    std::vector<std::string> out = recommended;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace ondrel
