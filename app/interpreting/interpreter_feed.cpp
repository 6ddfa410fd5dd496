/*
 * Turns captured audio buffers into kChunk-sized pieces at kRate and hands them to `deliver` on
 * the main run loop, leaving out long quiet. Buffers gather in a held batch until, with the
 * samples still ahead of it, a chunk could be filled; the batch then goes to the queue, where it
 * is resampled, cut, recorded and measured. The held batch belongs to heldMutex_, while two atomic
 * counts bring the queue's progress back to push(). Changing the recorder or reading the counters
 * runs on the queue too, after a flush.
 */
#include "app/interpreting/interpreter_feed.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/audio/feed_level.h"
#include "app/audio/meeting_recorder.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"

namespace ondrel {

namespace rt = platform::runtime;

InterpreterFeed::InterpreterFeed() : loop_(rt::RunLoop::main().core()) {}

// Queued blocks hold a bare `this`, so they must finish before the members go.
InterpreterFeed::~InterpreterFeed() { drain(); }

PCMBufferPtr InterpreterFeed::copy(const PCMBufferPtr& buffer) {
    if (!buffer || !buffer->floatChannelData(0)) return nullptr;
    // Room for at least one frame, even for an empty buffer; the true length is set below.
    auto out = platform::audio::PCMBuffer::make(buffer->format(), std::max<uint32_t>(buffer->frameLength(), 1));
    if (!out || !out->floatChannelData(0)) return nullptr;
    out->setFrameLength(buffer->frameLength());
    // Per plane: 480 frames with stride 2 and 4-byte samples take 3840 bytes.
    auto bytes = static_cast<std::size_t>(buffer->frameLength()) * buffer->stride() * buffer->format().bytesPerSample();
    for (uint32_t p = 0; p < buffer->planeCount(); ++p) std::memcpy(out->plane(p), buffer->plane(p), bytes);
    return out;
}

void InterpreterFeed::take(const PCMBufferPtr& buffer) {
    auto copied = copy(buffer);
    if (copied) push(std::move(copied));
}

namespace {
// Rounding in the resampler; posting a little early only costs a wake-up.
constexpr std::size_t kEarly = 16;

// A buffer's length at the feed's rate, rounded up: the resampler never gives more, over time, than this.
std::size_t samplesAtFeedRate(const PCMBufferPtr& buffer) {
    const double rate = buffer->format().sampleRate();
    // Without a usable rate the buffer counts as a full chunk, so push() posts it at once.
    if (rate <= 0) return InterpreterFeed::kChunk;
    // At three times kRate, 100 frames count as 34.
    return static_cast<std::size_t>(std::ceil(buffer->frameLength() * InterpreterFeed::kRate / rate));
}
}  // namespace

void InterpreterFeed::push(PCMBufferPtr buffer) {
    if (!buffer) return;
    const std::size_t samples = samplesAtFeedRate(buffer);
    std::lock_guard lock(heldMutex_);
    held_.push_back(std::move(buffer));
    heldSamples_ += samples;
    // The resampler may give at once what it held back before: that counts as ahead too.
    const std::size_t ahead = pendingSize_.load(std::memory_order_acquire) + queued_.load(std::memory_order_acquire);
    if (ahead + heldSamples_ + kEarly >= kChunk) postHeld();
}

// Under heldMutex_, so that batches reach the queue in the order their buffers came.
void InterpreterFeed::postHeld() {
    if (held_.empty()) return;
    const std::size_t samples = std::exchange(heldSamples_, 0);
    // Added before the block is posted, so its subtraction cannot come first.
    queued_.fetch_add(samples, std::memory_order_acq_rel);
    queue_.async([this, buffers = std::exchange(held_, {}), samples] {
        for (const auto& b : buffers) {
            convertedIn_ += samplesAtFeedRate(b);
            process(b);
        }
        // The sizes are unsigned: with more out than estimated in, a plain difference would wrap.
        const std::size_t resampling = convertedIn_ > convertedOut_ ? convertedIn_ - convertedOut_ : 0;
        pendingSize_.store(pending_.size() + resampling, std::memory_order_release);
        queued_.fetch_sub(samples, std::memory_order_acq_rel);
    });
}

void InterpreterFeed::flush() {
    std::lock_guard lock(heldMutex_);
    postHeld();
}

void InterpreterFeed::process(const PCMBufferPtr& buffer) {
    auto converted = resampler_.convert(buffer);
    convertedOut_ += converted.size();
    pending_.insert(pending_.end(), converted.begin(), converted.end());
    std::size_t used = 0;
    while (pending_.size() - used >= kChunk) {
        std::vector<float> chunk(pending_.begin() + used, pending_.begin() + used + kChunk);
        used += kChunk;
        // Recorded ahead of the gate, so quiet chunks reach the recording too.
        if (recorder_) {
            auto wrapped = platform::audio::PCMBuffer::fromFloats(kRate, chunk);
            if (wrapped) recorder_->write(wrapped);
        }
        float level = feedRms(chunk);
        bool loud = level >= gate;
        ++heard_;
        if (loud) {
            ++loud_;
            quietFor_ = 0;
        } else {
            quietFor_ += static_cast<double>(chunk.size()) / kRate;
        }
        peak_ = std::max(peak_, level);
        // The quiet run includes this chunk: with 0.1 s chunks and a 0.25 s tail, two quiet ones
        // pass and the third does not.
        if (quietFor_ <= quietTail) {
            std::weak_ptr<bool> alive = alive_;
            rt::detail::postToCore(loop_, [this, alive, chunk = std::move(chunk), loud]() mutable {
                if (alive.lock() && deliver) deliver(std::move(chunk), loud);
            });
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + used);
}

void InterpreterFeed::setRecording(std::optional<std::filesystem::path> url) {
    auto clock = rt::RunLoop::main().sharedClock();
    // Audio still held goes to the old recorder before the switch.
    flush();
    queue_.sync([&] {
        recorder_.reset();
        if (url) recorder_ = std::make_unique<MeetingRecorder>(*url, clock);
    });
}

std::string InterpreterFeed::stats() {
    flush();
    return queue_.sync([&] { return platform::text::cFormat("%d heard, %d loud, peak %.3f", heard_, loud_, peak_); });
}

// Waits for the queue's work, not for deliveries already posted to the main loop.
void InterpreterFeed::drain() {
    flush();
    queue_.sync([] {});
}

}  // namespace ondrel
