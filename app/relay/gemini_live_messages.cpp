#include "app/relay/gemini_live_messages.h"
#include "platform/storage/json_coding.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

namespace ondrel::gemini {

using nlohmann::json;

int16_t pcm16(float x) {
    if (std::isnan(x) || x >= 1.0f) return 32767;
    if (x < -1.0f) return -32768;
    if (x < 0.0f) return static_cast<int16_t>(x * 32768.0f);
    return static_cast<int16_t>(x * 32767.0f);
}

std::vector<float> floatsFromPcm16(std::string_view bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto lo = static_cast<uint8_t>(bytes[2 * i]);
        auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        out[i] = static_cast<float>(static_cast<int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    return out;
}

namespace {

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    auto* v = member(object, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

bool trueMember(const json& object, const char* key) {
    auto* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<Transcription> transcription(const json& content, const char* key) {
    auto* t = member(content, key);
    if (!t || !t->is_object()) return std::nullopt;
    auto text = stringMember(*t, "text");
    if (!text) return std::nullopt;
    return Transcription{*text, trueMember(*t, "finished")};
}
}  // namespace


std::string translationSetup(const std::string& model, const std::string& targetLanguageCode) {
    json setup = {
        {"model", "models/" + model},
        {"generationConfig",
         {{"responseModalities", json::array({"AUDIO"})},
          {"translationConfig", {{"targetLanguageCode", targetLanguageCode}, {"echoTargetLanguage", false}}}}},
        {"inputAudioTranscription", json::object()},
        {"outputAudioTranscription", json::object()},
    };
    return json{{"setup", setup}}.dump();
}

std::string captionSetup(const std::string& model) {
    json setup = {
        {"model", "models/" + model},
        {"generationConfig", {{"responseModalities", json::array({"TEXT"})}}},
        {"inputAudioTranscription", {{"mode", "VERBATIM"}}},
    };
    return json{{"setup", setup}}.dump();
}

std::string audioInput(std::span<const float> samples) {
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto v = static_cast<uint16_t>(pcm16(samples[i]));
        bytes[2 * i] = static_cast<char>(v & 0xff);
        bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    // Built by hand: this runs ten times a second per leg.
    std::string out = R"({"realtimeInput":{"audio":{"mimeType":"audio/pcm;rate=16000","data":")";
    out += base64Encode(bytes);
    out += "\"}}}";
    return out;
}

std::string audioStreamEnd() { return R"({"realtimeInput":{"audioStreamEnd":true}})"; }

std::optional<ServerMessage> parseServerMessage(std::string_view frame) {
    auto root = platform::storage::decodeJsonOrDiscarded(frame);
    if (!root.is_object()) return std::nullopt;
    ServerMessage message;
    message.setupComplete = root.contains("setupComplete");
    message.goAway = root.contains("goAway");
    auto* content = member(root, "serverContent");
    if (!content || !content->is_object()) return message;
    ServerContent c;
    c.interimInput = transcription(*content, "interimInputTranscription");
    c.input = transcription(*content, "inputTranscription");
    c.output = transcription(*content, "outputTranscription");
    if (auto* turn = member(*content, "modelTurn"); turn && turn->is_object()) {
        if (auto* parts = member(*turn, "parts"); parts && parts->is_array()) {
            for (const auto& p : *parts) {
                if (!p.is_object()) continue;
                Part part;
                part.text = stringMember(p, "text");
                if (auto* inline_ = member(p, "inlineData"); inline_ && inline_->is_object()) {
                    part.hasInlineData = true;
                    part.mimeType = stringMember(*inline_, "mimeType");
                    if (auto* data = member(*inline_, "data"); data && data->is_string())
                        part.data = base64Decode(data->get_ref<const std::string&>());
                }
                c.parts.push_back(std::move(part));
            }
        }
    }
    c.interrupted = trueMember(*content, "interrupted");
    c.turnComplete = trueMember(*content, "turnComplete");
    message.content = std::move(c);
    return message;
}

}  // namespace ondrel::gemini
