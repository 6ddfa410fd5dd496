/*
 * Checks the deferred stream, the tee and the analyser wrappers against fakes that record what
 * they are asked. Completions such as `open` and `release` hold a fake at a chosen point, so a
 * test can look at the state before an opening or an ending and then let it continue.
 * runUntilIdle() carries spawned tasks as far as they can go, after which isDone() tells whether a
 * call is still waiting. Buffers are told apart by their frame counts.
 */
#include "app/listening/deferred_stream.h"

#include <gtest/gtest.h>

#include "app/listening/listening_fixtures_test.h"
#include "app/listening/speech_analyzer.h"
#include "app/settings/captured_log.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace runtime = platform::runtime;
using listening_test::Reader;
using Piece = Recognition::Piece;

// The frame count serves as the buffer's identity: buffer(1) and buffer(2) show up as {1, 2} in a
// fake's list.
PCMBufferPtr buffer(int frames) { return PCMBuffer::fromFloats(16000, std::vector<float>(static_cast<std::size_t>(frames), 0.1f)); }

// A recogniser that records what it is asked; its finish ends when the test says.
struct FakeStream final : RecognitionStream {
    runtime::Channel<Piece> out;
    std::vector<uint32_t> appended;  // frame counts, in order
    std::vector<double> finalized;
    bool finishing = false, cancelled = false;
    Completion release;

    AudioFormat format() const override { return AudioFormat::float32Mono(16000); }
    runtime::Channel<Piece> results() const override { return out; }
    void append(PCMBufferPtr b) override { appended.push_back(b->frameLength()); }
    runtime::Task<void> finalize(double through) override {
        finalized.push_back(through);
        co_return;
    }
    runtime::Task<void> finish() override {
        finishing = true;
        // Held until the test completes `release`; then the channel ends, which is what lets a
        // deferred stream's forwarding finish.
        co_await release.wait();
        out.finish();
    }
    runtime::Task<void> cancel() override {
        cancelled = true;
        out.finish();
        co_return;
    }
};

// The record half of a tee. Its finish() waits for a release of its own, so a test can end the two
// halves at different times.
struct FakeRecord final : RecordHearing {
    runtime::Channel<Sentences> out;
    std::vector<uint32_t> appended;
    bool finishing = false, cancelled = false;
    Completion release;
    runtime::Channel<Sentences> sentences() const override { return out; }
    void append(PCMBufferPtr b) override { appended.push_back(b->frameLength()); }
    runtime::Task<void> finish() override {
        finishing = true;
        co_await release.wait();
    }
    runtime::Task<void> cancel() override {
        cancelled = true;
        co_return;
    }
};

class DeferredStreamTest : public ondrel::testing::MainLoopTest {
protected:
    // A deferred stream whose real recogniser opens when `open` completes.
    std::shared_ptr<DeferredStream> make(bool producesOne = true) {
        return DeferredStream::create("en-US", true, AudioFormat::float32Mono(16000),
                                      [this, producesOne]() -> runtime::Task<std::shared_ptr<RecognitionStream>> {
                                          co_await open.wait();
                                          // Stands for a recogniser that cannot be opened, which
                                          // the deferred stream treats like an opening that threw.
                                          if (!producesOne) co_return nullptr;
                                          co_return real;
                                      });
    }
    Completion open;
    std::shared_ptr<FakeStream> real = std::make_shared<FakeStream>();
};

TEST_F(DeferredStreamTest, AudioBeforeTheRecogniserOpensIsHandedOverInOrderThenGoesStraightThrough) {
    auto stream = make();
    Reader reader(stream->results());
    stream->append(buffer(1));
    stream->append(buffer(2));
    runUntilIdle();
    EXPECT_TRUE(real->appended.empty());
    open.complete();
    runUntilIdle();
    EXPECT_EQ(real->appended, (std::vector<uint32_t>{1, 2}));
    stream->append(buffer(3));
    // Checked without running the loop: once the recogniser is there, append() passes the buffer
    // on within the call.
    EXPECT_EQ(real->appended, (std::vector<uint32_t>{1, 2, 3}));
    real->out.yield({"heard", true, 0, 1, 0.9, std::nullopt, std::nullopt});
    auto finishing = runtime::spawn(stream->finish());
    // Lets finish() close the stream and reach the recogniser's own finish(), where it waits for
    // `release`. Buffer 4 must come after this run, since closing happens inside the spawned task.
    runUntilIdle();
    EXPECT_TRUE(real->finishing);
    EXPECT_FALSE(finishing.isDone());
    stream->append(buffer(4));  // closed: dropped
    real->release.complete();
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    EXPECT_EQ(real->appended.size(), 3u);
    EXPECT_EQ(reader.texts(), (std::vector<std::string>{"heard"}));
    EXPECT_TRUE(reader.ended);
}

