/*
 * Sends live audio to a hearing function piece by piece and returns the answers in spoken order.
 * `append` queues samples for the segmenter, whose pieces go through `send`, each to a task of its
 * own; `answered` parks the results and `deliver` passes them on by number. The segmenter, the
 * calls, the parked answers and the counters are touched only in blocks run on `queue_`, so they
 * need no lock. `finish` flushes and waits for a limited time, while `cancel` waits for nothing.
 */
#include "app/listening/cloud_stream.h"

#include "app/audio/cloud_hearing.h"
#include "app/settings/debug_log.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::audio::CommonFormat;

namespace {
constexpr double kRate = 16000;
constexpr double kSpeechNeeded = 0.3;

// A format that does not match is replaced, not rejected, so the stream ends up with 16 kHz mono
// 16-bit either way.
AudioFormat wanted(const std::optional<AudioFormat>& given) {
    if (given && given->sampleRate() == kRate && given->channelCount() == 1 && given->commonFormat() == CommonFormat::int16)
        return *given;
    return AudioFormat::int16Mono(kRate);
}
}  // namespace

std::shared_ptr<CloudStream> CloudStream::create(std::optional<AudioFormat> format, Hear hear, Judge judge) {
    if (!judge) judge = [](std::span<const int16_t> samples) { return SoundKind::judge(samples); };
    return std::shared_ptr<CloudStream>(new CloudStream(wanted(format), std::move(hear), std::move(judge)));
}

CloudStream::CloudStream(AudioFormat format, Hear hear, Judge judge)
    : format_(format),
      hear_(std::move(hear)),
      judge_(std::move(judge)),
      emit_([this](CloudSegmenter::Piece piece) { send(std::move(piece)); }),
      queue_(std::make_unique<runtime::SerialQueue>("app.ondrel.desktop.cloud")) {}

CloudStream::~CloudStream() {
    // Answers still in flight are discarded (their tasks hold the stream weakly); the consumer sees the end.
    results_.finish();
}

void CloudStream::append(PCMBufferPtr buffer) {
    if (!buffer || buffer->frameLength() == 0) return;
    const int16_t* data = buffer->int16ChannelData(0);
    if (!data) return;
    std::vector<int16_t> samples(buffer->frameLength());
    const uint32_t stride = buffer->stride();
    // The stride steps over other channels, so only channel 0 is copied; the block on the queue
    // then works on its own samples, not on the buffer.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = data[i * stride];
    queue_->async([self = shared_from_this(), samples = std::move(samples)] {
        if (!self->ended_) self->segmenter_.feed(samples, self->emit_);
    });
}

int CloudStream::backlog() const {
    return queue_->sync([this] { return static_cast<int>(calls_.size()); });
}

std::size_t CloudStream::heldAnswers() const {
    return queue_->sync([this] { return done_.size(); });
}

void CloudStream::closeOpenPiece() {
    if (segmenter_.current.empty()) return;
    // With fewer than five quiet frames at the end this asks for more than there is, and `close`
    // clamps it.
    segmenter_.close(segmenter_.current.size() - static_cast<std::size_t>(segmenter_.quiet) * CloudSegmenter::kFrame +
                         CloudSegmenter::kQuietKept,
                     emit_);
}

// Cuts the open piece now but leaves `ended_` unset, so later audio is still taken. The argument
// is not used.
runtime::Task<void> CloudStream::finalize(double) {
    queue_->sync([this] { closeOpenPiece(); });
    co_return;
}

void CloudStream::send(CloudSegmenter::Piece piece) {
    const double seconds = static_cast<double>(piece.samples.size()) / kRate;
    // A refused piece returns before it takes a number: a number without a call would leave a gap
    // that `deliver` never gets past. No verdict means the piece is sent.
    if (auto verdict = judge_(piece.samples); verdict && verdict->speech < kSpeechNeeded) {
        debugLog(platform::text::interpolate("hear: not speech, not sent (speech %.2f, music %.2f, %.1f s)",
                                             {verdict->speech, verdict->music, seconds}));
        return;
    }
    const int id = ++issued_;
    auto wav = CloudHearing::wav(piece.samples);
    const double end = piece.start + seconds;
    // This runs on `queue_`, and the answer comes back through the same queue, so the handle is
    // stored before `answered` looks for it.
    calls_[id] = runtime::spawn(hearPiece(weak_from_this(), hear_, id, std::move(wav), piece.start, end));
}

