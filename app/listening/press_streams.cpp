/*
 * Fans each call on a press's stream out to `live` first and then, if it is set, to `exact`, so
 * both see the same calls in the same order.
 */
#include "app/listening/press_streams.h"

namespace ondrel {

namespace runtime = platform::runtime;

PressStreams::PressStreams(std::shared_ptr<RecognitionStream> liveStream, std::shared_ptr<RecognitionStream> exactStream)
    : live(std::move(liveStream)), exact(std::move(exactStream)) {}

void PressStreams::append(PCMBufferPtr buffer) {
    live->append(buffer);
    if (exact) exact->append(std::move(buffer));
}

runtime::Task<void> PressStreams::finalize(double through) {
    co_await live->finalize(through);
    if (exact) co_await exact->finalize(through);
}

runtime::Task<void> PressStreams::finish() {
    if (!exact) {
        co_await live->finish();
        co_return;
    }
    auto [promise, exactDone] = runtime::makePromise<void>();
    // Stream and promise go in as parameters, which the coroutine's frame keeps; captures would
    // die with the temporary lambda at its first suspension.
    runtime::spawn([](std::shared_ptr<RecognitionStream> stream, runtime::Promise<void> done) -> runtime::Task<void> {
        co_await stream->finish();
        done.resolve();
    }(exact, std::move(promise)));
    co_await live->finish();
    co_await exactDone;
}

runtime::Task<void> PressStreams::cancel() {
    co_await live->cancel();
    if (exact) co_await exact->cancel();
}

}  // namespace ondrel
