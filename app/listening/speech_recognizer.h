#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/pcm_converter.h"

namespace ondrel {

// The on-device speech recogniser the dormant recognisers are written against. Linux has none: `forLocale`
// answers nothing, so those recognisers cannot be made here; tests give a scripted one.
class SpeechRecognizer {
public:
    // One recognised stretch of a result: where it lies in the request's audio and how sure it was.
    struct Segment {
        std::string substring;
        double timestamp = 0;
        double duration = 0;
        double confidence = 0;
    };
    struct Result {
        std::string text;  // the best transcription, formatted
        bool isFinal = false;
        std::vector<Segment> segments;
    };
    struct Error {
        std::string domain;
        int code = 0;
        std::string description;
    };
    // A result or an error; called from any thread.
    using Deliver = std::function<void(std::optional<Result>, std::optional<Error>)>;

    // One audio-buffer recognition request and its task: audio goes in until endAudio().
    class Request {
    public:
        virtual ~Request() = default;
        virtual void append(PCMBufferPtr buffer) = 0;
        virtual void endAudio() = 0;
        virtual void cancel() = 0;
    };

    virtual ~SpeechRecognizer() = default;
    virtual AudioFormat format() const = 0;
    // Starts the task of one request: on-device only, punctuation added, dictation hint; partial results
    // when `partials`.
    virtual std::unique_ptr<Request> start(bool partials, Deliver deliver) = 0;

    // The recogniser for a locale, when the system has one.
    static std::shared_ptr<SpeechRecognizer> forLocale(std::string_view locale);
};

}  // namespace ondrel
