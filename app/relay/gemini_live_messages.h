#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/base64.h"

namespace ondrel {

// The live service's wire format: what a leg writes and what it reads.
namespace gemini {

// Outgoing sample conversion: -1 maps to -32768, positives never exceed 32767, NaN counts as loud.
int16_t pcm16(float x);
// Incoming 16-bit little-endian PCM as floats (value / 32768); an odd last byte is ignored.
std::vector<float> floatsFromPcm16(std::string_view bytes);

// Speech travels as standard Base64 (the platform's one codec).
using platform::storage::base64Decode;
using platform::storage::base64Encode;

std::string translationSetup(const std::string& model, const std::string& targetLanguageCode);
std::string captionSetup(const std::string& model);
std::string audioInput(std::span<const float> samples);
std::string audioStreamEnd();

struct Transcription {
    std::string text;
    bool finished = false;
};

struct Part {
    std::optional<std::string> text;
    bool hasInlineData = false;
    std::optional<std::string> mimeType;  // as sent; absent stays absent
    std::optional<std::string> data;      // decoded bytes; none when it was not valid base64
};

struct ServerContent {
    std::optional<Transcription> interimInput, input, output;
    std::vector<Part> parts;
    bool interrupted = false;
    bool turnComplete = false;
};

struct ServerMessage {
    bool setupComplete = false;
    bool goAway = false;
    std::optional<ServerContent> content;
};

// None for a frame that is not a JSON object. Fields of the wrong type count as absent.
std::optional<ServerMessage> parseServerMessage(std::string_view frame);

}  // namespace gemini
}  // namespace ondrel