runtime::Task<void> CloudStream::hearPiece(std::weak_ptr<CloudStream> weak, Hear hear, int id, std::vector<uint8_t> wav,
                                           double start, double end) {
    std::optional<CloudHeard> heard;
    try {
        if (hear) heard = co_await hear(std::move(wav), end - start);
    } catch (...) {
        heard.reset();  // a hearing that fails is a piece with nothing heard
    }
    if (auto self = weak.lock()) {
        auto* queue = self->queue_.get();
        queue->async([self = std::move(self), id, heard = std::move(heard), start, end]() mutable {
            self->answered(id, std::move(heard), start, end);
        });
    }
}

void CloudStream::answered(int id, std::optional<CloudHeard> heard, double start, double end) {
    // An answer after finish() gave up on its piece, or after cancel(): its place was passed, nothing waits.
    if (calls_.erase(id) == 0) return;
    std::optional<Recognition::Piece> piece;
    if (heard) {
        piece.emplace();
        piece->text = std::move(heard->original);
        piece->isFinal = true;
        piece->start = start;
        piece->end = end;
        piece->language = std::move(heard->lang);
        piece->translation = std::move(heard->translation);
    }
    // An entry is made even when nothing was heard, so the pieces after it are not held up.
    done_[id] = std::move(piece);
    deliver();
}

void CloudStream::deliver() {
    // If piece 5 is answered before piece 4, it stays in `done_`; the answer to 4 then releases
    // both.
    for (auto it = done_.find(next_); it != done_.end(); it = done_.find(next_)) {
        if (it->second) results_.yield(std::move(*it->second));
        done_.erase(it);
        ++next_;
    }
    if (ended_ && issued_ < next_ && calls_.empty()) results_.finish();
}

runtime::Task<void> CloudStream::finish() {
    auto self = shared_from_this();  // the owner may drop the stream while this runs
    queue_->sync([this] {
        closeOpenPiece();
        ended_ = true;
        deliver();
    });
    for (int round = 0; round < finishRounds; ++round) {
        if (queue_->sync([this] { return calls_.empty(); })) {
            results_.finish();
            co_return;
        }
        co_await runtime::sleepFor(finishStep);  // a cancelled task does not sleep: its rounds pass at once
    }
    // Last resort: what is still unanswered counts as not heard, so the pieces after it are delivered.
    std::vector<runtime::TaskHandle> abandoned;
    // Marking and clearing happen in one block, so no answer can slip in between; one that comes
    // later finds no call and is dropped.
    queue_->sync([&] {
        for (auto& [id, handle] : calls_) {
            done_[id] = std::nullopt;
            abandoned.push_back(std::move(handle));
        }
        calls_.clear();
        deliver();
    });
    for (auto& handle : abandoned) handle.cancel();
    results_.finish();
    if (abandoned.empty()) co_return;
    const int count = static_cast<int>(abandoned.size());
    debugLog(platform::text::interpolate("hear: %lld pieces unanswered after %lld s, given up", {count, finishRounds / 10}));
    if (onUnanswered) onUnanswered(count);
}

runtime::Task<void> CloudStream::cancel() {
    auto taken = queue_->sync([this] {
        ended_ = true;
        auto calls = std::move(calls_);
        // A moved-from container may still hold entries; clearing it makes `answered` drop late
        // answers.
        calls_.clear();
        return calls;
    });
    for (auto& [id, handle] : taken) handle.cancel();
    results_.finish();
    co_return;
}

}  // namespace ondrel
