/*
 * Stands in for a recogniser by recording what it is fed and delivering only what the test tells
 * it to. Each start adds a request to `requests`, and draft, final and error address one by its
 * index in that list. Delivery runs the stream's callback directly within the test's call, so no
 * waiting or audio content is involved.
 */
#pragma once
// Test support: an on-device recogniser whose results the test gives, request by request.

#include <memory>
#include <vector>

#include "app/listening/speech_recognizer.h"

namespace ondrel::listening_test {

class ScriptedRecognizer final : public SpeechRecognizer {
public:
    struct Request final : SpeechRecognizer::Request {
        bool partials = false;
        Deliver deliver;
        double seconds = 0;  // audio appended
        int buffers = 0;
        bool ended = false;
        bool cancelled = false;
        void append(PCMBufferPtr buffer) override {
            seconds += buffer->duration();
            ++buffers;
        }
        // Only noted: ending the audio brings no result, so the test must call final or error
        // itself.
        void endAudio() override { ended = true; }
        void cancel() override { cancelled = true; }
    };

    AudioFormat format() const override { return AudioFormat::float32Mono(16000); }
    std::unique_ptr<SpeechRecognizer::Request> start(bool partials, Deliver deliver) override {
        auto request = std::make_unique<Request>();
        request->partials = partials;
        request->deliver = std::move(deliver);
        // The raw pointer is taken before ownership passes to the caller; once the caller destroys
        // the request, this entry dangles.
        requests.push_back(request.get());
        return request;
    }

    // Requests in the order they started; owned by the stream (valid until their line closes).
    std::vector<Request*> requests;

    // at() throws for a request that was never started, so a wrong index fails loudly.
    void draft(std::size_t line, std::string text) { requests.at(line)->deliver(Result{std::move(text), false, {}}, std::nullopt); }
    void final(std::size_t line, std::string text, std::vector<Segment> segments = {}) {
        requests.at(line)->deliver(Result{std::move(text), true, std::move(segments)}, std::nullopt);
    }
    void error(std::size_t line, std::string domain, int code, std::string description = "failed") {
        requests.at(line)->deliver(std::nullopt, Error{std::move(domain), code, std::move(description)});
    }
};

}  // namespace ondrel::listening_test
