#include "app/interpreting/interpreter_feed.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/audio/feed_level.h"
#include "app/audio/meeting_recorder.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"

namespace ondrel {

namespace rt = platform::runtime;

InterpreterFeed::InterpreterFeed() : loop_(rt::RunLoop::main().core()) {}

InterpreterFeed::~InterpreterFeed() { drain(); }

PCMBufferPtr InterpreterFeed::copy(const PCMBufferPtr& buffer) {
    if (!buffer || !buffer->floatChannelData(0)) return nullptr;
    auto out = platform::audio::PCMBuffer::make(buffer->format(), std::max<uint32_t>(buffer->frameLength(), 1));
    if (!out || !out->floatChannelData(0)) return nullptr;
    out->setFrameLength(buffer->frameLength());
    auto bytes = static_cast<std::size_t>(buffer->frameLength()) * buffer->stride() * buffer->format().bytesPerSample();
    for (uint32_t p = 0; p < buffer->planeCount(); ++p) std::memcpy(out->plane(p), buffer->plane(p), bytes);
    return out;
}

void InterpreterFeed::take(const PCMBufferPtr& buffer) {
    auto copied = copy(buffer);
    if (copied) push(std::move(copied));
}

void InterpreterFeed::push(PCMBufferPtr buffer) {
    queue_.async([this, buffer = std::move(buffer)] { process(buffer); });
}

void InterpreterFeed::process(const PCMBufferPtr& buffer) {
    auto converted = resampler_.convert(buffer);
    pending_.insert(pending_.end(), converted.begin(), converted.end());
    std::size_t used = 0;
    while (pending_.size() - used >= kChunk) {
        std::vector<float> chunk(pending_.begin() + used, pending_.begin() + used + kChunk);
        used += kChunk;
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
    queue_.sync([&] {
        recorder_.reset();
        if (url) recorder_ = std::make_unique<MeetingRecorder>(*url, clock);
    });
}

std::string InterpreterFeed::stats() {
    return queue_.sync([&] { return platform::text::cFormat("%d heard, %d loud, peak %.3f", heard_, loud_, peak_); });
}

void InterpreterFeed::drain() {
    queue_.sync([] {});
}

}  // namespace ondrel
