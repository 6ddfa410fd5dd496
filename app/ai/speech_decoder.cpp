/*
 * Turns the bytes of a speech reply, arriving in pieces of any size, into audio handed to deliver.
 * data() takes the pieces: event streams are split into lines for line(), raw audio is cut into
 * chunks, and a document is just collected. finish() has to follow the last piece, because it
 * flushes what is left and decodes the document or sets failure.
 */
#include "app/ai/speech_decoder.h"

#include "platform/storage/base64.h"
#include "app/ai/rivo_zuvizo.h"
#include "platform/storage/json_coding.h"

#include <nlohmann/json.hpp>

namespace ondrel {

using nlohmann::json;
using platform::storage::base64Decode;

// Returns false for the done event alone. Lines without usable audio, bad Base64 included, are
// skipped and do not fail the reply.
bool SpeechDecoder::line(std::string_view l) {
    if (l.substr(0, 5) != "data:") return true;
    json doc = platform::storage::decodeJsonOrDiscarded(l.substr(5));
    if (doc.is_discarded() || !doc.is_object()) return true;
    auto type = doc.find("type");
    if (type != doc.end() && type->is_string() && *type == "speech.audio.done") {
        done = true;
        return false;
    }
    auto audio = doc.find("audio");
    if (audio == doc.end() || !audio->is_string()) return true;
    if (auto bytes = base64Decode(audio->get_ref<const std::string&>())) deliver(std::move(*bytes));
    return true;
}

void SpeechDecoder::data(std::string bytes) {
    switch (mode) {
        case Mode::events:
            lines.feed(bytes, [this](std::string_view l) { return line(l); });
            break;
        case Mode::document: buffer += bytes; break;
        case Mode::raw: {
            size_t at = 0;
            while (at < bytes.size()) {
                // buffer holds fewer than 4800 bytes here, so take is at least 1 and the loop
                // ends. With 4700 held and 300 arriving, 100 complete a chunk and 200 stay.
                size_t take = std::min(bytes.size() - at, size_t(4800) - buffer.size());
                buffer.append(bytes, at, take);
                at += take;
                if (buffer.size() == 4800) {
                    deliver(std::string(buffer));
                    buffer.clear();
                }
            }
            break;
        }
    }
}

void SpeechDecoder::finish() {
    switch (mode) {
        case Mode::events:
            if (!done) lines.finish([this](std::string_view l) { return line(l); });
            break;
        case Mode::raw:
            if (!buffer.empty()) deliver(std::string(buffer));
            break;
        case Mode::document: {
            json doc = platform::storage::decodeJsonOrDiscarded(buffer);
            if (doc.is_discarded()) {
                failure = AIError::other("The data couldn't be read because it isn't in the correct format.");
                return;
            }
            std::optional<std::string> bytes;
            if (doc.is_object() && doc.contains("audio") && doc["audio"].is_string())
                bytes = base64Decode(doc["audio"].get_ref<const std::string&>());
            if (!bytes) {
                failure = AIError(AIFailure::of(AIFailure::Kind::parse));
                return;
            }
            deliver(RivoZuvizo::pcm(*bytes));
            break;
        }
    }
}

}  // namespace ondrel
