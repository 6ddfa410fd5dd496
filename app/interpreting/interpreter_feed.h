#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/pcm_converter.h"
#include "app/audio/pcm_resampler.h"
#include "platform/runtime/serial_queue.h"

namespace ondrel {

class MeetingRecorder;

namespace platform::runtime::detail {
struct LoopCore;
}

// Captured audio of one direction turned into what the legs take: 16 kHz mono float chunks of exactly
// 1600 samples, gated by loudness with a quiet tail, optionally recorded, handed to the main thread in
// order. All work runs on the feed's own queue; `deliver` runs on the main loop of the feed's creation.
class InterpreterFeed {
public:
    static constexpr std::size_t kChunk = 1600;
    static constexpr double kRate = 16000;

    InterpreterFeed();
    ~InterpreterFeed();
    InterpreterFeed(const InterpreterFeed&) = delete;
    InterpreterFeed& operator=(const InterpreterFeed&) = delete;

    // Set before audio flows. Called on the main thread for every chunk that passes the gate.
    std::function<void(std::vector<float> samples, bool loud)> deliver;
    float gate = 0.004f;     // RMS at or above which a chunk is loud
    double quietTail = 2.0;  // seconds of quiet after loud audio that still pass

    // A deep copy of a float buffer; none when it has no float data or cannot be allocated.
    static PCMBufferPtr copy(const PCMBufferPtr& buffer);
    // Capture threads: copies the buffer and hands it to the queue.
    void take(const PCMBufferPtr& buffer);
    // Conversion, chunking, recording, gate and delivery, on the queue. Buffers that cannot complete a
    // chunk yet wait and go to the queue with the one that can (or with the next synchronous call).
    void push(PCMBufferPtr buffer);
    // Records every chunk to `url` from now on, or stops recording (synchronous).
    void setRecording(std::optional<std::filesystem::path> url);
    // "<heard> heard, <loud> loud, peak <peak>" (synchronous).
    std::string stats();
    // Waits until the work queued so far is done (tests, shutdown).
    void drain();
    // Runs `fn` on the feed's queue after the work queued so far, not after buffers still waiting (tests
    // hold the worker up with it).
    void runOnQueue(std::function<void()> fn) { queue_.async(std::move(fn)); }

private:
    void process(const PCMBufferPtr& buffer);
    // Hands the waiting buffers to the queue.
    void flush();
    void postHeld();

    // A 10 ms buffer woke the queue's thread for each tenth of a chunk: the waiting ones go together.
    std::mutex heldMutex_;
    std::vector<PCMBufferPtr> held_;
    std::size_t heldSamples_ = 0;  // at kRate, rounded up
    // What the queue would have once the buffers posted so far are done, as kRate samples.
    std::atomic<std::size_t> queued_{0};       // samples posted and not yet converted
    std::atomic<std::size_t> pendingSize_{0};  // pending_ and what the resampler holds, after the last batch
    std::size_t convertedIn_ = 0, convertedOut_ = 0;  // on the queue, at kRate

    std::weak_ptr<platform::runtime::detail::LoopCore> loop_;
    PCMResampler resampler_{kRate};
    std::vector<float> pending_;
    double quietFor_ = std::numeric_limits<double>::infinity();
    std::unique_ptr<MeetingRecorder> recorder_;
    int heard_ = 0;
    int loud_ = 0;
    float peak_ = 0;
    // Deliveries still posted when the feed goes find it expired (both on the main thread).
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Last, so that it stops (and finishes its work) before the state above goes.
    platform::runtime::SerialQueue queue_{"app.ondrel.desktop.feed"};
};

}  // namespace ondrel
