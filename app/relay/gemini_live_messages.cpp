/*
 * Builds the JSON frames a live session sends and turns received frames into ServerMessage values.
 * Setup messages go through nlohmann::json, while audio frames are put together by hand around
 * Base64 text. Received frames are read by one simdjson parser per thread, whose elements and
 * string views point into its own buffers, so parseServerMessage copies each string it keeps. The
 * lookup helpers treat a missing field and one of the wrong type alike, so one odd field does not
 * cost the rest of the message.
 */
#include "app/relay/gemini_live_messages.h"
#include "platform/storage/json_coding.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace ondrel::gemini {

using nlohmann::json;

int16_t pcm16(float x) {
    // NaN fails every comparison and would otherwise reach the last cast, where converting it to
    // an integer is undefined.
    if (std::isnan(x) || x >= 1.0f) return 32767;
    if (x < -1.0f) return -32768;
    // -1 lands here and gives exactly -32768. The positive side uses 32767, as +32768 does not
    // fit. Casts cut toward zero, so 0.5 becomes 16383.
    if (x < 0.0f) return static_cast<int16_t>(x * 32768.0f);
    return static_cast<int16_t>(x * 32767.0f);
}

std::vector<float> floatsFromPcm16(std::string_view bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Without the unsigned casts, a low byte of 0x80 or more could be sign-extended and
        // overwrite the high byte. Bytes 00 80 form 0x8000, which is -32768 and so -1.0.
        auto lo = static_cast<uint8_t>(bytes[2 * i]);
        auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        out[i] = static_cast<float>(static_cast<int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    return out;
}

namespace {

namespace sj = simdjson::dom;

// One parser per thread (the legs' socket thread): its buffers are reused from message to message, each of
// which carries a fifth of a second of voice as text.
sj::parser& parser() {
    thread_local sj::parser p = [] {
        // 64 KiB is only the starting size; the parser grows for a longer frame.
        sj::parser made;
        // Without room for the depth it takes, it reads nothing (below).
        if (made.allocate(1 << 16, platform::storage::kMaxJsonDepth) != simdjson::SUCCESS) return sj::parser{};
        return made;
    }();
    return p;
}

// The last of repeated keys, as the general reader keeps it.
std::optional<sj::element> member(sj::element object, std::string_view key) {
    sj::object fields;
    // get() returns an error code, so a true condition means the element is not an object.
    if (object.get_object().get(fields)) return std::nullopt;
    std::optional<sj::element> found;
    for (sj::key_value_pair f : fields)
        if (f.key == key) found = f.value;
    return found;
}

// The view points into the parser's buffer and is valid only until the next parse on this thread.
std::optional<std::string_view> stringMember(sj::element object, std::string_view key) {
    std::string_view text;
    if (auto v = member(object, key); v && !v->get_string().get(text)) return text;
    return std::nullopt;
}

// Only a JSON true counts; the string "yes" gives false.
bool trueMember(sj::element object, std::string_view key) {
    bool truth = false;
    auto v = member(object, key);
    return v && !v->get_bool().get(truth) && truth;
}

// A transcription without a string "text" is absent as a whole, while a missing "finished" just
// means false.
std::optional<Transcription> transcription(sj::element content, std::string_view key) {
    auto t = member(content, key);
    if (!t || !t->is_object()) return std::nullopt;
    auto text = stringMember(*t, "text");
    if (!text) return std::nullopt;
    return Transcription{std::string(*text), trueMember(*t, "finished")};
}
}  // namespace


// json::object() is spelled out because empty braces would be written as null.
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
        // The unsigned form keeps the bit pattern, so -32768 becomes 0x8000 and is written as 00
        // 80.
        auto v = static_cast<uint16_t>(pcm16(samples[i]));
        bytes[2 * i] = static_cast<char>(v & 0xff);
        bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    // Built by hand: this runs ten times a second per leg.
    std::string out = R"({"realtimeInput":{"audio":{"mimeType":"audio/pcm;rate=16000","data":")";
    // Base64 has no quotes or backslashes, so the text needs no JSON escaping.
    out += base64Encode(bytes);
    out += "\"}}}";
    return out;
}

std::string audioStreamEnd() { return R"({"realtimeInput":{"audioStreamEnd":true}})"; }

std::optional<ServerMessage> parseServerMessage(std::string_view frame) {
    sj::parser& reader = parser();
    sj::element root;
    // The depth check refuses the frame when parser() had to fall back to a parser without the
    // wanted depth.
    if (reader.max_depth() != size_t(platform::storage::kMaxJsonDepth) || reader.parse(frame.data(), frame.size()).get(root) ||
        !root.is_object())
        return std::nullopt;
    ServerMessage message;
    // The key alone counts, whatever its value, since the service sends an empty object here.
    message.setupComplete = member(root, "setupComplete").has_value();
    message.goAway = member(root, "goAway").has_value();
    auto content = member(root, "serverContent");
    if (!content || !content->is_object()) return message;
    ServerContent c;
    c.interimInput = transcription(*content, "interimInputTranscription");
    c.input = transcription(*content, "inputTranscription");
    c.output = transcription(*content, "outputTranscription");
    sj::array parts;
    if (auto turn = member(*content, "modelTurn"); turn && turn->is_object())
        if (auto list = member(*turn, "parts"); list && !list->get_array().get(parts))
            for (sj::element each : parts) {
                if (!each.is_object()) continue;
                Part part;
                if (auto text = stringMember(each, "text")) part.text = std::string(*text);
                if (auto inline_ = member(each, "inlineData"); inline_ && inline_->is_object()) {
                    // Set even if the data is missing or does not decode, so such a part differs
                    // from one without inline data.
                    part.hasInlineData = true;
                    if (auto mime = stringMember(*inline_, "mimeType")) part.mimeType = std::string(*mime);
                    if (auto data = stringMember(*inline_, "data")) part.data = base64Decode(*data);
                }
                c.parts.push_back(std::move(part));
            }
    c.interrupted = trueMember(*content, "interrupted");
    c.turnComplete = trueMember(*content, "turnComplete");
    message.content = std::move(c);
    return message;
}

}  // namespace ondrel::gemini