TEST_F(DeferredStreamTest, WhenNothingOpensFinishReturnsAtOnceAndTheKeptAudioGoesNowhere) {
    auto stream = make(false);
    Reader reader(stream->results());
    stream->append(buffer(1));
    open.complete();
    // Starts after `open` completes but before opening() has run on, so finish() first waits for
    // the opening, then finds no recogniser and returns.
    auto finishing = runtime::spawn(stream->finish());
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    EXPECT_TRUE(reader.ended);
    EXPECT_TRUE(real->appended.empty());
}

TEST_F(DeferredStreamTest, CancelDropsTheKeptAudioAndLaterAudioAndCancelsTheRecogniser) {
    auto stream = make();
    Reader reader(stream->results());
    stream->append(buffer(1));
    // The run that follows brings cancel() as far as its wait for the opening. By then the stream
    // is closed and buffer 1 is gone, so buffer 2 is refused as well.
    auto cancelling = runtime::spawn(stream->cancel());
    runUntilIdle();
    EXPECT_FALSE(cancelling.isDone()) << "it waits for the opening";
    stream->append(buffer(2));
    open.complete();
    runUntilIdle();
    EXPECT_TRUE(cancelling.isDone());
    EXPECT_TRUE(real->cancelled);
    EXPECT_TRUE(real->appended.empty());
    // The fake's cancel() ends its channel, and the forwarding passes that end on to the reader.
    EXPECT_TRUE(reader.ended);
}

TEST_F(DeferredStreamTest, FinalizeWaitsForTheRecogniserAndPassesOn) {
    auto stream = make();
    auto finalizing = runtime::spawn(stream->finalize(2.5));
    runUntilIdle();
    EXPECT_FALSE(finalizing.isDone());
    open.complete();
    runUntilIdle();
    EXPECT_TRUE(finalizing.isDone());
    EXPECT_EQ(real->finalized, (std::vector<double>{2.5}));
    // Ends the fake's channel, so the forwarding task does not stay suspended when the test
    // returns.
    runtime::spawn(stream->cancel());
    runUntilIdle();
}

TEST_F(DeferredStreamTest, ATeeShowsOnlyTheLiveResultsAndEndsBothHalvesSideBySide) {
    auto record = std::make_shared<FakeRecord>();
    TeeStream tee(real, record);
    Reader reader(tee.results());
    tee.append(buffer(5));
    EXPECT_EQ(real->appended, (std::vector<uint32_t>{5}));
    EXPECT_EQ(record->appended, (std::vector<uint32_t>{5}));
    real->out.yield({"live", false, 0, 1, std::nullopt, std::nullopt, std::nullopt});
    // Yielded by the record half to show that its sentences do not appear among the tee's results.
    record->out.yield({{{"record", 0, 1}}, 1});
    runtime::spawn(tee.finalize(1));
    auto finishing = runtime::spawn(tee.finish());
    runUntilIdle();
    EXPECT_EQ(real->finalized, (std::vector<double>{1}));
    EXPECT_TRUE(real->finishing);
    // Neither half has been released yet. Had they run one after the other, the record would not
    // have been asked to finish at this point.
    EXPECT_TRUE(record->finishing) << "both halves run at once";
    real->release.complete();
    runUntilIdle();
    // The live half has ended, but the tee returns when the slower half has ended too.
    EXPECT_FALSE(finishing.isDone());
    record->release.complete();
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    EXPECT_EQ(reader.texts(), (std::vector<std::string>{"live"}));
}

// An analyser whose results and failures the test gives.
struct FakeAnalyzer final : SpeechAnalyzer {
    runtime::Channel<Result> out;
    std::vector<uint32_t> inputs;
    bool inputFinished = false, cancelled = false, failFinish = false;
    std::vector<double> finalized;
    AudioFormat format() const override { return AudioFormat::float32Mono(16000); }
    void input(PCMBufferPtr b) override { inputs.push_back(b->frameLength()); }
    void finishInput() override { inputFinished = true; }
    runtime::Task<void> finalize(double through) override {
        finalized.push_back(through);
        co_return;
    }
    runtime::Task<void> finalizeAndFinishThroughEndOfInput() override {
        // Throws before the channel ends, so after a failed finish the results stay open until the
        // test closes them.
        if (failFinish) throw std::runtime_error("analysis failed");
        out.finish();
        co_return;
    }
    runtime::Task<void> cancelAndFinishNow() override {
        // Leaves `out` open on purpose of the tests: a cancel that waited for the results to end
        // would never complete.
        cancelled = true;
        co_return;
    }
    runtime::Channel<Result> results() const override { return out; }
};

