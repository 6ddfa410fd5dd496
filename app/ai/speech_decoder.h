#pragma once

#include "app/ai/ai_failure.h"
#include "platform/net/line_splitter.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// Decodes one speech reply body as it arrives: server-sent events with Base64 audio, one JSON document,
// or raw PCM cut into 100 ms chunks (4800 bytes). Decoded audio goes to `deliver`.
struct SpeechDecoder {
    enum class Mode { events, document, raw };
    Mode mode = Mode::raw;
    platform::net::LineSplitter lines;
    std::string buffer;
    bool done = false;                // "speech.audio.done" seen
    std::optional<AIError> failure;   // decided from the head or the body
    std::optional<double> firstAudio;
    std::function<void(std::string)> deliver;

    bool line(std::string_view l);
    void data(std::string bytes);
    // The body ended normally.
    void finish();
};

}  // namespace ondrel
