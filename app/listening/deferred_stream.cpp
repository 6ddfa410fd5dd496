#include "app/listening/deferred_stream.h"

#include "app/listening/legacy_stream.h"

namespace ondrel {

namespace runtime = platform::runtime;

std::shared_ptr<DeferredStream> DeferredStream::create(std::string_view locale, bool drafts, AudioFormat format,
                                                       Open open) {
    if (!open)
        open = [locale = std::string(locale), drafts]() -> runtime::Task<std::shared_ptr<RecognitionStream>> {
            co_return LegacyStream::create(locale, drafts, LegacyStream::Role::other);
        };
    auto stream = std::shared_ptr<DeferredStream>(new DeferredStream(format));
    runtime::spawn(opening(stream, std::move(open), stream->opened_, stream->forwarded_));
    return stream;
}

runtime::Task<void> DeferredStream::opening(std::weak_ptr<DeferredStream> weak, Open open, Completion opened,
                                            Completion forwarded) {
    std::shared_ptr<RecognitionStream> real;
    try {
        real = co_await open();
    } catch (...) {
        real = nullptr;
    }
    // Locked only after the opening, so a pending open does not keep an abandoned stream alive.
    auto self = weak.lock();
    if (!self) {
        opened.complete();
        forwarded.complete();
        if (real) co_await real->cancel();
        co_return;
    }
    runtime::Channel<Recognition::Piece> results = self->results_;
    {
        std::lock_guard lock(self->mutex_);
        self->real_ = real;
        if (real) {
            // Handed over under the lock that append() takes, so a new buffer cannot overtake the
            // kept ones.
            for (auto& buffer : self->pending_) real->append(std::move(buffer));
            self->forwarding_ = true;
        }
        self->pending_.clear();
    }
    // Pumping can last as long as the recogniser; the copied channel suffices, and the stream can
    // be released meanwhile.
    self.reset();
    opened.complete();
    if (!real) {
        results.finish();
        forwarded.complete();
        co_return;
    }
    std::exception_ptr error;
    try {
        auto pieces = real->results();
        while (auto piece = co_await pieces.next()) results.yield(std::move(*piece));
    } catch (...) {
        error = std::current_exception();
    }
    results.finish(error);
    forwarded.complete();
}

std::shared_ptr<RecognitionStream> DeferredStream::opened() {
    std::lock_guard lock(mutex_);
    return real_;
}

void DeferredStream::append(PCMBufferPtr buffer) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (real_)
        real_->append(std::move(buffer));
    else
        pending_.push_back(std::move(buffer));
}

runtime::Task<void> DeferredStream::finalize(double through) {
    co_await opened_.wait();
    if (auto real = opened()) co_await real->finalize(through);
}

runtime::Task<void> DeferredStream::finish() {
    auto keep = shared_from_this();
    co_await opened_.wait();
    auto real = opened();
    if (!real) co_return;
    bool forwarding;
    {
        std::lock_guard lock(mutex_);
        // Set after the opening, so audio arriving while finish() waits for the recogniser is
        // still kept.
        closed_ = true;
        forwarding = forwarding_;
    }
    co_await real->finish();
    // The recogniser may finish before its last pieces are passed on; this wait puts them in
    // `results` first.
    if (forwarding) co_await forwarded_.wait();
}

runtime::Task<void> DeferredStream::cancel() {
    auto keep = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Done before waiting, so opening() finds nothing to hand over.
        pending_.clear();
    }
    co_await opened_.wait();
    if (auto real = opened()) co_await real->cancel();
}

runtime::Task<void> TeeStream::finish() {
    std::vector<runtime::Task<void>> halves;
    halves.push_back(live_->finish());
    halves.push_back(record_->finish());
    co_await allOf(std::move(halves));
}

runtime::Task<void> TeeStream::cancel() {
    std::vector<runtime::Task<void>> halves;
    halves.push_back(live_->cancel());
    halves.push_back(record_->cancel());
    co_await allOf(std::move(halves));
}

}  // namespace ondrel