class AnalyzerTest : public ondrel::testing::MainLoopTest {
protected:
    ondrel::testing::ScopedTempDirs dirs;
    // Captures the log in a temporary file, so a test can check the failure messages that are
    // written there.
    CapturedLog log{dirs.root() / "debug.log"};
    std::shared_ptr<FakeAnalyzer> analyzer = std::make_shared<FakeAnalyzer>();
};

TEST_F(AnalyzerTest, ResultsBecomePiecesAndFinishWaitsForTheReaderEvenWhenSettlingFails) {
    Analyzer stream(analyzer);
    Reader reader(stream.results());
    stream.append(buffer(7));
    EXPECT_EQ(analyzer->inputs, (std::vector<uint32_t>{7}));
    analyzer->out.yield({"draft", false, 0, 1});
    analyzer->out.yield({"final", true, 0, 1.5});
    runtime::spawn(stream.finalize(1.23456));
    analyzer->failFinish = true;
    auto finishing = runtime::spawn(stream.finish());
    runUntilIdle();
    // The position arrives rounded to milliseconds: 1.23456 becomes 1.235.
    EXPECT_EQ(analyzer->finalized, (std::vector<double>{1.235}));
    EXPECT_TRUE(analyzer->inputFinished);
    EXPECT_FALSE(finishing.isDone()) << "the reader has not ended";
    // The failure is logged rather than thrown to the caller, and finish() goes on to wait for the
    // results to end.
    EXPECT_TRUE(log.contains(" analyzer finish: analysis failed\n"));
    // Closing the channel ends the reading of results, the one thing finish() was still waiting
    // for.
    analyzer->out.finish();
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    ASSERT_EQ(reader.pieces.size(), 2u);
    EXPECT_FALSE(reader.pieces[0].isFinal);
    EXPECT_EQ(reader.pieces[1].text, "final");
    EXPECT_DOUBLE_EQ(reader.pieces[1].end, 1.5);
    EXPECT_TRUE(reader.ended);
}

// The analyser's results are never closed here, so cancel() must return without waiting for them
// to end.
TEST_F(AnalyzerTest, CancelDoesNotWaitForTheReader) {
    Analyzer stream(analyzer);
    auto cancelling = runtime::spawn(stream.cancel());
    runUntilIdle();
    EXPECT_TRUE(cancelling.isDone());
    EXPECT_TRUE(analyzer->cancelled);
    EXPECT_TRUE(analyzer->inputFinished);
}

TEST_F(AnalyzerTest, TheRecordTrackCollectsFinalSentencesAndHowFarTheyAreSettled) {
    RecordTrack track(analyzer);
    std::vector<RecordHearing::Sentences> seen;
    // Collects each batch until the channel ends; finish() on the track has to close it for this
    // task to complete.
    auto reading = runtime::spawn([&]() -> runtime::Task<void> {
        auto sentences = track.sentences();
        while (auto s = co_await sentences.next()) seen.push_back(*s);
    });
    analyzer->out.yield({"one", true, 0, 1});
    // A draft between two final results: it adds no batch, so three results give two entries in
    // `seen`.
    analyzer->out.yield({"tw", false, 1, 1.5});
    analyzer->out.yield({"two", true, 1, 2});
    auto finishing = runtime::spawn(track.finish());
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    ASSERT_EQ(seen.size(), 2u);
    // A batch carries all the final sentences so far, not just the newest, and `through` is the
    // end of the last one, here 2.
    EXPECT_EQ(seen[1].runs, (std::vector<Recognition::Run>{{"one", 0, 1}, {"two", 1, 2}}));
    EXPECT_DOUBLE_EQ(seen[1].through, 2);
    EXPECT_TRUE(reading.isDone());
}

// The lookup gives null for this locale, so callers have to be ready for no analyser; the tests
// above use a fake one.
TEST(SpeechAnalyzerTest, NoAnalyzerOnThisSystem) { EXPECT_EQ(SpeechAnalyzer::forLocale("en-US"), nullptr); }

}  // namespace
}  // namespace ondrel
