#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/audio/audio_router.h"
#include "app/listening/completion.h"
#include "app/listening/recognition.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/task.h"

namespace ondrel {

// Takes audio at once while its real recogniser is still being opened, keeps it, and hands it over (and
// everything after it) once the recogniser exists; the real recogniser's pieces are passed on.
class DeferredStream final : public RecognitionStream, public std::enable_shared_from_this<DeferredStream> {
public:
    // Opens the real recogniser; none when it cannot.
    using Open = std::function<platform::runtime::Task<std::shared_ptr<RecognitionStream>>()>;

    // Opens an on-device recogniser for the locale unless `open` says otherwise. Main loop.
    static std::shared_ptr<DeferredStream> create(std::string_view locale, bool drafts, AudioFormat format,
                                                  Open open = {});

    AudioFormat format() const override { return format_; }
    platform::runtime::Channel<Recognition::Piece> results() const override { return results_; }
    // Dropped once closed; any thread.
    void append(PCMBufferPtr buffer) override;
    platform::runtime::Task<void> finalize(double through) override;
    platform::runtime::Task<void> finish() override;
    // Drops the kept audio.
    platform::runtime::Task<void> cancel() override;

private:
    explicit DeferredStream(AudioFormat format) : format_(format) {}
    static platform::runtime::Task<void> opening(std::weak_ptr<DeferredStream> weak, Open open, Completion opened,
                                                 Completion forwarded);
    std::shared_ptr<RecognitionStream> opened();

    const AudioFormat format_;
    platform::runtime::Channel<Recognition::Piece> results_;
    std::mutex mutex_;
    std::vector<PCMBufferPtr> pending_;
    std::shared_ptr<RecognitionStream> real_;
    bool closed_ = false;
    bool forwarding_ = false;
    Completion opened_;
    Completion forwarded_;
};

// Feeds the same audio to a live recogniser and to a record pass; only the live results show.
class TeeStream final : public RecognitionStream {
public:
    TeeStream(std::shared_ptr<RecognitionStream> live, std::shared_ptr<RecordHearing> record)
        : live_(std::move(live)), record_(std::move(record)) {}

    AudioFormat format() const override { return live_->format(); }
    platform::runtime::Channel<Recognition::Piece> results() const override { return live_->results(); }
    void append(PCMBufferPtr buffer) override {
        live_->append(buffer);
        record_->append(std::move(buffer));
    }
    // The record pass is not finalised.
    platform::runtime::Task<void> finalize(double through) override { return live_->finalize(through); }
    // Both halves side by side.
    platform::runtime::Task<void> finish() override;
    platform::runtime::Task<void> cancel() override;

private:
    const std::shared_ptr<RecognitionStream> live_;
    const std::shared_ptr<RecordHearing> record_;
};

}  // namespace ondrel
