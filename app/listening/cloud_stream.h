#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/audio/audio_router.h"
#include "app/audio/sound_kind.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/cloud_segmenter.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task.h"

namespace ondrel {

// The recogniser the system runs: cuts 16 kHz mono 16-bit audio into speech pieces, drops pieces the
// sound classifier does not judge to be speech, has each remaining piece heard (as WAV) by the hearing
// function and delivers the answers as final pieces strictly in the order the pieces were cut. A failed
// hearing is a nil answer: that piece yields nothing and later ones go through.
// Always held by shared_ptr (create); the per-piece hearing tasks hold it weakly.
class CloudStream final : public RecognitionStream, public std::enable_shared_from_this<CloudStream> {
public:
    // Runs on the main loop; answers nil when nothing usable was heard. WAV bytes and seconds.
    using Hear = std::function<platform::runtime::Task<std::optional<CloudHeard>>(std::vector<uint8_t>, double)>;
    // The speech/music verdict of a piece's samples (SoundKind::judge unless a test chooses).
    using Judge = std::function<std::optional<SoundKind::Verdict>(std::span<const int16_t>)>;

    // The given format when it is 16 kHz, one channel, 16-bit integer; otherwise the stream's own.
    static std::shared_ptr<CloudStream> create(std::optional<AudioFormat> format, Hear hear, Judge judge = {});
    ~CloudStream() override;
    CloudStream(const CloudStream&) = delete;
    CloudStream& operator=(const CloudStream&) = delete;

    AudioFormat format() const override { return format_; }
    platform::runtime::Channel<Recognition::Piece> results() const override { return results_; }
    // Buffers without 16-bit samples or without frames are ignored. Any thread.
    void append(PCMBufferPtr buffer) override;
    // Pieces sent and not yet answered (the importer pauses its feeding above 2).
    int backlog() const;
    // Answers kept until the pieces before them are delivered (tests).
    std::size_t heldAnswers() const;
    // Sends the piece being collected (trailing quiet trimmed to 150 ms). `through` is not needed: the
    // whole open piece is settled. Never throws.
    platform::runtime::Task<void> finalize(double through) override;
    // Sends the open piece, stops taking audio and waits until every sent piece is answered, then ends
    // `results`. A hearing request may legitimately take long (queued, rate-limit pauses, retries), so the
    // wait is bounded only as a last resort (finishBound): pieces still unanswered then are given up as
    // not heard, the pieces after them delivered, and their count reported through onUnanswered.
    platform::runtime::Task<void> finish() override;
    // Stops at once: requests in flight are cancelled, `results` ends, late answers are dropped.
    platform::runtime::Task<void> cancel() override;

    // Called on the main loop by finish() with the number of pieces it gave up on at its bound.
    std::function<void(int)> onUnanswered;

    static constexpr platform::runtime::Duration finishStep = std::chrono::milliseconds(100);
    static constexpr int finishRounds = 1200;  // 120 s: above the longest a piece's request can take

private:
    CloudStream(AudioFormat format, Hear hear, Judge judge);
    static platform::runtime::Task<void> hearPiece(std::weak_ptr<CloudStream> weak, Hear hear, int id,
                                                   std::vector<uint8_t> wav, double start, double end);
    // On the queue.
    void send(CloudSegmenter::Piece piece);
    void answered(int id, std::optional<CloudHeard> heard, double start, double end);
    void deliver();
    void closeOpenPiece();

    const AudioFormat format_;
    const Hear hear_;
    const Judge judge_;
    platform::runtime::Channel<Recognition::Piece> results_;
    CloudSegmenter segmenter_;
    CloudSegmenter::Emit emit_;
    int issued_ = 0;
    int next_ = 1;
    std::map<int, std::optional<Recognition::Piece>> done_;
    std::map<int, platform::runtime::TaskHandle> calls_;
    bool ended_ = false;
    // Last, so that it goes first: queued work finishes while the fields above still exist.
    std::unique_ptr<platform::runtime::SerialQueue> queue_;
};

}  // namespace ondrel
