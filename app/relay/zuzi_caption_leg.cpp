/*
 * Cuts incoming audio into pieces, has them transcribed one at a time and hands each recognized
 * line to onLine. Pieces from push() and flush() wait in a bounded queue; sendNext() starts a
 * request() for the oldest, and a finished request starts the next. `sending_` keeps a second
 * request from starting, and `closed_` is checked again after each wait.
 */
#include "app/relay/zuzi_caption_leg.h"

#include <cstdio>

#include "app/audio/cloud_hearing.h"
#include "app/relay/gemini_live_messages.h"
#include "platform/text/c_format.h"

namespace ondrel {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;

std::shared_ptr<ZuziCaptionLeg> ZuziCaptionLeg::make(Transcribe transcribe) {
    return std::shared_ptr<ZuziCaptionLeg>(new ZuziCaptionLeg(std::move(transcribe)));
}

void ZuziCaptionLeg::push(std::span<const float> samples) {
    if (closed_) return;
    std::vector<int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = gemini::pcm16(samples[i]);
    segmenter_.feed(pcm, [this](CloudSegmenter::Piece piece) { enqueue(std::move(piece)); });
}

// Ends the current piece early, keeping 2400 samples past the last sound: 16000 samples with 6400
// quiet ones give 9600 + 2400 = 12000. The min() keeps the unsigned subtraction from wrapping.
void ZuziCaptionLeg::flush() {
    if (closed_ || segmenter_.current.empty()) return;
    std::size_t trailing = static_cast<std::size_t>(segmenter_.quiet) * CloudSegmenter::kFrame;
    std::size_t keep = segmenter_.current.size() - std::min(trailing, segmenter_.current.size()) + 2400;
    segmenter_.close(keep, [this](CloudSegmenter::Piece piece) { enqueue(std::move(piece)); });
}

// A request in flight is not cancelled; it sees `closed_` when it resumes and ends without
// reporting.
void ZuziCaptionLeg::close() {
    closed_ = true;
    sending_ = false;
    queue_.clear();
}

std::string ZuziCaptionLeg::stats() const {
    return "zuzi " + std::to_string(sent_) + " sent, " + std::to_string(heard_) + " heard, " + std::to_string(failed_) +
           " failed, " + std::to_string(dropped_) + " dropped";
}

void ZuziCaptionLeg::log(const std::function<std::string()>& message) {
    if (onLog) onLog(message());
}

void ZuziCaptionLeg::enqueue(CloudSegmenter::Piece piece) {
    queue_.push_back(std::move(piece));
    // The oldest waiting pieces go first; the one being sent has already left the queue.
    while (queue_.size() > kMaxWaiting) {
        queue_.pop_front();
        ++dropped_;
        log([&] { return "zuzi captions: dropped a stretch, " + std::to_string(queue_.size()) + " waiting"; });
    }
    sendNext();
}

void ZuziCaptionLeg::sendNext() {
    if (sending_ || closed_ || queue_.empty()) return;
    // Set before the spawn, so a request that finishes at once can clear it.
    sending_ = true;
    auto piece = std::move(queue_.front());
    queue_.pop_front();
    runtime::spawn(request(weak_from_this(), CloudHearing::wav(piece.samples), piece.samples.size()));
}

void ZuziCaptionLeg::stop(const char* why) {
    log([&] { return std::string("zuzi captions: stopping: ") + why; });
    closed_ = true;
    sending_ = false;
    queue_.clear();
    if (onDisabled) onDisabled();
}

runtime::Task<void> ZuziCaptionLeg::request(std::weak_ptr<ZuziCaptionLeg> weak, std::vector<uint8_t> wav,
                                            std::size_t samples) {
    for (int attempt = 1;; ++attempt) {
        Transcribe transcribe;
        {
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            // A copy lets the call outlive the leg, since no strong pointer is held while waiting.
            transcribe = self->transcribe_;
        }
        std::optional<RelayClient::CaptionTranscription> result;
        bool succeeded = false;
        std::optional<RelayError> relayError;
        std::string failure;
        // Every exception is caught, as one escaping here would leave `sending_` set and stall the
        // queue.
        try {
            result = co_await transcribe(wav);
            succeeded = true;
        } catch (const RelayError& e) {
            relayError = e;
            failure = e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        auto self = weak.lock();
        if (!self || self->closed_) co_return;
        if (succeeded) {
            ++self->sent_;
            // An empty result counts as sent but not as heard.
            if (result) {
                ++self->heard_;
                if (self->onLine) self->onLine(result->original, result->translation, result->language);
            }
            // A hook may have closed the leg.
            if (self->closed_) co_return;
            self->sending_ = false;
            self->sendNext();
            co_return;
        }
        auto kind = relayError ? std::optional(relayError->kind()) : std::nullopt;
        if (kind == RelayError::Kind::rateLimited && attempt == 1) {
            self->log([] { return std::string("zuzi captions: rate limited, trying once more"); });
            // Otherwise this pointer would keep the leg alive through the sleep.
            self.reset();
            // An interrupted wait counts as finished.
            (void)co_await runtime::sleepFor(1s);
            continue;
        }
        // These refusals end the leg for good and are not counted as failed.
        if (kind == RelayError::Kind::notSignedIn || kind == RelayError::Kind::transcriberNotEnabled) {
            self->stop(relayError->caseName());
            co_return;
        }
        self->log([&] {
            return "zuzi captions: " + platform::text::cFormat("%.1f", static_cast<double>(samples) / 16000.0) +
                   " s failed: " + failure;
        });
        // The log hook may have closed the leg. A second rate limit also ends here, counted once
        // although it was tried twice.
        if (self->closed_) co_return;
        ++self->sent_;
        ++self->failed_;
        self->sending_ = false;
        self->sendNext();
        co_return;
    }
}

}  // namespace ondrel
