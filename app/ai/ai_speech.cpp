/*
 * Streams synthesised speech from the configured voice service to a reader that awaits it chunk by
 * chunk. speech() starts run() as a task and returns at once; run() waits for its turn, posts the
 * request and pushes decoded audio into a State it shares with the returned SpeechStream. next()
 * drains that queue and sleeps on a promise while it is empty. Each return path of run() calls
 * end(), which releases the reader, and destroying the stream cancels the request.
 */
#include "platform/storage/base64.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/ai/speech_decoder.h"
#include "platform/text/unicode.h"

#include <nlohmann/json.hpp>

#include <deque>

namespace ondrel {

using nlohmann::json;
namespace rt = platform::runtime;
namespace net = platform::net;

// Has no lock, so the reader, run() and the network callbacks must all touch it on one thread.
struct SpeechStream::State {
    std::deque<std::string> chunks;
    bool ended = false;
    std::optional<AIError> error;
    // Room for one sleeping reader, so next() must not be called again while an earlier call is
    // still waiting.
    std::optional<rt::Promise<void>> waiter;
    bool cancelled = false;
    rt::TaskHandle task;
    net::HttpTask http;

    // The slot is emptied before resolving: a reader resumed inside resolve() may store a new
    // waiter, which a later reset would wipe out.
    void wakeReader() {
        if (!waiter) return;
        auto w = std::move(*waiter);
        waiter.reset();
        w.resolve();
    }
    void push(std::string chunk) {
        chunks.push_back(std::move(chunk));
        wakeReader();
    }
    // The first ending wins. Chunks already queued stay and are still delivered before the reader
    // sees the end.
    void end(std::optional<AIError> e) {
        if (ended) return;
        ended = true;
        error = std::move(e);
        wakeReader();
    }
    void cancel() {
        if (cancelled || ended) return;
        // run() reads this flag after its wait in the queue, to avoid sending a request nobody
        // wants.
        cancelled = true;
        task.cancel();
        http.cancel();
    }
};

SpeechStream& SpeechStream::operator=(SpeechStream&& other) noexcept {
    if (this != &other) {
        // The stream being replaced loses its reader, so its request is stopped.
        if (state_) state_->cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

SpeechStream::~SpeechStream() {
    if (state_) state_->cancel();
}

void SpeechStream::cancel() {
    if (state_) state_->cancel();
}

// An ended stream is not finished while chunks are left to read. An empty or moved-from stream
// counts as finished.
bool SpeechStream::finished() const { return !state_ || (state_->ended && state_->chunks.empty()); }

const std::optional<AIError>& SpeechStream::error() const {
    static const std::optional<AIError> none;
    return state_ ? state_->error : none;
}

// nullopt stands for both a normal and a failed end; error() tells them apart.
rt::Task<std::optional<std::string>> SpeechStream::next() {
    // A copy of the pointer keeps the state alive across the wait, even if the stream object is
    // destroyed meanwhile.
    auto s = state_;
    if (!s) co_return std::nullopt;
    while (true) {
        if (!s->chunks.empty()) {
            std::string chunk = std::move(s->chunks.front());
            s->chunks.pop_front();
            co_return chunk;
        }
        if (s->ended) co_return std::nullopt;
        auto [promise, future] = rt::makePromise<void>();
        s->waiter = promise;
        co_await future;
    }
}

// Walks the RIFF chunks to "data" and returns its bytes. Input that is not RIFF, or has no data
// chunk, comes back whole. With a 16-byte "fmt " chunk at 12, the next chunk is at 12 + 8 + 16 =
// 36 and the audio starts at 44.
std::string RivoZuvizo::pcm(std::string_view wav) {
    if (wav.size() < 13 || wav.substr(0, 4) != "RIFF") return std::string(wav);
    size_t offset = 12;
    while (true) {
        if (offset + 8 > wav.size()) return std::string(wav);
        std::string_view id = wav.substr(offset, 4);
        const auto* p = reinterpret_cast<const unsigned char*>(wav.data() + offset + 4);
        uint64_t size = uint64_t(p[0]) | (uint64_t(p[1]) << 8) | (uint64_t(p[2]) << 16) | (uint64_t(p[3]) << 24);
        if (id == "data") {
            size_t start = offset + 8;
            // The declared size is clipped to the bytes present, so a header that claims too much
            // yields what is there.
            size_t end = static_cast<size_t>(std::min<uint64_t>(start + size, wav.size()));
            return std::string(wav.substr(start, end - start));
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
        offset += 8 + static_cast<size_t>(size) + (size % 2);
    }
}

// The client must be owned by a shared_ptr; otherwise weak_from_this() is empty and the stream
// ends with noKey.
SpeechStream RivoZuvizo::speech(std::string text, std::optional<std::string> voice, std::optional<Reference> reference,
                                std::optional<std::string> language) {
    auto state = std::make_shared<SpeechStream::State>();
    state->task = rt::spawn(SpeechStream::run(weak_from_this(), state, std::move(text), std::move(voice),
                                              std::move(reference), std::move(language)));
    return SpeechStream(state);
}

rt::Task<void> SpeechStream::run(std::weak_ptr<RivoZuvizo> weak, std::shared_ptr<State> state, std::string text,
                                 std::optional<std::string> voice, std::optional<RivoZuvizo::Reference> reference,
                                 std::optional<std::string> language) {
    using Failure = AIFailure;
    auto self = weak.lock();
    if (!self) {
        state->end(AIError(Failure::of(Failure::Kind::noKey)));
        co_return;
    }
    auto key = self->key();
    // Taken once, so a settings change during the wait cannot mix two providers in one request.
    AIConfig cfg = self->config();
    if (!key || !cfg.voiceBase || !cfg.voiceModel) {
        state->end(AIError(Failure::of(Failure::Kind::noKey)));
        co_return;
    }
    auto asked = self->now();
    co_await self->acquire(RivoZuvizo::Priority::speak, std::nullopt);
    // Read after the wait: asked at 10.0 and admitted at 12.5 gives a queue time of 2.5, and the
    // later timings count from 12.5.
    auto startMono = self->now();
    double queue = std::chrono::duration<double>(startMono - asked).count();
    RivoZuvizo::Date at = self->date();

    json body = {{"model", *cfg.voiceModel}, {"input", text}, {"response_format", "pcm"}};
    auto kind = cfg.provider.id;
    if (kind == AIProvider::Kind::dora) {
        body["sample_rate"] = 24000;
        body["stream"] = true;
        body["stream_format"] = "sse";
        // A reference recording takes the place of a named voice; if both are given, the voice is
        // not sent.
        if (voice && !reference) body["voice"] = *voice;
        if (reference) body["references"] = json::array({json{{"audio", reference->audio}, {"text", reference->text}}});
        if (language) body["language_id"] = *language;
    } else {
        auto voices = cfg.voices();
        body["voice"] = voice ? *voice : (!voices.empty() ? voices.front().id : std::string("Kore"));
        if (kind != AIProvider::Kind::openrouter) body["stream"] = true;
    }

    net::HttpRequest request;
    request.method = "POST";
    request.url = cfg.voiceBase->appendingPath("audio/speech");
    request.timeout = reference ? std::chrono::seconds(30) : std::chrono::seconds(20);
    // An empty key passes the check above, and the request then goes out without this header.
    if (!key->empty()) request.setHeader("Authorization", "Bearer " + *key);
    request.setHeader("Content-Type", "application/json");
    try {
        // dump() throws on text that is not valid UTF-8; catching it keeps the exception from
        // leaving the task before end() is called.
        request.body = body.dump();
    } catch (const json::exception&) {
        request.body.clear();
    }

    auto reading = std::make_shared<SpeechDecoder>();
    std::weak_ptr<State> weakState = state;
    // The decoder calls its own hook, so the hook must not own it.
    reading->deliver = [r = reading.get(), weakState, startMono, weak](std::string chunk) {
        auto s = weakState.lock();
        if (!s) return;
        if (!r->firstAudio) {
            if (auto client = weak.lock()) r->firstAudio = std::chrono::duration<double>(client->now() - startMono).count();
        }
        s->push(std::move(chunk));
    };

    std::optional<AIError> outcomeError;
    // A cancel may have come during the wait. No request is sent then, but the call is still
    // recorded as cancelled.
    bool cancelled = state->cancelled || rt::isCancelled();
    if (!cancelled) {
        auto [promise, future] = rt::makePromise<std::optional<net::HttpError>>();
        net::StreamHandlers handlers;
        handlers.onHead = [reading, weakState, weak](const net::HttpResponse& head) {
            auto s = weakState.lock();
            // The failure is stored before the transfer is cancelled. The outcome below looks at
            // it first, so a 429 is recorded as rateLimited and not as a cancelled transfer.
            if (head.status != 200) {
                if (head.status == 401 || head.status == 403) {
                    if (auto client = weak.lock())
                        client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::invalid));
                    reading->failure = AIError(Failure::of(Failure::Kind::invalidKey));
                } else if (head.status == 429) {
                    reading->failure = AIError(Failure::of(Failure::Kind::rateLimited));
                } else {
                    reading->failure = AIError(Failure::http(head.status));
                }
                if (s) s->http.cancel();
                return;
            }
            // A missing type is read as raw audio, like any type that names neither an event
            // stream nor JSON.
            std::string type = head.header("Content-Type").value_or("");
            if (type.find("event-stream") != std::string::npos) reading->mode = SpeechDecoder::Mode::events;
            else if (type.find("json") != std::string::npos) reading->mode = SpeechDecoder::Mode::document;
            else reading->mode = SpeechDecoder::Mode::raw;
            if (reading->mode == SpeechDecoder::Mode::raw) reading->buffer.reserve(4800);
        };
        handlers.onData = [reading, weakState](std::string bytes) {
            if (reading->failure || reading->done) return;
            reading->data(std::move(bytes));
            if (reading->done)
                if (auto s = weakState.lock()) s->http.cancel();  // lines after the done event are not read
        };
        handlers.onEnd = [promise = promise](std::optional<net::HttpError> error) { promise.resolve(std::move(error)); };
        state->http = self->session().stream(std::move(request), std::move(handlers));
        auto transportError = co_await future;

        // The order matters: onData cancels the transfer after the done event, and checking the
        // transport error before done would turn that success into a cancellation.
        if (reading->failure) {
            outcomeError = reading->failure;
        } else if (reading->done) {
            // success
        } else if (transportError) {
            if (transportError->kind == net::HttpError::Kind::cancelled) cancelled = true;
            outcomeError = transportError->kind == net::HttpError::Kind::cancelled
                               ? AIError::cancel()
                               : AIError::other(transportError->description);
        } else {
            reading->finish();
            if (reading->failure) outcomeError = reading->failure;
        }
    }
    if (cancelled && !outcomeError) outcomeError = AIError::cancel();

    AICall call;
    call.at = at;
    call.provider = std::string(AIProvider::rawValue(kind));
    call.model = *cfg.voiceModel;
    call.role = "voice";
    call.priority = "speak";
    call.queue = queue;
    call.seconds = std::chrono::duration<double>(self->now() - startMono).count();
    call.chars = static_cast<std::int64_t>(platform::text::graphemeCount(text));
    call.firstAudio = reading->firstAudio;
    if (!outcomeError) {
        call.outcome = "ok";
        // The call record and lastVoice are written before end(), which may wake a reader that
        // looks at them.
        self->report(call);
        self->lastVoice.set(RivoZuvizo::LastVoice{true, self->date()});
        state->end(std::nullopt);
        co_return;
    }
    if (cancelled) call.outcome = "cancelled";
    else if (outcomeError->failure) call.outcome = outcomeError->failure->name();
    else call.outcome = "network";
    self->report(call);
    // A cancelled call says nothing about the service, so the last voice result is left as it was.
    if (!cancelled) self->lastVoice.set(RivoZuvizo::LastVoice{false, self->date()});
    state->end(outcomeError);
}

}  // namespace ondrel
