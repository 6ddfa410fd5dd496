#pragma once

#include <memory>

#include "app/audio/audio_router.h"

namespace ondrel {

// The recognition stream of one push-to-talk press: a `live` stream whose pieces are the results, and an
// optional `exact` stream hearing the same audio whose pieces are not. One stream to its owner.
class PressStreams final : public RecognitionStream {
public:
    PressStreams(std::shared_ptr<RecognitionStream> live, std::shared_ptr<RecognitionStream> exact = nullptr);

    AudioFormat format() const override { return live->format(); }
    platform::runtime::Channel<Recognition::Piece> results() const override { return live->results(); }
    void append(PCMBufferPtr buffer) override;
    // A failing live finalize is passed on and leaves `exact` unfinalized.
    platform::runtime::Task<void> finalize(double through) override;
    // Both finishes run side by side, so the slower does not hold the faster back.
    platform::runtime::Task<void> finish() override;
    // One after the other.
    platform::runtime::Task<void> cancel() override;

    const std::shared_ptr<RecognitionStream> live;
    const std::shared_ptr<RecognitionStream> exact;
};

}  // namespace ondrel
