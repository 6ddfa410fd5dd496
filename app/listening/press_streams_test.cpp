/*
 * Checks how a pair of streams orders and combines its calls. Two fake streams write into one
 * journal, so the order of its lines shows whether work on them ran one after the other or
 * overlapped. Waiting happens on the fixture's clock, which moves when a test advances it, so the
 * durations are exact. Errors are read from the spawned task's handle.
 */
#include "app/listening/press_streams.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using PressStreamsTest = ondrel::testing::MainLoopTest;

// A stream that writes what is done to it into a shared journal; finish takes `finishTime` on the clock.
class Journaled final : public RecognitionStream {
public:
    // The journal is held by reference and shared by both fakes, so it must be declared before
    // them and outlive them.
    Journaled(std::string name, std::vector<std::string>& journal, runtime::Duration finishTime, bool failFinalize = false)
        : name_(std::move(name)), journal_(journal), finishTime_(finishTime), failFinalize_(failFinalize) {}

    AudioFormat format() const override { return AudioFormat::int16Mono(16000); }
    runtime::Channel<Recognition::Piece> results() const override { return results_; }
    // Records the frames in use, not the capacity the buffer was made with.
    void append(PCMBufferPtr buffer) override { journal_.push_back(name_ + " append " + std::to_string(buffer->frameLength())); }
    runtime::Task<void> finalize(double through) override {
        // Journaled before the possible throw, so a failing call still leaves its line. The cast
        // keeps the text short: 3.0 is written as "3".
        journal_.push_back(name_ + " finalize " + std::to_string(static_cast<int>(through)));
        if (failFinalize_) throw std::runtime_error(name_ + " failed");
        // Makes this a coroutine, so the throw above ends up in the task instead of leaving the
        // call itself.
        co_return;
    }
    runtime::Task<void> finish() override {
        journal_.push_back(name_ + " finish");
        co_await runtime::sleepFor(finishTime_);
        journal_.push_back(name_ + " finished");
        // Closing the channel only after the sleep ties the end of the results to this stream's
        // finish time.
        results_.finish();
    }
    runtime::Task<void> cancel() override {
        journal_.push_back(name_ + " cancel");
        // A fixed second whatever `finishTime` is, so cancel takes time even in tests that pass
        // 0s.
        co_await runtime::sleepFor(1s);
        journal_.push_back(name_ + " cancelled");
        results_.finish();
    }
    runtime::Channel<Recognition::Piece> results_;

private:
    std::string name_;
    std::vector<std::string>& journal_;
    runtime::Duration finishTime_;
    bool failFinalize_;
};

TEST_F(PressStreamsTest, BothFinishesRunTogetherAndResultsEndWithLive) {
    std::vector<std::string> journal;
    auto live = std::make_shared<Journaled>("live", journal, 2s);
    auto exact = std::make_shared<Journaled>("exact", journal, 5s);
    PressStreams pair(live, exact);
    live->results_.yield(Recognition::Piece{"hello", true, 0, 1, {}, {}, {}});
    exact->results_.yield(Recognition::Piece{"not part of the results", true, 0, 1, {}, {}, {}});
    std::vector<std::string> texts;
    bool ended = false;
    // The vector and flag are passed as pointers because the lambda is a temporary; its captures
    // would not outlast this statement.
    auto reading = runtime::spawn([](runtime::Channel<Recognition::Piece> results, std::vector<std::string>* out,
                                     bool* done) -> runtime::Task<void> {
        while (auto p = co_await results.next()) out->push_back(p->text);
        *done = true;
    }(pair.results(), &texts, &ended));
    auto finishing = runtime::spawn(pair.finish());
    runUntilIdle();
    // The clock has not moved, so both starts without a "finished" line prove that `exact` did not
    // wait for `live`.
    EXPECT_EQ(journal, (std::vector<std::string>{"live finish", "exact finish"}));
    advance(2s);
    EXPECT_TRUE(ended) << "results end when live ends";
    EXPECT_EQ(texts, (std::vector<std::string>{"hello"}));
    EXPECT_FALSE(finishing.isDone()) << "exact is still finishing";
    advance(3s);
    EXPECT_TRUE(finishing.isDone()) << "5 s in all, not 7: the finishes ran side by side";
}

TEST_F(PressStreamsTest, AppendFeedsBothAndCancelIsSequential) {
    std::vector<std::string> journal;
    auto live = std::make_shared<Journaled>("live", journal, 0s);
    auto exact = std::make_shared<Journaled>("exact", journal, 0s);
    PressStreams pair(live, exact);
    // Only the capacity is 1600; the frame length is left unset, hence "append 0" in the journal.
    pair.append(PCMBuffer::make(AudioFormat::int16Mono(16000), 1600));
    auto cancelling = runtime::spawn(pair.cancel());
    runUntilIdle();
    // Each cancel sleeps one second. After the first, only `live` is done and `exact` has just
    // begun; side by side, both would be done here.
    advance(1s);
    EXPECT_FALSE(cancelling.isDone());
    advance(1s);
    EXPECT_TRUE(cancelling.isDone());
    EXPECT_EQ(journal, (std::vector<std::string>{"live append 0", "exact append 0", "live cancel", "live cancelled",
                                                 "exact cancel", "exact cancelled"}));
}

TEST_F(PressStreamsTest, AFailingLiveFinalizeLeavesExactUnfinalized) {
    std::vector<std::string> journal;
    auto live = std::make_shared<Journaled>("live", journal, 0s, true);
    auto exact = std::make_shared<Journaled>("exact", journal, 0s);
    PressStreams pair(live, exact);
    auto finalizing = runtime::spawn(pair.finalize(3));
    runUntilIdle();
    ASSERT_TRUE(finalizing.isDone());
    ASSERT_TRUE(finalizing.error());
    EXPECT_THROW(std::rethrow_exception(finalizing.error()), std::runtime_error);
    EXPECT_EQ(journal, (std::vector<std::string>{"live finalize 3"}));

    std::vector<std::string> second;
    // The failing side is swapped, with a journal of its own: now `live` succeeds, so `exact` is
    // reached before the error comes out.
    PressStreams fine(std::make_shared<Journaled>("live", second, 0s), std::make_shared<Journaled>("exact", second, 0s, true));
    auto both = runtime::spawn(fine.finalize(4));
    runUntilIdle();
    EXPECT_TRUE(both.error()) << "the exact stream's error is passed on";
    EXPECT_EQ(second, (std::vector<std::string>{"live finalize 4", "exact finalize 4"}));
}

TEST_F(PressStreamsTest, WithoutAnExactStreamEveryCallIsLives) {
    std::vector<std::string> journal;
    auto live = std::make_shared<Journaled>("live", journal, 2s);
    PressStreams pair(live);
    EXPECT_EQ(pair.format(), live->format());
    pair.append(PCMBuffer::make(AudioFormat::int16Mono(16000), 160));
    // The fake's finalize never waits, so its line is in the journal before "live finish".
    auto finalizing = runtime::spawn(pair.finalize(1));
    auto finishing = runtime::spawn(pair.finish());
    runUntilIdle();
    advance(2s);
    EXPECT_TRUE(finalizing.isDone());
    EXPECT_TRUE(finishing.isDone());
    // The pair hands out the channel of `live`, which that stream's finish has closed.
    EXPECT_TRUE(pair.results().isFinished());
    EXPECT_EQ(journal, (std::vector<std::string>{"live append 0", "live finalize 1", "live finish", "live finished"}));
}

}  // namespace
}  // namespace ondrel
